/*
 * Checks bit extraction from raw payloads in both byte orders, conversion by value type, and the
 * length checks together with the warnings they log. It also covers decoding whole messages with
 * multiplexed groups from a database built in code. A bit-by-bit reference reading is compared
 * against the extractor over many starts and lengths. An allocation counter hooked into the
 * sanitizer runtime checks that a reused result stops allocating. Log output is captured per test,
 * so warning texts and their order can be compared exactly.
 */
#include "decoding/signal_decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/decoding/log_capture.h"
#include "tests/support/signal_defs.h"

// Counts heap allocations while a test asks for it, through the sanitizer runtime's allocation
// hook (present in the checked build; the test is skipped without it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*))
    __attribute__((weak));

namespace {
// Set only around the calls being measured, so allocations made by the test framework are not
// counted.
std::atomic<bool> gCountAllocations{false};
std::atomic<int> gAllocations{0};

// Counts every allocation while counting is on; frees are ignored.
void countAllocation(const volatile void*, std::size_t) {
  if (gCountAllocations) ++gAllocations;
}
void ignoreFree(const volatile void*) {}

// The weak symbol is null when the runtime lacks the hook. The result is cached in a
// function-local static, so the hooks are installed at most once, and a non-zero return from the
// runtime counts as installed.
bool allocationHookInstalled() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks &&
      __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
  return installed;
}
}  // namespace

namespace {

using Bytes = std::vector<unsigned char>;

// A field given as in a DBC file: the DBC start bit is converted for big endian.
SignalDef field(unsigned dbcStart, unsigned length, bool littleEndian,
                SignalValueType type = SignalValueType::Unsigned, double factor = 1.0,
                double offset = 0.0) {
  const SignalByteOrder order =
      littleEndian ? SignalByteOrder::LittleEndian : SignalByteOrder::BigEndian;
  // dbcStartBit turns a big-endian DBC start bit into sequential numbering, for example DBC 7
  // becomes 0. The wide range shows up as min -1e9 in the MuxDecode results.
  return testsupport::signalDef(static_cast<std::uint16_t>(dbcStartBit(dbcStart, order)),
                                static_cast<std::uint8_t>(length))
      .byteOrder(order)
      .valueType(type)
      .scale(factor, offset)
      .range(-1e9, 1e9);
}

bool decode(const Bytes& payload, const SignalDef& def, double* value) {
  return signalDecodeValue(payload.data(), payload.size(), &def, value);
}

// Starts from NaN, so a decode that leaves the value unset fails every equality check.
double decoded(const Bytes& payload, const SignalDef& def) {
  double value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(decode(payload, def, &value));
  return value;
}

// Big-endian DBC bit 12 is byte 1, bit 4; read most significant bit first, that is 8 + (7 - 4) =
// 11. Little-endian and unknown orders pass the number through unchanged.
TEST(SignalDecode, StartBitConversion) {
  EXPECT_EQ(dbcStartBit(7, SignalByteOrder::BigEndian), 0u);
  EXPECT_EQ(dbcStartBit(0, SignalByteOrder::BigEndian), 7u);
  EXPECT_EQ(dbcStartBit(12, SignalByteOrder::BigEndian), 11u);
  EXPECT_EQ(dbcStartBit(12, SignalByteOrder::LittleEndian), 12u);
  EXPECT_EQ(dbcStartBit(12, static_cast<SignalByteOrder>(7)), 12u);
}

TEST(SignalDecode, ExtractsFieldsInBothByteOrders) {
  struct Case {
    Bytes payload;
    unsigned dbcStart, length;
    bool littleEndian;
    std::uint64_t expected;
  };
  // Example: DBC 3, 12 bits, big endian over AB CD starts at bit 3 of byte 0 (the nibble B) and
  // continues through CD, giving 0xBCD. Little endian from DBC 4 takes the high nibble A as the
  // lowest bits and CD above it, giving 0xCDA.
  const Case cases[] = {
      {{0x12, 0x34}, 7, 16, false, 0x1234},
      {{0x12, 0x34}, 0, 16, true, 0x3412},
      {{0xAB, 0xCD}, 3, 12, false, 0xBCD},
      {{0xAB, 0xCD, 0xEF}, 4, 12, true, 0xCDA},
      {{0x00, 0x80}, 15, 1, true, 1},  // last bit of the payload
      {{0x00, 0x01}, 8, 1, false, 1},  // last sequential bit (stored 15)
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 63, true, 0x7FFFFFFFFFFFFFFF},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0, 56, true, 0x07060504030201},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 7, 56, false, 0x01020304050607},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.dbcStart << " length " << c.length
                                      << (c.littleEndian ? " intel" : " motorola"));
    EXPECT_EQ(decoded(c.payload, field(c.dbcStart, c.length, c.littleEndian)),
              static_cast<double>(c.expected));
    const SignalDef def = field(c.dbcStart, c.length, c.littleEndian);
    // signalExtractBits takes the start bit that has already been converted, so def.startBit is
    // passed rather than c.dbcStart.
    EXPECT_EQ(signalExtractBits(c.payload.data(), c.payload.size(), def.startBit, def.bitLength,
                                c.littleEndian),
              c.expected);
  }
}

