#pragma once
// Signal decoding: turns a frame payload into the physical values of one message's signals,
// following multiplexing into the group that the multiplexor's value selects. The decoding itself
// is the compiled plan's (message_plan.h); these functions run it and log what fails.
//
// Bit numbering of a payload of n bytes:
// - little endian: payload bit i is bit (i mod 8) of byte i / 8; the field's least significant bit
//   is payload bit startBit.
// - big endian: MSB-first sequential bit j is bit (7 - j mod 8) of byte j / 8; the field runs from
//   its most significant bit at sequential index startBit on into the following bytes.

#include <cstddef>
#include <cstdint>

#include "decoding/message_db.h"
#include "decoding/message_plan.h"

// The program decodes through dbDecodeMessageInto. dbDecodeMessage, dbDecodeSignals,
// signalDecodeValue and signalExtractBits have no caller in it and are kept as library API.

// Decodes the message stored under key. Null for a null database, a key without message or an
// ignored message (nothing logged). Otherwise a result holding every value that could be decoded;
// a failed signal is logged at kLogWarning. Free it with dbDecodeResultFree.
DecodeResult* dbDecodeMessage(MessageDb* db, MessageKey key, const void* payload,
                              std::size_t length);
struct DecodeResultDeleter {
  void operator()(DecodeResult* result) const { dbDecodeResultFree(result); }
};
using DecodeResultPtr = std::unique_ptr<DecodeResult, DecodeResultDeleter>;

// dbDecodeMessage into a result the caller keeps for many frames: out->message is set and
// out->values (made when null) is refilled, its storage reused. False, with no values, where
// dbDecodeMessage answers null (also for a null out).
bool dbDecodeMessageInto(MessageDb* db, MessageKey key, const void* payload, std::size_t length,
                         DecodeResult* out);

// Decodes one signal list into out, descending into the selected multiplex group after each
// multiplexor. A failing signal ends its own list, which then answers false; a nested list's answer
// becomes the running answer of its parent list.
bool dbDecodeSignals(DecodedVector* out, const DbSignal* signals, std::size_t count,
                     const void* payload, std::size_t length);

// The physical value of one field, or false (logged at kLogWarning) for a bit length of 0, a field
// beyond the payload, or a float/double field of the wrong length.
bool signalDecodeValue(const void* payload, std::size_t length, const SignalDef* def,
                       double* value);

// Logs the failures of one decoding in the order met: for each failing field its reason ("Invalid
// signal bit length (...)") and "Failed to decode signal", then "Failed to decode message" when
// the message failed. All at kLogWarning.
void dbLogDecodeFailures(const PlanReport& report, const DbMessage& message);

// Stored start bit of a DBC start bit: unchanged for little endian (any non-zero byte order),
// XOR 7 for big endian.
std::uint32_t dbcStartBit(std::uint32_t bit, SignalByteOrder byteOrder);

// The raw field (its 64 least significant bits); 0 when bitLength is 0 or the payload is shorter
// than (start + bitLength + 7) / 8 bytes.
std::uint64_t signalExtractBits(const void* payload, std::size_t length, std::size_t start,
                                std::uint8_t bitLength, bool littleEndian);
