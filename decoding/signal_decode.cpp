#include "decoding/signal_decode.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "platform/log.h"

namespace {

// Up to eight bytes from byte `first` on, as a little-endian word; bytes beyond the payload count
// as zero.
std::uint64_t loadLittleEndianWord(const unsigned char* bytes, std::size_t length,
                                   std::size_t first) {
  std::uint64_t word = 0;
  if (first < length && length - first >= 8) {
    std::memcpy(&word, bytes + first, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  for (std::size_t i = 0; first + i < length && i < 8; ++i)
    word |= static_cast<std::uint64_t>(bytes[first + i]) << (8 * i);
  return word;
}

// The raw field; the caller has checked that it lies inside the payload and has a length above 0.
// A field longer than 64 bits keeps its 64 least significant bits.
std::uint64_t extractField(const unsigned char* bytes, std::size_t length, std::size_t start,
                           unsigned bitLength, bool littleEndian) {
  if (littleEndian) {
    if (bitLength <= 56) {
      const std::uint64_t word = loadLittleEndianWord(bytes, length, start / 8) >> (start % 8);
      return word & ((std::uint64_t{1} << bitLength) - 1);
    }
    // Bits above the 64th would shift out of the value: only the low 64 are read.
    const unsigned kept = bitLength < 64 ? bitLength : 64;
    std::uint64_t raw = 0;
    for (unsigned k = 0; k < kept; ++k) {
      const std::size_t bit = start + k;
      raw |= static_cast<std::uint64_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return raw;
  }
  // Big endian: MSB first; the last 64 bits shifted in are the least significant ones.
  const unsigned skipped = bitLength > 64 ? bitLength - 64 : 0;
  std::uint64_t raw = 0;
  for (unsigned k = skipped; k < bitLength; ++k) {
    const std::size_t bit = start + k;
    raw = (raw << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return raw;
}

// Values that decoding the list gives with one level of multiplexing: each signal plus its
// largest group. Deeper groups make the vector grow, which is rare.
std::size_t expectedValueCount(const SignalVector& signals) {
  std::size_t count = 0;
  for (const DbSignal& signal : signals) {
    std::size_t largest = 0;
    if (signal.groups) {
      for (const MuxGroup& group : *signal.groups) {
        if (group.signals && group.signals->size() > largest) largest = group.signals->size();
      }
    }
    count += 1 + largest;
  }
  return count;
}

}  // namespace

std::uint32_t dbcStartBit(std::uint32_t bit, SignalByteOrder byteOrder) {
  return byteOrder != SignalByteOrder::BigEndian ? bit : bit ^ 7u;
}

std::uint64_t signalExtractBits(const void* payload, std::size_t length, std::size_t start,
                                std::uint8_t bitLength, bool littleEndian) {
  if (bitLength == 0 || !payload) return 0;
  if (start > length * 8 || (start + bitLength + 7) / 8 > length) return 0;
  return extractField(static_cast<const unsigned char*>(payload), length, start, bitLength,
                      littleEndian);
}

bool signalDecodeValue(const void* payload, std::size_t length, const SignalDef* def,
                       double* value) {
  const unsigned bitLength = def->bitLength;
  if (bitLength == 0) {
    BC_LOG(kLogWarning, "Invalid signal bit length (zero)");
    return false;
  }
  if (static_cast<std::uint64_t>(def->startBit) + bitLength >
      static_cast<std::uint64_t>(length) * 8) {
    BC_LOG(kLogWarning, "Invalid signal bit length (exceeds payload)");
    return false;
  }
  if (def->valueType == SignalValueType::Float32 && bitLength != 32) {
    BC_LOG(kLogWarning, "Invalid signal bit length (float != 32)");
    return false;
  }
  if (def->valueType == SignalValueType::Double64 && bitLength != 64) {
    BC_LOG(kLogWarning, "Invalid signal bit length (double != 64)");
    return false;
  }

  const std::uint64_t raw =
      extractField(static_cast<const unsigned char*>(payload), length, def->startBit, bitLength,
                   def->byteOrder != SignalByteOrder::BigEndian);

  *value = signalPhysicalValue(raw, def->valueType, bitLength, def->factor, def->offset);
  return true;
}

bool dbDecodeSignals(DecodedVector* out, const DbSignal* signals, std::size_t count,
                     const void* payload, std::size_t length) {
  bool result = true;
  for (std::size_t i = 0; i < count; ++i) {
    const DbSignal& signal = signals[i];
    double value = 0.0;
    if (!signalDecodeValue(payload, length, &signal.def, &value)) {
      BC_LOG(kLogWarning, "Failed to decode signal: \"%s\"", signal.name.c_str());
      return false;
    }
    const bool isMultiplexor = signal.groups && !signal.groups->empty();
    DecodedSignal& decoded = out->emplace_back();
    decoded.name = signal.name;
    decoded.nameHash = static_cast<std::uint32_t>(signal.nameHash);
    decoded.ignored = signal.ignored;
    decoded.isMultiplexor = isMultiplexor;
    decoded.value = value;
    decoded.min = signal.def.min;
    decoded.max = signal.def.max;

    if (!isMultiplexor) continue;
    // A NaN value fails both comparisons and so selects no group.
    for (const MuxGroup& group : *signal.groups) {
      if (static_cast<double>(group.from) <= value && value <= static_cast<double>(group.to)) {
        const SignalVector* nested = group.signals.get();
        if (nested) result = dbDecodeSignals(out, nested->data(), nested->size(), payload, length);
        break;
      }
    }
  }
  return result;
}

DecodeResult* dbDecodeMessage(MessageDb* db, MessageKey key, const void* payload,
                              std::size_t length) {
  DbMessage* message = dbFindMessage(db, key);
  if (!message || message->ignored) return nullptr;

  std::unique_ptr<DecodeResult> result(new (std::nothrow) DecodeResult);
  if (!result) return nullptr;
  result->message = message;
  result->values.reset(new (std::nothrow) DecodedVector);
  if (!result->values) return nullptr;

  const SignalVector* signals = &message->signals;
  if (signals && !signals->empty()) {
    result->values->reserve(expectedValueCount(*signals));
    if (!dbDecodeSignals(result->values.get(), signals->data(), signals->size(), payload, length))
      BC_LOG(kLogWarning, "Failed to decode message: \"%s\"", message->name.c_str());
  }
  return result.release();
}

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

  const SignalVector* signals = &message->signals;
  if (signals && !signals->empty() &&
      !dbDecodeSignals(out->values.get(), signals->data(), signals->size(), payload, length))
    BC_LOG(kLogWarning, "Failed to decode message: \"%s\"", message->name.c_str());
  return true;
}
