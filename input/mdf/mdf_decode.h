/*
 * Decoding runs in three stages. extract pulls a field's bits out of a record and rawValueOf turns
 * them into a Raw of the channel's kind, checking the invalidation bits. engValueOf then applies
 * the channel's conversion, and fromDouble or fromRaw casts the result to the asked type. Texts
 * and byte arrays go through decodeText and bytesOfRecord instead. plainLayout and wordRead decide
 * whether a loop may call plainValue, with its choices fixed as template arguments and its mask
 * computed once by plainMask. Records are found by sample index through recordOf.
 */
#pragma once
// The value of a channel in one record: field extraction, conversions to the asked type, texts
// and byte arrays, and the fast forms of plain numeric fields. Shared by the channel observers
// (mdf_observer.cpp) and the channel reader of the record streams (mdf_stream.cpp).

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

using Kind = ObserverData::Kind;

// Gathers up to nine bytes: little-endian takes the first byte as lowest, big-endian the first as
// highest. A ninth byte (the last for little-endian, the first for big-endian) goes to top and
// fills the bits above low after the shift, e.g. little-endian, 9 bytes, bitOffset 4: v = low >> 4
// | top << 60.
inline std::uint64_t extract(const std::uint8_t* rec, std::uint32_t byteOffset,
                             std::uint32_t byteCount, std::uint8_t bitOffset,
                             std::uint32_t bitCount, bool bigEndian) {
  const std::uint8_t* p = rec + byteOffset;
  std::uint64_t low = 0;
  std::uint64_t top = 0;  // ninth byte when the field spans nine bytes
  if (!bigEndian) {
    std::uint32_t n = std::min<std::uint32_t>(byteCount, 8);
    for (std::uint32_t i = 0; i < n; ++i) low |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if (byteCount > 8) top = p[8];
  } else {
    std::uint32_t first = byteCount > 8 ? 1 : 0;
    if (first) top = p[0];
    for (std::uint32_t i = first; i < byteCount; ++i) low = (low << 8) | p[i];
  }
  // A zero offset takes low as it is, because top << 64 would be undefined.
  std::uint64_t v = bitOffset ? (low >> bitOffset) | (top << (64 - bitOffset)) : low;
  // A 64-bit count needs no mask (and the shift by 64 would be undefined); bitCount 12 keeps
  // 0xFFF.
  if (bitCount < 64) v &= (std::uint64_t{1} << bitCount) - 1;
  return v;
}

// IEEE half precision: 5-bit exponent, 10-bit mantissa. Exponent 0 is subnormal (mant * 2^-24);
// otherwise, e.g. 0x3C00: exp 15, mant 0, gives 1024 * 2^-10 = 1.0.
inline double halfToDouble(std::uint16_t h) {
  int exp = (h >> 10) & 0x1F;
  int mant = h & 0x3FF;
  double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exp == 0) return sign * std::ldexp(mant, -24);
  if (exp == 31)
    return mant ? std::numeric_limits<double>::quiet_NaN()
                : sign * std::numeric_limits<double>::infinity();
  return sign * std::ldexp(mant + 1024, exp - 25);
}

// Only the field matching kind carries the value; any kind other than Signed and Float is read
// from u.
struct Raw {
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double asDouble() const {
    switch (kind) {
      case Kind::Signed:
        return static_cast<double>(i);
      case Kind::Float:
        return f;
      default:
        return static_cast<double>(u);
    }
  }
};

// Integer targets saturate rather than overflow: NaN gives 0, values of 2^64 and above give the
// uint64 maximum, and [2^63, 2^64) goes through uint64 so the int64 cast stays in range.
// Everything else truncates toward zero (3.9 to 3, -3.9 to -3).
template <typename V>
V fromDouble(double d) {
  if constexpr (std::is_same_v<V, bool>) {
    return d != 0.0;
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(d);
  } else {
    if (std::isnan(d)) return V{};
    if (d >= 18446744073709551616.0)
      return static_cast<V>(std::numeric_limits<std::uint64_t>::max());
    if (d >= 9223372036854775808.0) return static_cast<V>(static_cast<std::uint64_t>(d));
    if (d <= -9223372036854775808.0)
      return static_cast<V>(std::numeric_limits<std::int64_t>::min());
    return static_cast<V>(static_cast<std::int64_t>(d));
  }
}