// Zero length and a field past the end (9 + 8 > 16 bits) yield 0, as does a start so large that
// start plus length wraps around size_t. Big-endian start 8 with length 8 is exactly byte 1.
TEST(SignalDecode, ExtractBitsAnswersZeroOutsideThePayload) {
  const Bytes payload = {0xFF, 0xFF};
  EXPECT_EQ(signalExtractBits(payload.data(), 2, 0, 0, true), 0u);
  EXPECT_EQ(signalExtractBits(payload.data(), 2, 9, 8, true), 0u);
  EXPECT_EQ(signalExtractBits(payload.data(), 2, 8, 8, false), 0xFFu);
  EXPECT_EQ(signalExtractBits(payload.data(), 2, SIZE_MAX - 3, 8, true), 0u);
}

// Reference reading of the bit numbering, one bit at a time.
std::uint64_t referenceField(const Bytes& p, unsigned start, unsigned length, bool littleEndian) {
  std::uint64_t raw = 0;
  for (unsigned k = 0; k < length; ++k) {
    const unsigned bit = start + k;
    if (littleEndian) {
      // Little endian: bit k of the result comes from sequential bit start+k, least significant
      // first within each byte; bits past 63 are dropped, so long fields keep their low 64 bits.
      if (k < 64) raw |= static_cast<std::uint64_t>((p[bit / 8] >> (bit % 8)) & 1) << k;
    } else {
      // Big endian: bits are read most significant first within bytes and shifted in, so the first
      // bit read ends up on top, and bits shifted out of 64 are lost.
      raw = (raw << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
    }
  }
  return raw;
}

// Starting at multiples of 3 reaches every bit offset within a byte across the lengths, and 11
// bytes leave room for 64-bit fields at varied offsets.
TEST(SignalDecode, EveryFieldMatchesTheBitByBitReading) {
  std::mt19937 rng(12345);
  Bytes payload(11);
  for (int round = 0; round < 20; ++round) {
    for (auto& b : payload) b = static_cast<unsigned char>(rng());
    for (unsigned length = 1; length <= 64; ++length) {
      for (unsigned start = 0; start + length <= payload.size() * 8; start += 3) {
        for (bool littleEndian : {true, false}) {
          const std::uint64_t got =
              signalExtractBits(payload.data(), payload.size(), start,
                                static_cast<std::uint8_t>(length), littleEndian);
          ASSERT_EQ(got, referenceField(payload, start, length, littleEndian))
              << "start " << start << " length " << length << " le " << littleEndian;
        }
      }
    }
  }
}

// Signed values are sign-extended from the field's top bit, so a 12-bit 0x800 is -2048 and 0x7FF
// is 2047. An unsigned 64-bit field of all ones rounds to 2^64 as a double.
TEST(SignalDecode, ConvertsByValueType) {
  const Bytes ff = {0xFF};
  EXPECT_EQ(decoded(ff, field(0, 8, true, SignalValueType::Signed)), -1.0);
  EXPECT_EQ(decoded({0x00, 0x08}, field(0, 12, true, SignalValueType::Signed)), -2048.0);
  EXPECT_EQ(decoded({0xFF, 0x07}, field(0, 12, true, SignalValueType::Signed)), 2047.0);
  const Bytes allButLowest = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decoded(allButLowest, field(0, 64, true, SignalValueType::Signed)), -2.0);
  const Bytes all(8, 0xFF);
  EXPECT_EQ(decoded(all, field(0, 64, true, SignalValueType::Unsigned)), 18446744073709551616.0);
  EXPECT_EQ(decoded(all, field(7, 64, false, SignalValueType::Signed)), -1.0);

  // 1.5f is 0x3FC00000; -2.25 as a double is 0xC002000000000000.
  EXPECT_EQ(decoded({0x00, 0x00, 0xC0, 0x3F}, field(0, 32, true, SignalValueType::Float32)), 1.5);
  EXPECT_EQ(decoded({0x3F, 0xC0, 0x00, 0x00}, field(7, 32, false, SignalValueType::Float32)), 1.5);
  EXPECT_EQ(decoded({0, 0, 0, 0, 0, 0, 0x02, 0xC0}, field(0, 64, true, SignalValueType::Double64)),
            -2.25);
  EXPECT_EQ(decoded({0xC0, 0x02, 0, 0, 0, 0, 0, 0}, field(7, 64, false, SignalValueType::Double64)),
            -2.25);

  // Factor and offset are applied to the raw value: 100 * 0.5 - 40 = 10. With an unknown value
  // type only the offset remains: 3.
  EXPECT_EQ(decoded({100}, field(0, 8, true, SignalValueType::Unsigned, 0.5, -40)), 10.0);
  EXPECT_EQ(decoded({100}, field(0, 8, true, static_cast<SignalValueType>(9), 1, 3)), 3.0);
}

