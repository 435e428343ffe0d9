#include "decoding/message_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decoding/signal_decode.h"
#include "tests/decoding/log_capture.h"
#include "tests/support/signal_defs.h"

namespace {

using DbPtr = MessageDbPtr;
using ResultPtr = DecodeResultPtr;

// Random databases and payloads that reach every way a field is taken and converted: both byte
// orders anywhere in payloads of 0 to 64 bytes, lengths 1 to 100 bits, the four value types (and
// float/double of the wrong length, and length 0, which fail), scaling that gives fractions and
// negative values, and multiplexors with overlapping, nested groups.
class RandomDb {
 public:
  explicit RandomDb(std::uint32_t seed) : rng_(seed) {}

  DbPtr make(std::vector<MessageKey>* keys) {
    DbPtr db(dbCreate(DbBusType::Can));
    const int messages = 1 + below(30);
    for (int m = 0; m < messages; ++m) {
      MessageKey key = 0;
      switch (below(3)) {
        case 0:
          key = below(2048);
          break;
        case 1:
          key = 0x80000000u | static_cast<std::uint32_t>(rng_() & 0x1FFFFFFF);
          break;
        default:
          key = static_cast<std::uint32_t>(rng_());
          break;
      }
      const std::string name = "Message" + std::to_string(m);
      DbTpSpec tp;
      DbMessage* message = dbAddMessage(db.get(), name, key, 8, &tp, below(10) == 0 ? 1 : 0);
      if (message == nullptr) continue;  // key taken
      keys->push_back(key);
      addSignals(&message->signals, 1 + below(10), 0);
    }
    return db;
  }

  std::vector<unsigned char> payload() {
    std::vector<unsigned char> bytes(below(4) == 0 ? below(100) : 8);
    const int pattern = below(6);
    for (auto& b : bytes) {
      b = pattern == 0 ? 0xFF : pattern == 1 ? 0x00 : static_cast<unsigned char>(rng_());
    }
    // Small multiplexor values in the first bytes, so that groups get chosen.
    if (!bytes.empty() && pattern >= 4) bytes[0] = static_cast<unsigned char>(below(6));
    return bytes;
  }

  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

 private:
  void addSignals(SignalVector* signals, int count, int depth) {
    for (int i = 0; i < count; ++i) {
      SignalDef def;
      def.byteOrder = below(3) == 0 ? SignalByteOrder::LittleEndian : SignalByteOrder::BigEndian;
      def.valueType = static_cast<SignalValueType>(1 + below(4));
      int length = 1 + below(20);
      switch (below(24)) {
        case 0:
          length = 32;
          break;
        case 1:
          length = 64;
          break;
        case 2:
          length = 33 + below(31);
          break;
        case 4:
        case 5:
          length = 57 + below(8);
          break;
        case 3:
          length = below(30) == 0 ? 0 : 65 + below(36);
          break;
        default:
          break;
      }
      // Mostly the right length for floats and doubles, now and then the wrong one.
      if (def.valueType == SignalValueType::Float32 && below(30) != 0) length = 32;
      if (def.valueType == SignalValueType::Double64 && below(30) != 0) length = 64;
      def.bitLength = static_cast<std::uint8_t>(length);
      // Mostly inside an 8-byte payload, now and then anywhere.
      def.startBit = static_cast<std::uint16_t>(below(40) == 0 ? below(800)
                                                : length >= 64 ? below(3) * 8
                                                               : below(65 - length));
      static const double factors[] = {1, 0.5, 0.1, -0.25, 0.03125, 1e-7, 3.7, 0};
      static const double offsets[] = {0, -40, 0.5, -1e6, 12.34};
      def.factor = factors[below(8)];
      def.offset = offsets[below(5)];
      def.min = below(3) == 0 ? 0 : -below(100);
      def.max = below(3) == 0 ? 0 : below(1000);
      const std::string name = std::string(depth == 0 ? "Sig" : "Nested") + std::to_string(depth) +
                               "_" + std::to_string(i) +
                               (below(2) ? "WithAVeryLongNameBeyondTheInlineBuffer" : "");
      DbSignal* signal = dbAddSignal(signals, name, &def, below(6) == 0 ? 1 : 0);
      ASSERT_NE(signal, nullptr);
      if (depth < 3 && below(4) == 0) {
        // A multiplexor: short fields at the start of the payload with a few small ranges.
        signal->def.bitLength = static_cast<std::uint8_t>(1 + below(8));
        signal->def.startBit = static_cast<std::uint16_t>(below(2) ? 0 : 7);
        signal->def.valueType = SignalValueType::Unsigned;
        signal->def.factor = below(4) == 0 ? 0.5 : 1;
        signal->def.offset = below(6) == 0 ? -1.5 : 0;
        const int groups = 1 + below(4);
        for (int g = 0; g < groups; ++g) {
          const std::uint32_t from = static_cast<std::uint32_t>(below(5));
          const std::uint32_t to = from + static_cast<std::uint32_t>(below(3));
          MuxGroup* group = dbAddMuxGroup(signal->groups.get(), from, to);
          ASSERT_NE(group, nullptr);
          addSignals(group->signals.get(), 1 + below(4), depth + 1);
        }
      }
    }
  }