// bool tests the field of the kind against zero; integer fields are cast directly, while a float
// goes through fromDouble for its saturation and NaN handling.
template <typename V>
V fromRaw(const Raw& r) {
  if constexpr (std::is_same_v<V, bool>) {
    return r.kind == Kind::Float ? r.f != 0.0 : (r.kind == Kind::Signed ? r.i != 0 : r.u != 0);
  } else {
    switch (r.kind) {
      case Kind::Signed:
        return static_cast<V>(r.i);
      case Kind::Float:
        return fromDouble<V>(r.f);
      default:
        return static_cast<V>(r.u);
    }
  }
}

// Null when there is no store or the sample lies beyond the stored records or the channel's sample
// count. Otherwise sample 3 with recordSize 16 starts at byte 48.
inline const std::uint8_t* recordOf(const ObserverData& d, std::uint64_t sample) {
  if (!d.records || sample >= d.records->count || sample >= d.nofSamples) return nullptr;
  return d.records->bytes.data() + sample * d.recordSize;
}

// Any set bit among the (byte, mask) pairs marks the sample invalid.
inline bool sampleValid(const ObserverData& d, const std::uint8_t* rec) {
  if (d.allInvalid || !d.usable) return false;
  for (const auto& [byte, mask] : d.invalBits) {
    if (rec[byte] & mask) return false;
  }
  return true;
}

// Numeric raw value of sample `sample` whose record is rec (null: the record is missing); false
// when the channel is not numeric or the sample is missing or invalid.
inline bool rawValueOf(const ObserverData& d, const std::uint8_t* rec, std::uint64_t sample,
                       Raw& r) {
  r.kind = d.kind;
  // A virtual channel's value is the sample index itself; a record is needed only when
  // invalidation bits must be checked.
  if (d.kind == Kind::Virtual) {
    r.kind = Kind::Unsigned;
    r.u = sample;
    if (sample >= d.nofSamples || !d.usable || d.allInvalid) return false;
    if (!d.invalBits.empty()) return rec && sampleValid(d, rec);
    return true;
  }
  if (d.kind != Kind::Unsigned && d.kind != Kind::Signed && d.kind != Kind::Float) return false;
  if (!rec || !d.usable) return false;
  std::uint64_t v = extract(rec, d.byteOffset, d.byteCount, d.bitOffset, d.bitCount, d.bigEndian);
  if (d.kind == Kind::Unsigned) {
    r.u = v;
  } else if (d.kind == Kind::Signed) {
    // Sign extension: bitCount 12 and v = 0x800 sets all bits from 12 up, giving -2048.
    if (d.bitCount < 64 && (v >> (d.bitCount - 1)) & 1) v |= ~std::uint64_t{0} << d.bitCount;
    r.i = static_cast<std::int64_t>(v);
  } else if (d.bitCount == 64) {
    // The float width is chosen by bit count: 64 as double, 32 as float, any other as half.
    std::memcpy(&r.f, &v, sizeof r.f);
  } else if (d.bitCount == 32) {
    std::uint32_t b32 = static_cast<std::uint32_t>(v);
    float f;
    std::memcpy(&f, &b32, sizeof f);
    r.f = f;
  } else {
    r.f = halfToDouble(static_cast<std::uint16_t>(v));
  }
  // r is filled even for an invalid sample; the result only reports validity.
  return sampleValid(d, rec);
}

inline bool rawValue(const ObserverData& d, std::uint64_t sample, Raw& r) {
  return rawValueOf(d, recordOf(d, sample), sample, r);
}