TEST(SignalDecode, FieldsLongerThan64BitsKeepTheirLow64Bits) {
  // 72-bit fields: the most significant byte (0x80) is cut off in both byte orders.
  const Bytes le = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(decoded(le, field(0, 72, true, SignalValueType::Unsigned)), 18446744073709551616.0);
  EXPECT_EQ(decoded(le, field(0, 72, true, SignalValueType::Signed)), -1.0);
  // The leading 0x80 is the top of the 72 bits and is dropped, which leaves 5. The kept bit 63 is
  // 0, so Signed also gives 5.
  const Bytes be = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(decoded(be, field(7, 72, false, SignalValueType::Unsigned)), 5.0);
  EXPECT_EQ(decoded(be, field(7, 72, false, SignalValueType::Signed)), 5.0);
}

// A failed check leaves the output untouched (42 stays 42) and logs exactly one line.
TEST(SignalDecode, BitLengthChecksFailWithTheirTexts) {
  struct Case {
    Bytes payload;
    SignalDef def;
    const char* text;
  };
  const Case cases[] = {
      {{}, field(0, 0, true), "W Invalid signal bit length (zero)"},
      {{0x00, 0x00}, field(1, 16, true), "W Invalid signal bit length (exceeds payload)"},
      {{0x00, 0x00}, field(14, 16, false), "W Invalid signal bit length (exceeds payload)"},
      {{}, field(0, 8, true), "W Invalid signal bit length (exceeds payload)"},
      {{0, 0, 0, 0},
       field(0, 16, true, SignalValueType::Float32),
       "W Invalid signal bit length (float != 32)"},
      {{0, 0, 0, 0},
       field(0, 32, true, SignalValueType::Double64),
       "W Invalid signal bit length (double != 64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    double value = 42.0;
    EXPECT_FALSE(decode(c.payload, c.def, &value));
    EXPECT_EQ(value, 42.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.text});
  }
  LogCapture quiet(5);  // warnings are not shown at the error level
  double value = 0;
  EXPECT_FALSE(decode({}, field(0, 0, true), &value));
  EXPECT_TRUE(quiet.lines().empty());
}

