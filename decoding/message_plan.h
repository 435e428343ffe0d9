#pragma once
// Compiled decoding plans: each message of a database turned once into a flat list of field
// operations (where the field lies, how its raw value becomes a physical one, its range and name)
// with its multiplex groups, and the messages of a database found by key through a direct table
// (keys below 2048: standard CAN and LIN identifiers) or a small hash (every other key).
//
// planDecode gives the same values, in the same order, as dbDecodeMessage when every field it
// meets decodes; where a field would fail (bit length 0, a field beyond the payload, a float or
// double of the wrong length) it answers false and leaves the frame to dbDecodeMessage, which
// logs the failure and gives what can be decoded. A plan points into its database and lives no
// longer than it; the database must not change after the plan is built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoding/message_db.h"

// How a field's raw bits are taken from the payload.
enum class PlanExtract : std::uint8_t {
  LittleWord,  // little endian, at most 56 bits: one little-endian word, shifted and masked
  BigWord,     // big endian within one big-endian word from its first byte: shifted and masked
  Bits,        // any other field: bit by bit, as signalExtractBits takes it
  Fails,       // decoding this field fails whatever the payload (bit length 0, float != 32, ...)
};

struct PlanField {
  PlanExtract extract = PlanExtract::Bits;
  SignalValueType valueType = SignalValueType::Unsigned;
  std::uint8_t bitLength = 0;
  std::uint8_t shift = 0;  // LittleWord: right shift; BigWord: left shift before the right one
  bool ignored = false;
  bool isMultiplexor = false;
  std::uint16_t startBit = 0;
  std::uint32_t byteOffset = 0;  // first byte of the word
  std::uint32_t endBit = 0;      // startBit + bitLength: the payload must hold as many bits
  std::uint64_t mask = 0;        // LittleWord: the field's bits after the shift
  double factor = 1.0;
  double offset = 0.0;
  double min = 0.0;
  double max = 0.0;
  std::uint32_t groupsBegin = 0;  // multiplex groups of this field: groups[begin, end)
  std::uint32_t groupsEnd = 0;
  std::uint32_t nameHash = 0;  // low 32 bits of the signal's name hash
  const DbSignal* signal = nullptr;
};

struct PlanGroup {
  double from = 0.0;  // range as the decoder compares it
  double to = 0.0;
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

// The groups chosen while decoding one frame, in the order met. Two decodings of one message
// that choose the same groups give the same signals in the same order.
struct PlanSelection {
  static constexpr std::uint32_t kMaxGroups = 6;
  std::uint32_t count = 0;  // may exceed kMaxGroups; then only the first kMaxGroups are kept
  std::uint32_t groups[kMaxGroups] = {};
  bool operator==(const PlanSelection& other) const;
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

// Decodes a frame's payload by the message's plan into out (room for message->maxValues values)
// and answers the number of values, recording the chosen groups in *selection. Answers -1 when
// some field met fails; then nothing is logged and the frame belongs to dbDecodeMessage.
std::int64_t planDecode(const DbPlan* plan, const MessagePlan* message, const void* payload,
                        std::size_t length, PlanValue* out, PlanSelection* selection);