template <typename V>
inline bool engValueOf(const ObserverData& d, const std::uint8_t* rec, std::uint64_t sample,
                       V& value) {
  Raw r;
  bool valid = rawValueOf(d, rec, sample, r);
  // No conversion, or type 0, takes the raw value as it is. Otherwise toNumber gets the raw value
  // as a double and whether it was a float. A failed conversion yields V{} and false whatever the
  // validity.
  if (!d.cc || d.cc->type == 0) {
    value = fromRaw<V>(r);
    return valid;
  }
  double y = 0.0;
  if (!d.cc->toNumber(r.asDouble(), r.kind == Kind::Float, y)) {
    value = V{};
    return false;
  }
  value = fromDouble<V>(y);
  return valid;
}

template <typename V>
inline bool engValue(const ObserverData& d, std::uint64_t sample, V& value) {
  return engValueOf(d, recordOf(d, sample), sample, value);
}

inline std::string formatDouble(double v) {
  char buf[64];
  // to_chars writes the shortest form that reads back to the same double; 64 bytes hold any
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

inline std::string formatRaw(const Raw& r) {
  switch (r.kind) {
    case Kind::Signed:
      return std::to_string(r.i);
    case Kind::Float:
      return formatDouble(r.f);
    default:
      return std::to_string(r.u);
  }
}

// Encodes one to four bytes by range, e.g. 0xE9 gives C3 A9.
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::string decodeText(std::uint8_t dataType, const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Types 8 and 9 are read as 16-bit units (9 big-endian) up to the first zero unit; an odd last
  // byte is ignored. A high surrogate followed by a low one is combined, e.g. D83D DE00 gives
  // 0x1F600; an unpaired unit is encoded as it stands.
  if (dataType == 8 || dataType == 9) {
    bool be = dataType == 9;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      std::uint32_t u = be ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
      if (u == 0) break;
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
        std::uint32_t u2 = be ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 3] << 8 | p[i + 2]);
        if (u2 >= 0xDC00 && u2 < 0xE000) {
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
          i += 2;
          continue;
        }
      }
      appendUtf8(out, u);
    }
    return out;
  }
  // Other types end at the first zero byte. Type 6 maps each byte to the code point of its value,
  // and any other type copies the bytes unchanged.
  std::size_t len = static_cast<std::size_t>(std::find(p, p + n, std::uint8_t{0}) - p);
  if (dataType == 6) {
    for (std::size_t i = 0; i < len; ++i) appendUtf8(out, p[i]);
    return out;
  }
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Bytes of the value in record rec (null: missing). A variable-length value is looked up in the
// value stream `values` (the VLSD group's or the signal data's bytes).
inline bool bytesOfRecord(const ObserverData& d, const std::uint8_t* rec, const SampleStore* values,
                          const std::uint8_t*& data, std::size_t& size) {
  // Cleared first so every false return without data leaves null and 0.
  data = nullptr;
  size = 0;
  if (!rec || !d.usable || d.kind == Kind::Virtual) return false;
  bool valid = sampleValid(d, rec);
  switch (d.cn->type) {
    case 1: {  // VLSD: an offset into the value stream
      // The offset is always read little-endian, whatever the channel's byte order. At that offset
      // the value stream holds a 4-byte length read by le32, then the bytes. The checks run in
      // this order so that no subtraction wraps: e.g. 10 stored bytes, off 4, len 2 gives data at
      // 8, size 2.
      std::uint64_t off = extract(rec, d.byteOffset, d.byteCount, d.bitOffset, d.bitCount, false);
      const SampleStore* s = values;
      if (!s || off > s->bytes.size() || s->bytes.size() - off < 4) return false;
      std::uint32_t len = le32(s->bytes.data() + off);
      if (s->bytes.size() - off - 4 < len) return false;
      data = s->bytes.data() + off + 4;
      size = len;
      return valid;
    }
    case 5: {  // MLSD: the first N bytes of the reserved field
      data = rec + d.byteOffset;
      size = d.byteCount;
      // The size channel's value gives the length, clamped to the reserved field, so a larger
      // count never reads past it.
      if (d.sizeCn) {
        std::uint64_t n = extract(rec, d.sizeByteOffset, d.sizeByteCount, d.sizeBitOffset,
                                  d.sizeBitCount, d.sizeBigEndian);
        size = static_cast<std::size_t>(std::min<std::uint64_t>(n, d.byteCount));
      }
      return valid;
    }
    default:
      // data and size are set even when the sample is invalid; valid is returned separately.
      data = rec + d.byteOffset;
      size = d.byteCount;
      return valid;
  }
}