// 8192 bytes hold 65536 bits. DBC 65528 little endian is the last byte, and DBC 65535 big endian
// converts to the same byte; the start bit is cast to uint16_t in field(), so these are near the
// highest starts it can hold.
TEST(SignalDecode, ReassembledPayloadsOfThousandsOfBytes) {
  Bytes payload(8192);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
  // Last byte, last two bytes, and a field straddling byte 4096.
  EXPECT_EQ(decoded(payload, field(65528, 8, true)), payload[8191]);
  EXPECT_EQ(decoded(payload, field(65528 + 7, 8, false)), payload[8191]);
  EXPECT_EQ(decoded(payload, field(65520, 16, true)), payload[8190] | payload[8191] << 8);
  EXPECT_EQ(decoded(payload, field(65512 + 7, 24, false)),
            payload[8189] << 16 | payload[8190] << 8 | payload[8191]);
  EXPECT_EQ(decoded(payload, field(4095 * 8 + 4, 16, true)),
            referenceField(payload, 4095 * 8 + 4, 16, true));
  double value = 0;
  LogCapture log;
  // 65529 + 8 passes 65536 bits by one, and the same field over 4096 bytes is far out of range.
  EXPECT_FALSE(decode(payload, field(65529, 8, true), &value));
  EXPECT_FALSE(decode(Bytes(4096), field(65528, 8, true), &value));
}

// A database built in code: message 0x100 holds
//   A (byte 0), M (byte 1, groups [1,1] -> {B (byte 2), C (byte 3)} and [2,5] -> {E (byte 4)}),
//   D (byte 5).
class MuxDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.reset(dbCreate(DbBusType::Can));
    const DbTpSpec tp;
    // A last argument of 1 makes dbDecodeMessage return null for the message, as
    // NothingForIgnoredOrUnknownMessages shows; 0 keeps it decodable.
    message_ = dbAddMessage(db_.get(), "Msg", 0x100, 8, &tp, 0);
    SignalVector* top = &message_->signals;
    add(top, "A", field(0, 8, true));
    DbSignal* m = add(top, "M", field(8, 8, true));
    SignalVector* one = dbAddMuxGroup(m->groups.get(), 1, 1)->signals.get();
    add(one, "B", field(16, 8, true));
    add(one, "C", field(24, 8, true));
    add(dbAddMuxGroup(m->groups.get(), 2, 5)->signals.get(), "E", field(32, 8, true));
    add(top, "D", field(40, 8, true));
  }

  static DbSignal* add(SignalVector* v, const std::string& name, const SignalDef& def) {
    return dbAddSignal(v, name, &def, 0);
  }

  // Joins the decoded names in output order, so a string such as AMBCD shows both which signals
  // decoded and where they fell.
  std::string names(const Bytes& payload) {
    DecodeResultPtr result(dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size()));
    EXPECT_TRUE(result);
    std::string out;
    if (!result) return out;
    EXPECT_EQ(result->message, message_);
    for (const DecodedSignal& v : *result->values) out += v.name;
    return out;
  }

  MessageDbPtr db_;
  DbMessage* message_ = nullptr;
};

// Multiplexor value 1 selects [1,1] (B and C), values 2 and 5 both select [2,5] (E), and values 0
// and 6 match no group, leaving A, M and D.
TEST_F(MuxDecode, GroupValuesFollowTheirMultiplexor) {
  LogCapture log;
  DecodeResultPtr result(dbDecodeMessage(db_.get(), 0x100, Bytes{10, 1, 20, 30, 40, 50}.data(), 6));
  ASSERT_TRUE(result);
  std::vector<std::pair<std::string, double>> got;
  for (const DecodedSignal& v : *result->values) got.emplace_back(v.name, v.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"A", 10}, {"M", 1}, {"B", 20}, {"C", 30}, {"D", 50}}));
  EXPECT_EQ((*result->values)[1].isMultiplexor, 1);
  EXPECT_EQ((*result->values)[0].isMultiplexor, 0);
  EXPECT_EQ((*result->values)[0].nameHash, static_cast<std::uint32_t>(dbNameHash("A")));
  EXPECT_EQ((*result->values)[0].min, -1e9);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(names({10, 2, 20, 30, 40, 50}), "AMED");
  EXPECT_EQ(names({10, 5, 20, 30, 40, 50}), "AMED");
  EXPECT_EQ(names({10, 0, 20, 30, 40, 50}), "AMD");
  EXPECT_EQ(names({10, 6, 20, 30, 40, 50}), "AMD");
}