  std::mt19937 rng_;
};

std::uint64_t bitsOf(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// A slow decoder written from the bit numbering and the decoding rules alone: every field bit by
// bit, the checks in their order, the failure rules of signal lists and the group choice, and the
// group a multiplexor names in file names. Its log lines are collected as LogCapture shows them.
namespace reference {

struct Value {
  DecodedSignal decoded;
  const DbSignal* signal = nullptr;
};

std::uint64_t fieldBits(const unsigned char* bytes, unsigned start, unsigned length,
                        bool littleEndian) {
  std::uint64_t raw = 0;
  if (littleEndian) {
    for (unsigned k = 0; k < length && k < 64; ++k) {
      const unsigned bit = start + k;
      if ((bytes[bit / 8] >> (bit % 8)) & 1u) raw |= std::uint64_t{1} << k;
    }
  } else {
    for (unsigned k = 0; k < length; ++k) {
      const unsigned bit = start + k;
      raw = raw << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
  }
  return raw;
}

bool value(const std::vector<unsigned char>& payload, const SignalDef& def, double* out,
           std::vector<std::string>* log) {
  const unsigned length = def.bitLength;
  const char* why = nullptr;
  if (length == 0) {
    why = "zero";
  } else if (def.startBit + length > payload.size() * 8) {
    why = "exceeds payload";
  } else if (def.valueType == SignalValueType::Float32 && length != 32) {
    why = "float != 32";
  } else if (def.valueType == SignalValueType::Double64 && length != 64) {
    why = "double != 64";
  }
  if (why != nullptr) {
    log->push_back(std::string("W Invalid signal bit length (") + why + ")");
    return false;
  }
  const std::uint64_t raw =
      fieldBits(payload.data(), def.startBit, length, def.byteOrder != SignalByteOrder::BigEndian);
  double x = 0;
  switch (def.valueType) {
    case SignalValueType::Unsigned:
      x = static_cast<double>(raw);
      break;
    case SignalValueType::Signed:
      x = length >= 64 ? static_cast<double>(static_cast<std::int64_t>(raw))
                       : static_cast<double>(static_cast<std::int64_t>(raw << (64 - length)) >>
                                             (64 - length));
      break;
    case SignalValueType::Float32: {
      float f;
      const auto low = static_cast<std::uint32_t>(raw);
      std::memcpy(&f, &low, 4);
      x = f;
      break;
    }
    case SignalValueType::Double64:
      std::memcpy(&x, &raw, 8);
      break;
  }
  volatile double product = x * def.factor;  // rounded before the offset is added
  *out = product + def.offset;
  return true;
}

// The group a multiplexor's value names in file names: the value truncated toward zero, its low
// 32 bits, and the first group holding it.
const MuxGroup* fileGroup(const DbSignal& signal, double v) {
  if (!std::isfinite(v) || v <= -9.2e18 || v >= 9.2e18) return nullptr;
  const auto index = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
  for (const MuxGroup& group : *signal.groups) {
    if (group.from <= index && index <= group.to) return &group;
  }
  return nullptr;
}

bool list(const SignalVector& signals, const std::vector<unsigned char>& payload,
          std::vector<Value>* out, std::vector<std::string>* log) {
  bool result = true;
  for (const DbSignal& signal : signals) {
    double v = 0;
    if (!value(payload, signal.def, &v, log)) {
      log->push_back("W Failed to decode signal: \"" + signal.name + "\"");
      return false;
    }
    Value& decoded = out->emplace_back();
    decoded.signal = &signal;
    decoded.decoded.name = signal.name;
    decoded.decoded.nameHash = static_cast<std::uint32_t>(signal.nameHash);
    decoded.decoded.ignored = signal.ignored;
    decoded.decoded.isMultiplexor = !signal.groups->empty();
    decoded.decoded.value = v;
    decoded.decoded.min = signal.def.min;
    decoded.decoded.max = signal.def.max;
    decoded.decoded.fileGroup = decoded.decoded.isMultiplexor ? fileGroup(signal, v) : nullptr;
    for (const MuxGroup& group : *signal.groups) {
      if (group.from <= v && v <= group.to) {
        result = list(*group.signals, payload, out, log);
        break;
      }
    }
  }
  return result;
}

}  // namespace reference

void expectSameValue(const DecodedSignal& got, const DecodedSignal& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.nameHash, want.nameHash);
  EXPECT_EQ(got.ignored, want.ignored);
  EXPECT_EQ(got.isMultiplexor, want.isMultiplexor);
  EXPECT_EQ(bitsOf(got.value), bitsOf(want.value))
      << want.name << ": " << got.value << " != " << want.value;
  EXPECT_EQ(bitsOf(got.min), bitsOf(want.min));
  EXPECT_EQ(bitsOf(got.max), bitsOf(want.max));
  EXPECT_EQ(got.fileGroup, want.fileGroup) << want.name << " = " << want.value;
}

// The plan, directly and through dbDecodeMessage, gives the slow decoder's values, bit for bit
// and in its order, its log lines and its answer, on random messages and payloads.
TEST(MessagePlan, DecodesAsTheBitByBitDecoderOnRandomMessagesAndPayloads) {
  LogCapture log(4);
  std::uint64_t decoded = 0, failed = 0, multiplexed = 0, nestedFailed = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    RandomDb random(seed);
    std::vector<MessageKey> keys;
    DbPtr db = random.make(&keys);
    std::unique_ptr<DbPlan> plan = planBuild(db.get());
    ASSERT_NE(plan, nullptr);
    std::vector<PlanValue> values(plan->maxValues);
    PlanReport report;
    for (int frame = 0; frame < 400; ++frame) {
      const MessageKey key =
          keys[static_cast<std::size_t>(random.below(static_cast<int>(keys.size())))];
      const std::vector<unsigned char> payload = random.payload();
      SCOPED_TRACE("seed " + std::to_string(seed) + " key " + std::to_string(key) + " frame " +
                   std::to_string(frame));
      const MessagePlan* message = planFind(plan.get(), key);
      DbMessage* stored = dbFindMessage(db.get(), key);
      log.clear();
      ResultPtr result(dbDecodeMessage(db.get(), key, payload.data(), payload.size()));
      if (stored->ignored) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(message, nullptr);
        EXPECT_TRUE(log.lines().empty());
        continue;
      }
      ASSERT_NE(result, nullptr);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->message, stored);

      std::vector<reference::Value> want;
      std::vector<std::string> wantLog;
      const bool ok = reference::list(stored->signals, payload, &want, &wantLog);
      if (!ok) wantLog.push_back("W Failed to decode message: \"" + stored->name + "\"");
      EXPECT_EQ(log.lines(), wantLog);
      ASSERT_EQ(result->values->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i)
        expectSameValue((*result->values)[i], want[i].decoded);

      PlanSelection selection;
      const std::uint32_t count = planDecode(plan.get(), message, payload.data(), payload.size(),
                                             values.data(), &selection, &report);
      ASSERT_EQ(count, want.size());
      ASSERT_LE(count, message->maxValues);
      EXPECT_EQ(report.failed, !ok);
      DecodedVector converted;
      planAppendDecoded(plan.get(), values.data(), count, &converted);
      for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(values[i].field->signal, want[i].signal);
        expectSameValue(converted[i], want[i].decoded);
      }
      if (ok && wantLog.empty()) ++decoded;
      if (!ok) ++failed;
      if (ok && !wantLog.empty()) ++nestedFailed;
      if (selection.count > 0) ++multiplexed;
    }
  }
  // The sample reaches every outcome and the multiplexed paths.
  EXPECT_GT(decoded, 20000u);
  EXPECT_GT(failed, 5000u);
  EXPECT_GT(nestedFailed, 100u);
  EXPECT_GT(multiplexed, 5000u);
}