inline bool bytesOf(const ObserverData& d, std::uint64_t sample, const std::uint8_t*& data,
                    std::size_t& size) {
  return bytesOfRecord(d, recordOf(d, sample), d.values.get(), data, size);
}

// Whether the fast loop applies (else the per-sample path handles every case).
inline bool plainLayout(const ObserverData& d) {
  if (!d.usable || d.allInvalid) return false;
  if (d.kind != Kind::Unsigned && d.kind != Kind::Signed && d.kind != Kind::Float) return false;
  if (d.cn->type != 0 && d.cn->type != 2) return false;
  // A conversion must be absent, type 0, or type 1 with at least two values; any other sends the
  // channel to the per-sample path.
  if (d.cc && !(d.cc->type == 0 || (d.cc->type == 1 && d.cc->values.size() >= 2))) return false;
  return true;
}

inline bool plainNumeric(const ObserverData& d) {
  // The fast loop also needs stored records.
  return d.records && plainLayout(d);
}

inline bool wordRead(const ObserverData& d) {
  // The 8-byte load must stay inside the record: recordSize 10 with byteOffset 3 needs 11 bytes
  // and so fails. The load is used only on little-endian hosts, for little-endian fields of at
  // most 8 bytes.
  return std::endian::native == std::endian::little && !d.bigEndian && d.byteCount <= 8 &&
         static_cast<std::uint64_t>(d.byteOffset) + 8 <= d.recordSize;
}

// Value of a plain numeric field (no conversion or a linear one) of one record: the decoding
// choices are template arguments, so a loop over records makes them once.
template <typename V, Kind kKind, bool kLinear, bool kWord>
inline V plainValue(const ObserverData& d, const std::uint8_t* rec, std::uint64_t mask,
                    double offset, double factor) {
  std::uint64_t v;
  if constexpr (kWord) {
    // memcpy loads the possibly unaligned word; mask comes from plainMask, computed once for the
    // loop.
    std::memcpy(&v, rec + d.byteOffset, 8);
    v = (v >> d.bitOffset) & mask;
  } else {
    v = extract(rec, d.byteOffset, d.byteCount, d.bitOffset, d.bitCount, d.bigEndian);
  }
  double x = 0.0;
  V value{};
  if constexpr (kKind == Kind::Unsigned) {
    if constexpr (kLinear)
      x = static_cast<double>(v);
    else
      value = static_cast<V>(v);
  } else if constexpr (kKind == Kind::Signed) {
    if (d.bitCount < 64 && (v >> (d.bitCount - 1)) & 1) v |= ~std::uint64_t{0} << d.bitCount;
    if constexpr (kLinear)
      x = static_cast<double>(static_cast<std::int64_t>(v));
    else
      value = static_cast<V>(static_cast<std::int64_t>(v));
  } else {
    if (d.bitCount == 64) {
      std::memcpy(&x, &v, sizeof x);
    } else if (d.bitCount == 32) {
      std::uint32_t b32 = static_cast<std::uint32_t>(v);
      float f;
      std::memcpy(&f, &b32, sizeof f);
      x = f;
    } else {
      x = halfToDouble(static_cast<std::uint16_t>(v));
    }
    if constexpr (!kLinear) value = fromDouble<V>(x);
  }
  // The linear form applies offset + factor * x on the double, then saturates through fromDouble.
  if constexpr (kLinear) value = fromDouble<V>(offset + factor * x);
  return value;
}

inline std::uint64_t plainMask(const ObserverData& d) {
  // A 64-bit field takes the full mask, since shifting by 64 is undefined; bitCount 16 gives
  // 0xFFFF.
  return d.bitCount < 64 ? (std::uint64_t{1} << d.bitCount) - 1 : ~std::uint64_t{0};
}

}  // namespace mdf::detail