TEST_F(MuxDecode, FailureInsideAGroupEndsOnlyThatGroup) {
  LogCapture log;
  // Payload of 3 bytes: B decodes, C (byte 3) does not; D (byte 5) fails at top level too.
  EXPECT_EQ(names({10, 1, 20}), "AMB");
  // Each failing signal logs the length warning and then its own name; the message warning comes
  // once, at the end.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "W Invalid signal bit length (exceeds payload)", "W Failed to decode signal: \"C\"",
                "W Invalid signal bit length (exceeds payload)", "W Failed to decode signal: \"D\"",
                "W Failed to decode message: \"Msg\""}));

  // B fails whatever the payload: C, after it in the group, is not decoded; D is.
  (*(*message_->signals[1].groups)[0].signals)[0].def.bitLength = 0;
  log.clear();
  // B fails first, so the rest of its group is abandoned, yet D still decodes and the message
  // warning still appears.
  EXPECT_EQ(names({10, 1, 20, 30, 40, 50}), "AMD");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"W Invalid signal bit length (zero)",
                                                   "W Failed to decode signal: \"B\"",
                                                   "W Failed to decode message: \"Msg\""}));
}

TEST_F(MuxDecode, LaterSuccessfulGroupResetsTheResult) {
  // A second multiplexor N after D, whose group [0,0] holds F (byte 6): a failing group of M
  // followed by a succeeding group of N gives no message-level warning.
  SignalVector* top = &message_->signals;
  // C moves beyond a 6-byte payload so that M's group [1,1] fails.
  (*(*top)[1].groups)[0].signals->at(1).def.startBit = 56;
  // N reads byte 5, the same byte as D. That byte is 0, so N selects its group [0,0] and F reads
  // byte 0.
  DbSignal* n = add(top, "N", field(40, 8, true));
  add(dbAddMuxGroup(n->groups.get(), 0, 0)->signals.get(), "F", field(0, 8, true));
  LogCapture log;
  EXPECT_EQ(names({10, 1, 20, 30, 40, 0}), "AMBDNF");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"W Invalid signal bit length (exceeds payload)",
                                                   "W Failed to decode signal: \"C\""}));
}

// Ranges are compared with the decoded physical value. With the overlapping ranges [0,3] and
// [2,5], 2.0 picks group 0, the first listed. Values between ranges (1.5, 2.5), NaN and negative
// values pick none.
TEST(SignalDecodeMux, GroupChoiceComparesThePhysicalValue) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    double multiplexor;
    int expectedGroup;  // -1: none
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{{0, 1}, {2, 5}}, 2.0, 1},  {{{0, 3}, {2, 5}}, 2.0, 0}, {{{0, 1}, {2, 3}}, 1.5, -1},
      {{{0, 2}, {3, 5}}, 2.5, -1}, {{{0, 5}}, nan, -1},        {{{0, 5}}, -1.0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplexor);
    // The multiplexor is a little-endian double, so any physical value can be written.
    SignalVector signals;
    const SignalDef muxDef = field(0, 64, true, SignalValueType::Double64);
    DbSignal* mux = dbAddSignal(&signals, "M", &muxDef, 0);
    for (std::size_t g = 0; g < c.ranges.size(); ++g) {
      MuxGroup* group = dbAddMuxGroup(mux->groups.get(), c.ranges[g].first, c.ranges[g].second);
      const std::string name = "G" + std::to_string(g);
      const SignalDef def = field(64, 8, true);
      dbAddSignal(group->signals.get(), name, &def, 0);
    }
    Bytes payload(9);
    std::memcpy(payload.data(), &c.multiplexor, 8);
    DecodedVector out;
    EXPECT_TRUE(dbDecodeSignals(&out, signals.data(), signals.size(), payload.data(), 9));
    // The multiplexor itself is always decoded, plus one group signal when a group matches.
    ASSERT_EQ(out.size(), c.expectedGroup < 0 ? 1u : 2u);
    if (c.expectedGroup >= 0) {
      EXPECT_EQ(out[1].name, "G" + std::to_string(c.expectedGroup));
    }
  }
}