// One message of one signal, its plan, and the decoding of a payload by it.
struct OneSignal {
  explicit OneSignal(const SignalDef& def) : db(dbCreate(DbBusType::Can)) {
    DbTpSpec tp;
    DbMessage* message = dbAddMessage(db.get(), "M", 1, 8, &tp, 0);
    dbAddSignal(&message->signals, "S", &def, 0);
    plan = planBuild(db.get());
  }
  // The value, or nullopt with the failure.
  std::optional<double> decode(const std::vector<unsigned char>& payload, FieldFailure* why) {
    const MessagePlan* message = planFind(plan.get(), 1);
    PlanValue value;
    PlanSelection selection;
    PlanReport report;
    const std::uint32_t count = planDecode(plan.get(), message, payload.data(), payload.size(),
                                           &value, &selection, &report);
    *why = report.failures.empty() ? FieldFailure::None : report.failures[0].reason;
    if (count == 0) return std::nullopt;
    return value.value;
  }
  DbPtr db;
  std::unique_ptr<DbPlan> plan;
};

// Little-endian fields of 57 to 64 bits that start at bit 5, 6 or 7 of a byte: with 62 to 64 bits
// from the start of the word they end in its last byte, with more they reach into a ninth byte.
// Each is read from a payload that ends in the field's last byte or one byte later, in the padded
// copy of a short payload and in place in a long one; one byte shorter, it fails.
TEST(MessagePlan, LittleEndianFieldsOf57To64BitsReachIntoTheNinthByte) {
  std::mt19937 rng(57);
  for (unsigned length = 57; length <= 64; ++length) {
    for (unsigned within = 5; within <= 7; ++within) {
      for (unsigned firstByte : {0u, 3u, 70u, 8180u}) {  // 8180: near the last start bit
        const unsigned fieldStart = firstByte * 8 + within;
        for (int extra : {-1, 0, 1}) {  // bytes after the field's last byte; -1: that byte cut
          SCOPED_TRACE("length " + std::to_string(length) + " start " + std::to_string(fieldStart) +
                       " extra " + std::to_string(extra));
          const unsigned bytes =
              static_cast<unsigned>(static_cast<int>((fieldStart + length + 7) / 8) + extra);
          std::vector<unsigned char> payload(bytes);
          for (auto& b : payload) b = static_cast<unsigned char>(rng());
          std::uint64_t want = 0;
          for (unsigned k = 0; k < length && extra >= 0; ++k) {
            const unsigned bit = fieldStart + k;
            want |= static_cast<std::uint64_t>(payload[bit / 8] >> (bit % 8) & 1u) << k;
          }

          const SignalDef def = testsupport::signalDef(static_cast<std::uint16_t>(fieldStart),
                                                       static_cast<std::uint8_t>(length));
          FieldFailure why = FieldFailure::None;
          const std::optional<double> got = OneSignal(def).decode(payload, &why);
          if (extra < 0) {
            EXPECT_FALSE(got.has_value());
            EXPECT_EQ(why, FieldFailure::BeyondPayload);
            continue;
          }
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, static_cast<double>(want));
          EXPECT_EQ(signalExtractBits(payload.data(), payload.size(), fieldStart,
                                      static_cast<std::uint8_t>(length), true),
                    want);
          if (length == 64 && (want >> 52 & 0x7FF) != 0x7FF) {  // a double other than NaN
            const SignalDef asDouble =
                testsupport::signalDef(def.startBit, 64).valueType(SignalValueType::Double64);
            EXPECT_EQ(bitsOf(*OneSignal(asDouble).decode(payload, &why)), want);
          }
        }
      }
    }
  }
}

