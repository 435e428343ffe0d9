#pragma once
// Compiled decoding plans: the one decoder of signals. Each message of a database is turned once
// into a flat list of field operations (where the field lies, how its raw value becomes a physical
// one, its range and name) with its multiplex groups, and the messages of a database are found by
// key through a direct table (keys below 2048: standard CAN and LIN identifiers) or a small hash
// (every other key).
//
// Decoding follows the decoder's rules: the fields of a list in order; after a multiplexor, the
// first of its groups whose range holds the physical value, recursively. A field that does not
// decode ends its own list, which then answers false; a nested list's answer becomes the running
// answer of its parent list. Failures are reported (field and reason), never logged here: the
// functions of signal_decode.h log them. A plan points into its database and lives no longer than
// it; the database must not change after the plan is built.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoding/message_db.h"

// Why a field does not decode, by the checks in this order.
enum class FieldFailure : std::uint8_t {
  None = 0,
  ZeroLength,     // bit length 0
  BeyondPayload,  // the field ends beyond the payload
  FloatLength,    // float of a length other than 32
  DoubleLength,   // double of a length other than 64
};

// How a field's raw bits are taken from the payload.
enum class PlanExtract : std::uint8_t {
  LittleWord,  // little endian, at most 56 bits: one little-endian word, shifted and masked
  LittleWide,  // little endian, 57 to 64 bits: the word shifted, the ninth byte's bits above it
  BigWord,     // big endian within one big-endian word from its first byte: shifted and masked
  Bits,        // any other field: bit by bit
  Fails,       // decoding this field fails whatever the payload (bit length 0, float != 32, ...)
};

// One cache line: the fields that decoding and writing a value read first.
struct alignas(64) PlanField {
  PlanExtract extract = PlanExtract::Bits;
  SignalValueType valueType : 8 = SignalValueType::Unsigned;
  std::uint8_t bitLength = 0;
  std::uint8_t shift = 0;  // Little*: right shift; BigWord: left shift before the right one
  bool littleEndian = false;
  bool ignored = false;
  bool isMultiplexor = false;
  FieldFailure failure = FieldFailure::None;  // the failure that does not depend on the payload
  std::uint16_t startBit = 0;
  std::uint16_t byteOffset = 0;  // first byte of the word
  std::uint32_t endBit = 0;      // startBit + bitLength: the payload must hold as many bits
  double factor = 1.0;
  double offset = 0.0;
  double min = 0.0;
  double max = 0.0;
  std::uint32_t groupsBegin = 0;  // multiplex groups of this field: groups[begin, end)
  std::uint32_t groupsEnd = 0;
  const DbSignal* signal = nullptr;  // null for a field compiled from a definition alone
};
static_assert(sizeof(PlanField) == 64);

struct PlanGroup {
  double from = 0.0;  // range as the decoder compares it
  double to = 0.0;
  const MuxGroup* group = nullptr;
  std::uint32_t fieldsBegin = 0;  // the group's signals: fields[begin, end)
  std::uint32_t fieldsEnd = 0;
};

struct MessagePlan {
  MessageKey key = 0;
  const DbMessage* message = nullptr;
  std::uint32_t fieldsBegin = 0;  // top-level signals: fields[begin, end)
  std::uint32_t fieldsEnd = 0;
  std::uint32_t maxValues = 0;  // most values one decoding can give
};

// One decoded value: the field and its physical value.
struct PlanValue {
  const PlanField* field = nullptr;
  double value = 0.0;
};

// No multiplex group.
constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

// The groups chosen while decoding one frame, in the order met. Two decodings of one message
// that choose the same groups and meet no failing field give the same signals in the same order.
struct PlanSelection {
  static constexpr std::uint32_t kMaxGroups = 6;
  std::uint32_t count = 0;  // may exceed kMaxGroups; then only the first kMaxGroups are kept
  std::uint32_t groups[kMaxGroups] = {};
  bool operator==(const PlanSelection& other) const;
};

// A field that did not decode, and why.
struct PlanFailure {
  const PlanField* field = nullptr;
  FieldFailure reason = FieldFailure::None;
};

// What went wrong while decoding one frame: every failing field in the order met, and whether the
// message's own list answered false (the message failed).
struct PlanReport {
  std::vector<PlanFailure> failures;
  bool failed = false;
};

struct DbPlan {
  const MessageDb* db = nullptr;
  std::vector<PlanField> fields;
  std::vector<PlanGroup> groups;
  std::vector<MessagePlan> messages;
  std::vector<std::int32_t> direct;  // key below 2048 -> index in messages, -1: none
  std::vector<std::int32_t> hashed;  // open addressing over the other keys, -1: empty
  std::uint32_t hashMask = 0;
  std::uint32_t maxValues = 0;  // largest maxValues of its messages
};

