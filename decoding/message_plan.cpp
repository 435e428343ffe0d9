#include "decoding/message_plan.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

bool PlanSelection::operator==(const PlanSelection& other) const {
  if (count != other.count) return false;
  const std::uint32_t kept = count < kMaxGroups ? count : kMaxGroups;
  for (std::uint32_t i = 0; i < kept; ++i) {
    if (groups[i] != other.groups[i]) return false;
  }
  return true;
}

namespace {

PlanField compileField(const DbSignal& signal) {
  PlanField f = planCompileField(signal.def);
  f.ignored = signal.ignored;
  f.isMultiplexor = signal.groups && !signal.groups->empty();
  f.signal = &signal;
  return f;
}

class Compiler {
 public:
  explicit Compiler(DbPlan* plan) : plan_(plan) {}

  // Appends the fields of a signal list (and, after them, those of every group below it);
  // answers the most values one decoding of the list gives.
  std::uint32_t compileList(const DbSignal* signals, std::size_t count, std::uint32_t* begin,
                            std::uint32_t* end) {
    *begin = static_cast<std::uint32_t>(plan_->fields.size());
    for (std::size_t i = 0; i < count; ++i) plan_->fields.push_back(compileField(signals[i]));
    *end = static_cast<std::uint32_t>(plan_->fields.size());
    std::uint32_t most = 0;
    for (std::uint32_t i = *begin; i < *end; ++i) {
      const DbSignal& signal = *plan_->fields[i].signal;
      std::uint32_t largest = 0;
      const std::uint32_t groupsBegin = static_cast<std::uint32_t>(plan_->groups.size());
      if (plan_->fields[i].isMultiplexor) {
        plan_->groups.resize(plan_->groups.size() + signal.groups->size());
        std::uint32_t g = groupsBegin;
        for (const MuxGroup& group : *signal.groups) {
          PlanGroup compiled;
          compiled.from = static_cast<double>(group.from);
          compiled.to = static_cast<double>(group.to);
          compiled.group = &group;
          const std::uint32_t nested =
              group.signals ? compileList(group.signals->data(), group.signals->size(),
                                          &compiled.fieldsBegin, &compiled.fieldsEnd)
                            : 0;
          if (nested > largest) largest = nested;
          plan_->groups[g++] = compiled;
        }
      }
      plan_->fields[i].groupsBegin = groupsBegin;
      plan_->fields[i].groupsEnd =
          groupsBegin +
          (plan_->fields[i].isMultiplexor ? static_cast<std::uint32_t>(signal.groups->size()) : 0u);
      most += 1 + largest;
    }
    return most;
  }