// Ignored and unknown ids return null, as does a null database. A message with no signals returns
// a result with an empty value list, and none of these cases log.
TEST(SignalDecodeMessage, NothingForIgnoredOrUnknownMessages) {
  LogCapture log;
  MessageDbPtr db(dbCreate(DbBusType::Can));
  const DbTpSpec tp;
  DbMessage* ignored = dbAddMessage(db.get(), "Ign", 1, 8, &tp, 1);
  const SignalDef def = field(0, 8, true);
  dbAddSignal(&ignored->signals, "S", &def, 0);
  DbMessage* empty = dbAddMessage(db.get(), "Empty", 2, 8, &tp, 0);
  const Bytes payload(8);
  EXPECT_EQ(dbDecodeMessage(db.get(), 1, payload.data(), 8), nullptr);
  EXPECT_EQ(dbDecodeMessage(db.get(), 3, payload.data(), 8), nullptr);
  EXPECT_EQ(dbDecodeMessage(nullptr, 1, payload.data(), 8), nullptr);
  DecodeResultPtr result(dbDecodeMessage(db.get(), 2, payload.data(), 8));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, empty);
  EXPECT_TRUE(result->values->empty());
  EXPECT_TRUE(log.lines().empty());
}

// Names come from the DBC file: control bytes and backslashes in them reach the log escaped,
// through both decoding entries.
TEST(SignalDecodeMessage, FailureWarningsEscapeTheNames) {
  MessageDbPtr db(dbCreate(DbBusType::Can));
  const DbTpSpec tp;
  DbMessage* message = dbAddMessage(db.get(), "M\x1b[2J\\", 7, 8, &tp, 0);
  const SignalDef def = field(8, 8, true);  // byte 1: beyond a payload of 1 byte
  // The explicit length keeps the embedded NUL as part of the name.
  dbAddSignal(&message->signals, std::string("S\r\n\0x", 5), &def, 0);
  // Control bytes and the backslash become \xNN escapes while printable bytes stay: ESC is \x1b,
  // the backslash \x5c, NUL \x00.
  const std::vector<std::string> want{"W Invalid signal bit length (exceeds payload)",
                                      "W Failed to decode signal: \"S\\x0d\\x0a\\x00x\"",
                                      "W Failed to decode message: \"M\\x1b[2J\\x5c\""};
  {
    LogCapture log;
    DecodeResultPtr result(dbDecodeMessage(db.get(), 7, Bytes{9}.data(), 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(log.lines(), want);
  }
  LogCapture log;
  DecodeResult kept;
  ASSERT_TRUE(dbDecodeMessageInto(db.get(), 7, Bytes{9}.data(), 1, &kept));
  EXPECT_EQ(log.lines(), want);
}

// A signal added with flag 1 is still decoded, and its value is marked ignored rather than left
// out.
TEST(SignalDecodeMessage, IgnoredSignalsAreDecodedAndFlagged) {
  MessageDbPtr db(dbCreate(DbBusType::Can));
  const DbTpSpec tp;
  DbMessage* message = dbAddMessage(db.get(), "M", 7, 8, &tp, 0);
  const SignalDef def = field(0, 8, true);
  dbAddSignal(&message->signals, "S", &def, 1);
  DecodeResultPtr result(dbDecodeMessage(db.get(), 7, Bytes{9}.data(), 1));
  ASSERT_EQ(result->values->size(), 1u);
  EXPECT_EQ((*result->values)[0].ignored, 1);
  EXPECT_EQ((*result->values)[0].value, 9.0);
}

TEST_F(MuxDecode, ReusedResultMatchesAFreshDecodingAndStopsAllocating) {
  // Longer groups before shorter ones and back, then a key without message: no value of an
  // earlier frame may remain.
  const std::vector<Bytes> payloads = {{10, 1, 20, 30, 40, 50},
                                       {11, 2, 21, 31, 41, 51},
                                       {12, 0, 22, 32, 42, 52},
                                       {13, 1, 23, 33, 43, 53}};
  // The multiplexor values 1, 2, 0, 1 make the kept list grow, shrink and grow again, and each
  // time it must equal a fresh decoding.
  DecodeResult kept;
  for (const Bytes& payload : payloads) {
    ASSERT_TRUE(dbDecodeMessageInto(db_.get(), 0x100, payload.data(), payload.size(), &kept));
    DecodeResultPtr fresh(dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size()));
    EXPECT_EQ(kept.message, fresh->message);
    ASSERT_EQ(kept.values->size(), fresh->values->size());
    for (std::size_t i = 0; i < kept.values->size(); ++i) {
      const DecodedSignal& a = (*kept.values)[i];
      const DecodedSignal& b = (*fresh->values)[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.nameHash, b.nameHash);
      EXPECT_EQ(a.isMultiplexor, b.isMultiplexor);
      EXPECT_EQ(a.value, b.value);
    }
  }
  // The first pass already reached the largest size, so decoding the same payloads again into kept
  // must not allocate at all.
  if (allocationHookInstalled()) {
    gAllocations = 0;
    gCountAllocations = true;
    for (const Bytes& payload : payloads) {
      dbDecodeMessageInto(db_.get(), 0x100, payload.data(), payload.size(), &kept);
    }
    gCountAllocations = false;
    EXPECT_EQ(gAllocations.load(), 0);
  }
  // An unknown key returns false and also clears the message and values left from the previous
  // frame.
  EXPECT_FALSE(dbDecodeMessageInto(db_.get(), 0x101, payloads[0].data(), 6, &kept));
  EXPECT_EQ(kept.message, nullptr);
  EXPECT_TRUE(kept.values->empty());
  EXPECT_FALSE(dbDecodeMessageInto(nullptr, 0x100, payloads[0].data(), 6, &kept));
  EXPECT_FALSE(dbDecodeMessageInto(db_.get(), 0x100, payloads[0].data(), 6, nullptr));
}

TEST_F(MuxDecode, AllocatesOnlyTheResultItsVectorAndLongNames) {
  // Thirty more signals with short names: still one result, one vector, one value buffer.
  if (!allocationHookInstalled()) GTEST_SKIP() << "no allocation hook in this build";
  SignalVector* top = &message_->signals;
  // Thirty 4-bit signals on byte 0 bring the top level to 33; with B and C from group [1,1] that
  // makes 35 values.
  for (int i = 0; i < 30; ++i) add(top, "S" + std::to_string(i), field(0, 4, true));
  const Bytes payload = {10, 1, 20, 30, 40, 50, 60, 70};
  // The decoder keeps the plan it compiles for a list between calls: its storage grows once.
  dbDecodeResultFree(dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size()));
  gAllocations = 0;
  gCountAllocations = true;
  DecodeResult* result = dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size());
  gCountAllocations = false;
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->values->size(), 35u);
  EXPECT_EQ(gAllocations.load(), 3);
  dbDecodeResultFree(result);

  // A name too long for the string's inline buffer costs one copy per value, nothing more.
  add(top, "AVeryLongSignalNameThatNeedsHeapStorage", field(0, 8, true));
  // Warms up again, because adding a signal changes the list the decoder builds its plan for.
  dbDecodeResultFree(dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size()));
  gAllocations = 0;
  gCountAllocations = true;
  result = dbDecodeMessage(db_.get(), 0x100, payload.data(), payload.size());
  gCountAllocations = false;
  EXPECT_EQ(gAllocations.load(), 4);
  dbDecodeResultFree(result);
}

}  // namespace
