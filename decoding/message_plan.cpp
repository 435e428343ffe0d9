#include "decoding/message_plan.h"

#include <bit>
#include <cstring>
#include <new>

#include "decoding/signal_decode.h"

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
  const SignalDef& def = signal.def;
  PlanField f;
  f.valueType = def.valueType;
  f.bitLength = def.bitLength;
  f.startBit = def.startBit;
  f.endBit = static_cast<std::uint32_t>(def.startBit) + def.bitLength;
  f.factor = def.factor;
  f.offset = def.offset;
  f.min = def.min;
  f.max = def.max;
  f.ignored = signal.ignored;
  f.isMultiplexor = signal.groups && !signal.groups->empty();
  f.nameHash = static_cast<std::uint32_t>(signal.nameHash);
  f.signal = &signal;
  const unsigned length = def.bitLength;
  if (length == 0 || (def.valueType == SignalValueType::Float32 && length != 32) ||
      (def.valueType == SignalValueType::Double64 && length != 64)) {
    f.extract = PlanExtract::Fails;
    return f;
  }
  const unsigned within = def.startBit % 8;
  f.byteOffset = def.startBit / 8u;
  if (def.byteOrder != SignalByteOrder::BigEndian) {
    if (length <= 56) {
      f.extract = PlanExtract::LittleWord;
      f.shift = static_cast<std::uint8_t>(within);
      f.mask = (std::uint64_t{1} << length) - 1;
    }
  } else if (within + length <= 64) {
    f.extract = PlanExtract::BigWord;
    f.shift = static_cast<std::uint8_t>(within);
  }
  return f;
}

class Compiler {
 public:
  explicit Compiler(DbPlan* plan) : plan_(plan) {}

  // Appends the fields of a signal list (and, after them, those of every group below it);
  // answers the most values one decoding of the list gives.
  std::uint32_t compileList(const SignalVector& signals, std::uint32_t* begin, std::uint32_t* end) {
    *begin = static_cast<std::uint32_t>(plan_->fields.size());
    for (const DbSignal& signal : signals) plan_->fields.push_back(compileField(signal));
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
          const std::uint32_t nested =
              group.signals
                  ? compileList(*group.signals, &compiled.fieldsBegin, &compiled.fieldsEnd)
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

struct Decoder {
  const DbPlan* plan;
  const unsigned char* bytes;
  std::size_t length;  // bytes the words may be loaded from: the payload, or its padded copy
  std::uint64_t payloadBits;
  PlanValue* out;
  std::size_t count;
  PlanSelection* selection;

  // False when a field fails.
  bool list(std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = begin; i < end; ++i) {
      const PlanField& f = plan->fields[i];
      if (f.extract == PlanExtract::Fails || f.endBit > payloadBits) return false;
      std::uint64_t raw = 0;
      switch (f.extract) {
        case PlanExtract::LittleWord:
          raw = (littleWord(bytes, length, f.byteOffset) >> f.shift) & f.mask;
          break;
        case PlanExtract::BigWord:
          raw = (bigWord(bytes, length, f.byteOffset) << f.shift) >> (64 - f.bitLength);
          break;
        default:
          raw = signalExtractBits(bytes, length, f.startBit, f.bitLength,
                                  f.signal->def.byteOrder != SignalByteOrder::BigEndian);
          break;
      }
      const double value = signalPhysicalValue(raw, f.valueType, f.bitLength, f.factor, f.offset);
      out[count].field = &f;
      out[count].value = value;
      ++count;
      if (!f.isMultiplexor) continue;
      // A NaN value fails both comparisons and so selects no group.
      for (std::uint32_t g = f.groupsBegin; g < f.groupsEnd; ++g) {
        const PlanGroup& group = plan->groups[g];
        if (group.from <= value && value <= group.to) {
          if (selection->count < PlanSelection::kMaxGroups) selection->groups[selection->count] = g;
          selection->count++;
          if (!list(group.fieldsBegin, group.fieldsEnd)) return false;
          break;
        }
      }
    }
    return true;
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
    compiled.maxValues =
        compiler.compileList(message.signals, &compiled.fieldsBegin, &compiled.fieldsEnd);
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

std::int64_t planDecode(const DbPlan* plan, const MessagePlan* message, const void* payload,
                        std::size_t length, PlanValue* out, PlanSelection* selection) {
  selection->count = 0;
  Decoder decoder{plan,     static_cast<const unsigned char*>(payload),
                  length,   static_cast<std::uint64_t>(length) * 8,
                  out,      0,
                  selection};
  // A payload of up to 64 bytes is copied with eight zero bytes after it, so that every word a
  // field is taken from loads whole (fields end inside the payload, so they start below byte 64;
  // the zeros are what a word beyond the payload holds anyway).
  constexpr std::size_t kPadded = 64;
  unsigned char padded[kPadded + 8];
  if (length <= kPadded) {
    if (length > 0) std::memcpy(padded, payload, length);
    std::memset(padded + length, 0, sizeof padded - length);
    decoder.bytes = padded;
    decoder.length = sizeof padded;
  }
  if (!decoder.list(message->fieldsBegin, message->fieldsEnd)) return -1;
  return static_cast<std::int64_t>(decoder.count);
}