// Compiles every message of db that decoding does not skip (ignored messages are left out, as
// dbDecodeMessage gives nothing for them). Null for a null database or when memory runs out.
std::unique_ptr<DbPlan> planBuild(const MessageDb* db);

// Compiles one signal list alone into plan, whose earlier contents are dropped (their storage is
// reused): for a list that no database plan holds. Answers the list's plan (key 0, no message).
const MessagePlan* planCompileList(DbPlan* plan, const DbSignal* signals, std::size_t count);

// The plan of the message stored under key, or null (no such message, or an ignored one).
inline const MessagePlan* planFind(const DbPlan* plan, MessageKey key) {
  if (key < 2048) {
    const std::int32_t index = plan->direct[key];
    return index < 0 ? nullptr : &plan->messages[static_cast<std::size_t>(index)];
  }
  if (plan->hashed.empty()) return nullptr;
  std::uint32_t slot = (key * 0x9E3779B1u) >> 7 & plan->hashMask;
  for (;;) {
    const std::int32_t index = plan->hashed[slot];
    if (index < 0) return nullptr;
    const MessagePlan& message = plan->messages[static_cast<std::size_t>(index)];
    if (message.key == key) return &message;
    slot = (slot + 1) & plan->hashMask;
  }
}

// The group that a multiplexor's physical value selects: the first of its groups, in order,
// whose range holds the value (a NaN value fails both comparisons and selects none). Its index in
// the plan's groups, or kNoGroup.
inline std::uint32_t planSelectGroup(const DbPlan* plan, const PlanField& multiplexor,
                                     double value) {
  for (std::uint32_t g = multiplexor.groupsBegin; g < multiplexor.groupsEnd; ++g) {
    const PlanGroup& group = plan->groups[g];
    if (group.from <= value && value <= group.to) return g;
  }
  return kNoGroup;
}

// Decodes a frame's payload by the message's plan into out (room for message->maxValues values)
// and answers the number of values, recording the chosen groups in *selection and the failing
// fields in *report (emptied first).
std::uint32_t planDecode(const DbPlan* plan, const MessagePlan* message, const void* payload,
                         std::size_t length, PlanValue* out, PlanSelection* selection,
                         PlanReport* report);

// Appends decoded values to out as DecodedSignal records, each multiplexor with the group that
// names it in file names (planFileGroup).
void planAppendDecoded(const DbPlan* plan, const PlanValue* values, std::uint32_t count,
                       DecodedVector* out);

// The multiplex group that a multiplexor's value names in file names: the first group holding the
// value truncated toward zero to an integer (its low 32 bits), which for a whole value is the
// group that decoding selected. Null for other fields, a value without an integer form, or no
// such group.
const MuxGroup* planFileGroup(const DbPlan* plan, const PlanValue& value);

// A field of one signal definition alone (no groups, no signal).
PlanField planCompileField(const SignalDef& def);

// Why the field does not decode from a payload of payloadBits bits, or FieldFailure::None.
inline FieldFailure planFieldFailure(const PlanField& field, std::uint64_t payloadBits) {
  if (field.bitLength == 0) return FieldFailure::ZeroLength;
  if (field.endBit > payloadBits) return FieldFailure::BeyondPayload;
  return field.failure;
}

// The physical value of a raw field of bitLength bits (1 or more): converted by its value type
// (unsigned; signed, sign-extended below 64 bits; the low 32 bits as a float; the 64 bits as a
// double; 0 for any other type), times factor, rounded, plus offset.
inline double planPhysicalValue(std::uint64_t raw, SignalValueType type, unsigned bitLength,
                                double factor, double offset) {
  double x = 0.0;
  switch (type) {
    case SignalValueType::Unsigned:
      x = static_cast<double>(raw);
      break;
    case SignalValueType::Signed:
      // Fields of 64 bits or more: the 64 kept bits are read as a two's-complement value.
      if (bitLength < 64 && ((raw >> (bitLength - 1)) & 1u)) {
        raw |= ~std::uint64_t{0} << bitLength;
      }
      x = static_cast<double>(static_cast<std::int64_t>(raw));
      break;
    case SignalValueType::Float32:
      x = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      break;
    case SignalValueType::Double64:
      x = std::bit_cast<double>(raw);
      break;
    default:
      break;
  }
  // The product is rounded before the offset is added.
  const double scaled = x * factor;
  return scaled + offset;
}

// The raw bits of a field that lies inside the payload (a field longer than 64 bits keeps its 64
// least significant bits). Reads no byte beyond the payload.
std::uint64_t planFieldRaw(const PlanField& field, const unsigned char* bytes, std::size_t length);