// A nested multiplexor whose value selects none of its groups leaves the rest of its list, and a
// second multiplexor after it, decoded as usual:
//   A, M1 (1 -> {N (7 -> {X}), Y}), M2 (2 -> {Z}), B
TEST(MessagePlan, NestedMultiplexorSelectingNothingThenASecondMultiplexor) {
  DbPtr db(dbCreate(DbBusType::Can));
  DbTpSpec tp;
  DbMessage* message = dbAddMessage(db.get(), "Msg", 0x20, 8, &tp, 0);
  const auto byte = [](std::uint16_t i) { return testsupport::signalDef(i * 8, 8).build(); };
  // Signals move while their vector grows: each list is filled before its signals are used.
  const char* top[] = {"A", "M1", "M2", "B"};
  const std::uint16_t topBytes[] = {0, 1, 4, 6};
  for (int i = 0; i < 4; ++i) {
    const SignalDef def = byte(topBytes[i]);
    dbAddSignal(&message->signals, top[i], &def, 0);
  }
  DbSignal* m1 = &message->signals[1];
  DbSignal* m2 = &message->signals[2];
  SignalVector* inM1 = dbAddMuxGroup(m1->groups.get(), 1, 1)->signals.get();
  SignalDef def = byte(2);
  dbAddSignal(inM1, "N", &def, 0);
  def = byte(3);
  dbAddSignal(inM1, "Y", &def, 0);
  def = byte(5);
  dbAddSignal(dbAddMuxGroup((*inM1)[0].groups.get(), 7, 7)->signals.get(), "X", &def, 0);
  MuxGroup* m2Group = dbAddMuxGroup(m2->groups.get(), 2, 2);
  dbAddSignal(m2Group->signals.get(), "Z", &def, 0);
  std::unique_ptr<DbPlan> plan = planBuild(db.get());
  const MessagePlan* compiled = planFind(plan.get(), 0x20);
  ASSERT_NE(compiled, nullptr);
  std::vector<PlanValue> values(compiled->maxValues);

  struct Case {
    std::vector<unsigned char> payload;
    std::vector<std::string> names;
    std::uint32_t groupsChosen;
  };
  const Case cases[] = {
      {{10, 1, 3, 13, 2, 15, 16}, {"A", "M1", "N", "Y", "M2", "Z", "B"}, 2},
      {{10, 1, 7, 13, 2, 15, 16}, {"A", "M1", "N", "X", "Y", "M2", "Z", "B"}, 3},
      {{10, 1, 3, 13, 9, 15, 16}, {"A", "M1", "N", "Y", "M2", "B"}, 1},
      {{10, 0, 7, 13, 2, 15, 16}, {"A", "M1", "M2", "Z", "B"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.names.size()) + " values, N = " + std::to_string(c.payload[2]));
    PlanSelection selection;
    PlanReport report;
    const std::uint32_t count = planDecode(plan.get(), compiled, c.payload.data(), c.payload.size(),
                                           values.data(), &selection, &report);
    EXPECT_FALSE(report.failed);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(selection.count, c.groupsChosen);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
      names.push_back(values[i].field->signal->name);
      EXPECT_EQ(values[i].value, c.payload[values[i].field->startBit / 8]) << names.back();
    }
    EXPECT_EQ(names, c.names);
    // Through dbDecodeMessage: the same values, and M2 names its group in file names after N
    // named none.
    ResultPtr result(dbDecodeMessage(db.get(), 0x20, c.payload.data(), c.payload.size()));
    ASSERT_EQ(result->values->size(), c.names.size());
    const DecodedSignal& last = (*result->values)[c.names.size() - 2];
    if (last.name == "Z") {
      const DecodedSignal& mux2 = (*result->values)[c.names.size() - 3];
      EXPECT_EQ(mux2.fileGroup, m2Group);
    }
    for (const DecodedSignal& v : *result->values) {
      if (v.name == "N" && v.value == 3) {
        EXPECT_EQ(v.fileGroup, nullptr);
      }
    }
  }
}