 private:
  DbPlan* plan_;
};

// Up to eight bytes from byte `first` on as a little-endian word; bytes beyond the payload count
// as zero.
inline std::uint64_t littleWord(const unsigned char* bytes, std::size_t length, std::size_t first) {
  std::uint64_t word = 0;
  if (first + 8 <= length) {
    std::memcpy(&word, bytes + first, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  for (std::size_t i = 0; first + i < length && i < 8; ++i)
    word |= static_cast<std::uint64_t>(bytes[first + i]) << (8 * i);
  return word;
}

// The same as a big-endian word.
inline std::uint64_t bigWord(const unsigned char* bytes, std::size_t length, std::size_t first) {
  std::uint64_t word = 0;
  if (first + 8 <= length) {
    std::memcpy(&word, bytes + first, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  for (std::size_t i = 0; first + i < length && i < 8; ++i)
    word |= static_cast<std::uint64_t>(bytes[first + i]) << (56 - 8 * i);
  return word;
}

// Bit by bit, by the numbering of the byte order. Only the 64 least significant bits of a longer
// field are kept.
[[gnu::noinline]] std::uint64_t extractBits(const unsigned char* bytes, std::size_t start,
                                            unsigned bitLength, bool littleEndian) {
  std::uint64_t raw = 0;
  if (littleEndian) {
    // Bits above the 64th would shift out of the value: only the low 64 are read.
    const unsigned kept = bitLength < 64 ? bitLength : 64;
    for (unsigned k = 0; k < kept; ++k) {
      const std::size_t bit = start + k;
      raw |= static_cast<std::uint64_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return raw;
  }
  // Big endian: MSB first; the last 64 bits shifted in are the least significant ones.
  const unsigned skipped = bitLength > 64 ? bitLength - 64 : 0;
  for (unsigned k = skipped; k < bitLength; ++k) {
    const std::size_t bit = start + k;
    raw = (raw << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return raw;
}

// The low bitLength bits of a word (bitLength from 1 to 64).
inline std::uint64_t lowBits(unsigned bitLength) {
  return ~std::uint64_t{0} >> (64 - bitLength);
}

[[gnu::always_inline]] inline std::uint64_t rawOf(const PlanField& f, const unsigned char* bytes,
                                                  std::size_t length) {
  switch (f.extract) {
    case PlanExtract::LittleWord:
      return (littleWord(bytes, length, f.byteOffset) >> f.shift) & lowBits(f.bitLength);
    case PlanExtract::BigWord:
      return (bigWord(bytes, length, f.byteOffset) << f.shift) >> (64 - f.bitLength);
    default:
      // The rarer kinds, out of the switch of the common ones.
      if (f.extract == PlanExtract::LittleWide) {
        std::uint64_t raw = littleWord(bytes, length, f.byteOffset) >> f.shift;
        // The field reaches into the ninth byte, which then lies inside the payload.
        if (f.shift + f.bitLength > 64) {
          raw |= static_cast<std::uint64_t>(bytes[f.byteOffset + 8]) << (64 - f.shift);
        }
        return raw & lowBits(f.bitLength);
      }
      return extractBits(bytes, f.startBit, f.bitLength, f.littleEndian);
  }
}

struct Decoder {
  const DbPlan* plan;
  const unsigned char* bytes;
  std::size_t length;  // bytes the words may be loaded from: the payload, or its padded copy
  std::uint64_t payloadBits;
  PlanValue* out;
  std::size_t count;
  PlanSelection* selection;
  PlanReport* report;

  [[gnu::noinline, gnu::cold]] void fail(const PlanField& f) {
    report->failures.push_back(PlanFailure{&f, planFieldFailure(f, payloadBits)});
  }

  // The running answer of the list: false when a field of it fails, else the answer of its last
  // nested list (true when there is none).
  bool list(std::uint32_t begin, std::uint32_t end) {
    bool result = true;
    for (std::uint32_t i = begin; i < end; ++i) {
      const PlanField& f = plan->fields[i];
      if (f.extract == PlanExtract::Fails || f.endBit > payloadBits) {
        fail(f);
        return false;
      }
      const double value =
          planPhysicalValue(rawOf(f, bytes, length), f.valueType, f.bitLength, f.factor, f.offset);
      PlanValue& decoded = out[count++];
      decoded.field = &f;
      decoded.value = value;
      if (f.isMultiplexor) [[unlikely]] {
        const int nested = multiplexed(f, value);
        if (nested >= 0) result = nested != 0;
      }
    }
    return result;
  }

  // After a multiplexor's value: the group it selects, decoded. The group's answer (0 or 1), or
  // -1 when it selects none.
  [[gnu::noinline]] int multiplexed(const PlanField& f, double value) {
    const std::uint32_t g = planSelectGroup(plan, f, value);
    if (g == kNoGroup) return -1;
    if (selection->count < PlanSelection::kMaxGroups) selection->groups[selection->count] = g;
    selection->count++;
    const PlanGroup& group = plan->groups[g];
    return list(group.fieldsBegin, group.fieldsEnd) ? 1 : 0;
  }
};

}  // namespace

std::unique_ptr<DbPlan> planBuild(const MessageDb* db) {
  if (db == nullptr) return nullptr;
  std::unique_ptr<DbPlan> plan(new (std::nothrow) DbPlan);
  if (!plan) return nullptr;
  plan->db = db;
  plan->direct.assign(2048, -1);
  Compiler compiler(plan.get());
  std::size_t hashedCount = 0;
  for (auto& [key, message] : db->messages) {
    if (message.ignored) continue;
    MessagePlan compiled;
    compiled.key = key;
    compiled.message = &message;
    compiled.maxValues = compiler.compileList(message.signals.data(), message.signals.size(),
                                              &compiled.fieldsBegin, &compiled.fieldsEnd);
    if (compiled.maxValues > plan->maxValues) plan->maxValues = compiled.maxValues;
    if (key < 2048) {
      plan->direct[key] = static_cast<std::int32_t>(plan->messages.size());
    } else {
      ++hashedCount;
    }
    plan->messages.push_back(compiled);
  }
  if (hashedCount > 0) {
    std::size_t size = 16;
    while (size < hashedCount * 2) size *= 2;
    plan->hashed.assign(size, -1);
    plan->hashMask = static_cast<std::uint32_t>(size - 1);
    for (std::size_t i = 0; i < plan->messages.size(); ++i) {
      const MessageKey key = plan->messages[i].key;
      if (key < 2048) continue;
      std::uint32_t slot = (key * 0x9E3779B1u) >> 7 & plan->hashMask;
      while (plan->hashed[slot] >= 0) slot = (slot + 1) & plan->hashMask;
      plan->hashed[slot] = static_cast<std::int32_t>(i);
    }
  }
  return plan;
}

std::uint32_t planDecode(const DbPlan* plan, const MessagePlan* message, const void* payload,
                         std::size_t length, PlanValue* out, PlanSelection* selection,
                         PlanReport* report) {
  selection->count = 0;
  report->failures.clear();
  Decoder decoder{plan,      static_cast<const unsigned char*>(payload),
                  length,    static_cast<std::uint64_t>(length) * 8,
                  out,       0,
                  selection, report};
  // A payload of up to 64 bytes is copied with eight zero bytes after it, so that every word a
  // field is taken from loads whole (fields end inside the payload, so a word starts at its last
  // byte at the latest and ends within the zeros, which are what a word beyond the payload holds
  // anyway; the bytes after them are never read).
  constexpr std::size_t kPadded = 64;
  unsigned char padded[kPadded + 8];
  if (length <= kPadded) {
    if (length > 0) std::memcpy(padded, payload, length);
    std::memset(padded + length, 0, 8);
    decoder.bytes = padded;
    decoder.length = sizeof padded;
  }
  report->failed = !decoder.list(message->fieldsBegin, message->fieldsEnd);
  return static_cast<std::uint32_t>(decoder.count);
}

const MessagePlan* planCompileList(DbPlan* plan, const DbSignal* signals, std::size_t count) {
  plan->fields.clear();
  plan->groups.clear();
  plan->messages.clear();
  MessagePlan compiled;
  Compiler compiler(plan);
  compiled.maxValues =
      compiler.compileList(signals, count, &compiled.fieldsBegin, &compiled.fieldsEnd);
  plan->maxValues = compiled.maxValues;
  plan->messages.push_back(compiled);
  return &plan->messages.back();
}

PlanField planCompileField(const SignalDef& def) {
  PlanField f;
  f.valueType = def.valueType;
  f.bitLength = def.bitLength;
  f.startBit = def.startBit;
  f.endBit = static_cast<std::uint32_t>(def.startBit) + def.bitLength;
  f.factor = def.factor;
  f.offset = def.offset;
  f.min = def.min;
  f.max = def.max;
  f.littleEndian = def.byteOrder != SignalByteOrder::BigEndian;
  const unsigned length = def.bitLength;
  if (def.valueType == SignalValueType::Float32 && length != 32) {
    f.failure = FieldFailure::FloatLength;
  } else if (def.valueType == SignalValueType::Double64 && length != 64) {
    f.failure = FieldFailure::DoubleLength;
  }
  if (length == 0 || f.failure != FieldFailure::None) {
    f.extract = PlanExtract::Fails;
    return f;
  }
  const unsigned within = def.startBit % 8;
  f.byteOffset = static_cast<std::uint16_t>(def.startBit / 8u);
  if (f.littleEndian) {
    if (length <= 64) {
      f.extract = length <= 56 ? PlanExtract::LittleWord : PlanExtract::LittleWide;
      f.shift = static_cast<std::uint8_t>(within);
    }
  } else if (within + length <= 64) {
    f.extract = PlanExtract::BigWord;
    f.shift = static_cast<std::uint8_t>(within);
  }
  return f;
}

std::uint64_t planFieldRaw(const PlanField& field, const unsigned char* bytes, std::size_t length) {
  return rawOf(field, bytes, length);
}

void planAppendDecoded(const DbPlan* plan, const PlanValue* values, std::uint32_t count,
                       DecodedVector* out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const PlanField& field = *values[i].field;
    DecodedSignal& decoded = out->emplace_back();
    decoded.name = field.signal->name;
    decoded.nameHash = static_cast<std::uint32_t>(field.signal->nameHash);
    decoded.ignored = field.ignored;
    decoded.isMultiplexor = field.isMultiplexor;
    decoded.value = values[i].value;
    decoded.min = field.min;
    decoded.max = field.max;
    decoded.fileGroup = planFileGroup(plan, values[i]);
  }
}

const MuxGroup* planFileGroup(const DbPlan* plan, const PlanValue& value) {
  const PlanField& field = *value.field;
  if (!field.isMultiplexor) return nullptr;
  const double v = value.value;
  // A whole value in the range of the groups' bounds: the group decoding selected.
  if (v >= 0.0 && v <= 4294967295.0 && v == std::trunc(v)) {
    const std::uint32_t g = planSelectGroup(plan, field, v);
    return g == kNoGroup ? nullptr : plan->groups[g].group;
  }
  if (!std::isfinite(v) || v <= -9.2e18 || v >= 9.2e18) return nullptr;
  const auto index = static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
  for (std::uint32_t g = field.groupsBegin; g < field.groupsEnd; ++g) {
    const MuxGroup* group = plan->groups[g].group;
    if (group->from <= index && index <= group->to) return group;
  }
  return nullptr;
}
