/*
 * Decodes signal lists and database messages by compiling each list anew into a per-thread plan,
 * decoding the payload through it and appending the values. The failures that a plan reports are
 * logged here: one reason and the signal name for each failing field, then the message name when
 * the message's own list failed. The single-field helpers compile one definition into a field and
 * read its raw bits directly, without a plan.
 */
#include "decoding/signal_decode.h"

#include <memory>
#include <new>

#include "platform/log.h"

namespace {

// Each reason logs one warning; None logs nothing.
void logReason(FieldFailure reason) {
  switch (reason) {
    case FieldFailure::ZeroLength:
      BC_LOG(kLogWarning, "Invalid signal bit length (zero)");
      break;
    case FieldFailure::BeyondPayload:
      BC_LOG(kLogWarning, "Invalid signal bit length (exceeds payload)");
      break;
    case FieldFailure::FloatLength:
      BC_LOG(kLogWarning, "Invalid signal bit length (float != 32)");
      break;
    case FieldFailure::DoubleLength:
      BC_LOG(kLogWarning, "Invalid signal bit length (double != 64)");
      break;
    case FieldFailure::None:
      break;
  }
}

void logFieldFailures(const PlanReport& report) {
  for (const PlanFailure& failure : report.failures) {
    logReason(failure.reason);
    BC_LOG(kLogWarning, "Failed to decode signal: \"%s\"",
           logEscape(failure.field->signal->name).c_str());
  }
}

// The plan of the list being decoded and what its decoding gives, kept between calls so that
// their storage is reused.
struct Scratch {
  DbPlan plan;
  std::vector<PlanValue> values;
  PlanReport report;
};

// One scratch per thread, so decodings on different threads share no storage; it lives as long as
// its thread.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Decodes a signal list through a plan of its own and appends the values to out; the failures
// are left in the scratch's report, unlogged.
void decodeList(Scratch& s, DecodedVector* out, const DbSignal* signals, std::size_t count,
                const void* payload, std::size_t length) {
  // The previous list's plan is dropped on every call, even when the same message is decoded
  // again.
  const MessagePlan* list = planCompileList(&s.plan, signals, count);
  // Only grows, giving planDecode the room of maxValues values that it requires.
  if (s.values.size() < list->maxValues) s.values.resize(list->maxValues);
  PlanSelection selection;
  const std::uint32_t decoded =
      planDecode(&s.plan, list, payload, length, s.values.data(), &selection, &s.report);
  out->reserve(out->size() + decoded);
  planAppendDecoded(&s.plan, s.values.data(), decoded, out);
}

}  // namespace

// A big-endian bit index is mirrored within its byte: bit 0 becomes 7 and bit 12 (1100) becomes 11
// (1011); any other order keeps the index.
std::uint32_t dbcStartBit(std::uint32_t bit, SignalByteOrder byteOrder) {
  return byteOrder != SignalByteOrder::BigEndian ? bit : bit ^ 7u;
}

std::uint64_t signalExtractBits(const void* payload, std::size_t length, std::size_t start,
                                std::uint8_t bitLength, bool littleEndian) {
  // The answer 0 for a refused call looks the same as a field whose bits are all zero.
  if (bitLength == 0 || !payload) return 0;
  // The field must end inside the payload: with length 8, start 60 and bitLength 8, (60 + 8 + 7) /
  // 8 = 9 bytes are needed and 0 is returned.
  if (start > length * 8 || (start + bitLength + 7) / 8 > length) return 0;
  // From the field's first byte on, so that any start fits the field's start bit.
  SignalDef def;
  def.byteOrder = littleEndian ? SignalByteOrder::LittleEndian : SignalByteOrder::BigEndian;
  def.valueType = SignalValueType::Unsigned;
  // The field is compiled relative to its first byte: for start 19, reading begins at byte 2 with
  // start bit 3.
  def.startBit = static_cast<std::uint16_t>(start % 8);
  def.bitLength = bitLength;
  const std::size_t first = start / 8;
  return planFieldRaw(planCompileField(def), static_cast<const unsigned char*>(payload) + first,
                      length - first);
}

// On a failure the reason is logged and *value is left untouched.
bool signalDecodeValue(const void* payload, std::size_t length, const SignalDef* def,
                       double* value) {
  const PlanField field = planCompileField(*def);
  const FieldFailure failure = planFieldFailure(field, static_cast<std::uint64_t>(length) * 8);
  if (failure != FieldFailure::None) {
    logReason(failure);
    return false;
  }
  const std::uint64_t raw = planFieldRaw(field, static_cast<const unsigned char*>(payload), length);
  *value = planPhysicalValue(raw, field.valueType, field.bitLength, field.factor, field.offset);
  return true;
}

// Field failures are logged before the message failure, in the order the report met them.
void dbLogDecodeFailures(const PlanReport& report, const DbMessage& message) {
  logFieldFailures(report);
  if (report.failed) {
    BC_LOG(kLogWarning, "Failed to decode message: \"%s\"", logEscape(message.name).c_str());
  }
}

// The values decoded before a failing field are appended even when the answer is false.
bool dbDecodeSignals(DecodedVector* out, const DbSignal* signals, std::size_t count,
                     const void* payload, std::size_t length) {
  Scratch& s = scratch();
  decodeList(s, out, signals, count, payload, length);
  logFieldFailures(s.report);
  return !s.report.failed;
}

// The caller owns the released result; any early return frees it through the unique_ptr and
// answers null, as do an unknown or ignored message.
DecodeResult* dbDecodeMessage(MessageDb* db, MessageKey key, const void* payload,
                              std::size_t length) {
  DbMessage* message = dbFindMessage(db, key);
  if (!message || message->ignored) return nullptr;

  std::unique_ptr<DecodeResult> result(new (std::nothrow) DecodeResult);
  if (!result) return nullptr;
  result->message = message;
  result->values.reset(new (std::nothrow) DecodedVector);
  if (!result->values) return nullptr;

  Scratch& s = scratch();
  decodeList(s, result->values.get(), message->signals.data(), message->signals.size(), payload,
             length);
  dbLogDecodeFailures(s.report, *message);
  return result.release();
}

// Reuses or allocates out's vector; out->message stays null on every false answer, and decoding
// failures are only logged, so the answer is still true.
bool dbDecodeMessageInto(MessageDb* db, MessageKey key, const void* payload, std::size_t length,
                         DecodeResult* out) {
  if (!out) return false;
  out->message = nullptr;
  if (out->values) {
    out->values->clear();
  } else {
    out->values.reset(new (std::nothrow) DecodedVector);
    if (!out->values) return false;
  }
  DbMessage* message = dbFindMessage(db, key);
  if (!message || message->ignored) return false;
  out->message = message;

  Scratch& s = scratch();
  decodeList(s, out->values.get(), message->signals.data(), message->signals.size(), payload,
             length);
  dbLogDecodeFailures(s.report, *message);
  return true;
}