// Decoding selects a group by the multiplexor's value as it stands; file names take the value
// truncated toward zero (its low 32 bits), which for a whole value up to 2^32 - 1 gives the group
// decoding selected.
TEST(MessagePlan, FileGroupOfAMultiplexorValue) {
  DbPtr db(dbCreate(DbBusType::Can));
  DbTpSpec tp;
  DbMessage* message = dbAddMessage(db.get(), "M", 1, 8, &tp, 0);
  const SignalDef def = testsupport::signalDef(0, 8);
  DbSignal* mux = dbAddSignal(&message->signals, "Mux", &def, 0);
  for (std::uint32_t bound : {0u, 1u, 3u, 0xFFFFFFFFu})
    dbAddSignal(dbAddMuxGroup(mux->groups.get(), bound, bound)->signals.get(), "S", &def, 0);
  std::unique_ptr<DbPlan> plan = planBuild(db.get());
  const PlanField* field = &plan->fields[planFind(plan.get(), 1)->fieldsBegin];
  const auto& groups = *mux->groups;
  struct Case {
    double value;
    const MuxGroup* selected;  // the group decoding selects: the value compared as it stands
    const MuxGroup* want;      // the group the file name takes
  };
  const Case cases[] = {
      {3.0, &groups[2], &groups[2]},
      {3.7, nullptr, &groups[2]},
      {-0.5, nullptr, &groups[0]},
      {-0.0, &groups[0], &groups[0]},
      {2.0, nullptr, nullptr},
      {4294967294.0, nullptr, nullptr},
      {4294967295.0, &groups[3], &groups[3]},
      {4294967296.0, nullptr, &groups[0]},  // low 32 bits
      {4294967297.0, nullptr, &groups[1]},
      {std::nan(""), nullptr, nullptr},
      {9.3e18, nullptr, nullptr},
      {-9.3e18, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::uint32_t g = planSelectGroup(plan.get(), *field, c.value);
    EXPECT_EQ(g == kNoGroup ? nullptr : plan->groups[g].group, c.selected) << c.value;
    PlanValue value;
    value.field = field;
    value.value = c.value;
    EXPECT_EQ(planFileGroup(plan.get(), value), c.want) << c.value;
  }
  PlanValue plain;
  plain.field = &plan->fields[plan->groups[field->groupsBegin].fieldsBegin];  // S of [0, 0]
  plain.value = 0;
  EXPECT_EQ(planFileGroup(plan.get(), plain), nullptr);  // not a multiplexor
}

// The same groups chosen give the same selection; other groups, or more of them, do not.
TEST(MessagePlan, SelectionNamesTheChosenGroups) {
  DbPtr db(dbCreate(DbBusType::Can));
  DbTpSpec tp;
  DbMessage* message = dbAddMessage(db.get(), "M", 0x10, 8, &tp, 0);
  const SignalDef mux = testsupport::signalDef(0, 8);
  DbSignal* selector = dbAddSignal(&message->signals, "Sel", &mux, 0);
  const SignalDef inner = testsupport::signalDef(8, 8);
  dbAddSignal(dbAddMuxGroup(selector->groups.get(), 1, 1)->signals.get(), "A", &inner, 0);
  dbAddSignal(dbAddMuxGroup(selector->groups.get(), 2, 3)->signals.get(), "B", &inner, 0);
  std::unique_ptr<DbPlan> plan = planBuild(db.get());
  const MessagePlan* compiled = planFind(plan.get(), 0x10);
  ASSERT_NE(compiled, nullptr);
  std::vector<PlanValue> values(compiled->maxValues);
  ASSERT_EQ(compiled->maxValues, 2u);
  const auto select = [&](unsigned char sel) {
    const unsigned char payload[2] = {sel, 7};
    PlanSelection selection;
    PlanReport report;
    EXPECT_GE(planDecode(plan.get(), compiled, payload, 2, values.data(), &selection, &report), 1u);
    return selection;
  };
  EXPECT_TRUE(select(2) == select(3));
  EXPECT_FALSE(select(1) == select(2));
  EXPECT_FALSE(select(0) == select(1));
  EXPECT_TRUE(select(0) == select(9));
}

// Messages are found by key through the table of standard keys and the hash of the others;
// ignored messages and absent keys are not.
TEST(MessagePlan, FindsEveryDecodedMessageByKey) {
  DbPtr db(dbCreate(DbBusType::Can));
  DbTpSpec tp;
  std::vector<MessageKey> keys = {0, 1, 0x7FF, 0x800, 0x80000000u, 0x9FFFFFFFu, 0xFFFFFFFFu};
  for (std::uint32_t i = 1; i <= 300; ++i) keys.push_back(0x80000000u | (i * 0x101u));
  for (MessageKey key : keys) {
    const std::string name = "M" + std::to_string(key);
    ASSERT_NE(dbAddMessage(db.get(), name, key, 8, &tp, 0), nullptr);
  }
  ASSERT_NE(dbAddMessage(db.get(), "Ignored", 0x123, 8, &tp, 1), nullptr);
  ASSERT_NE(dbAddMessage(db.get(), "IgnoredX", 0x80000123u, 8, &tp, 1), nullptr);
  std::unique_ptr<DbPlan> plan = planBuild(db.get());
  for (MessageKey key : keys) {
    const MessagePlan* found = planFind(plan.get(), key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->message, dbFindMessage(db.get(), key));
  }
  for (MessageKey key : {0x123u, 0x80000123u, 0x2u, 0x80000001u, 0x7FFFFFFFu})
    EXPECT_EQ(planFind(plan.get(), key), nullptr) << key;
  EXPECT_EQ(planBuild(nullptr), nullptr);
}

}  // namespace
