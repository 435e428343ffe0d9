// Channel observers: decoding of channel values from the stored records.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "input/mdf/mdf_internal.h"
#include "input/mdf/mdf_stream_internal.h"

namespace mdf {

using namespace detail;

// ---- field extraction --------------------------------------------------------------------------

namespace {

using Kind = ObserverData::Kind;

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
  std::uint64_t v = bitOffset ? (low >> bitOffset) | (top << (64 - bitOffset)) : low;
  if (bitCount < 64) v &= (std::uint64_t{1} << bitCount) - 1;
  return v;
}

double halfToDouble(std::uint16_t h) {
  int exp = (h >> 10) & 0x1F;
  int mant = h & 0x3FF;
  double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (exp == 0) return sign * std::ldexp(mant, -24);
  if (exp == 31)
    return mant ? std::numeric_limits<double>::quiet_NaN()
                : sign * std::numeric_limits<double>::infinity();
  return sign * std::ldexp(mant + 1024, exp - 25);
}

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

inline const std::uint8_t* recordOf(const ObserverData& d, std::uint64_t sample) {
  if (!d.records || sample >= d.records->count || sample >= d.nofSamples) return nullptr;
  return d.records->bytes.data() + sample * d.recordSize;
}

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
    if (d.bitCount < 64 && (v >> (d.bitCount - 1)) & 1) v |= ~std::uint64_t{0} << d.bitCount;
    r.i = static_cast<std::int64_t>(v);
  } else if (d.bitCount == 64) {
    std::memcpy(&r.f, &v, sizeof r.f);
  } else if (d.bitCount == 32) {
    std::uint32_t b32 = static_cast<std::uint32_t>(v);
    float f;
    std::memcpy(&f, &b32, sizeof f);
    r.f = f;
  } else {
    r.f = halfToDouble(static_cast<std::uint16_t>(v));
  }
  return sampleValid(d, rec);
}

inline bool rawValue(const ObserverData& d, std::uint64_t sample, Raw& r) {
  return rawValueOf(d, recordOf(d, sample), sample, r);
}

template <typename V>
bool engValueOf(const ObserverData& d, const std::uint8_t* rec, std::uint64_t sample, V& value) {
  Raw r;
  bool valid = rawValueOf(d, rec, sample, r);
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
bool engValue(const ObserverData& d, std::uint64_t sample, V& value) {
  return engValueOf(d, recordOf(d, sample), sample, value);
}

std::string formatDouble(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string formatRaw(const Raw& r) {
  switch (r.kind) {
    case Kind::Signed:
      return std::to_string(r.i);
    case Kind::Float:
      return formatDouble(r.f);
    default:
      return std::to_string(r.u);
  }
}

void appendUtf8(std::string& out, std::uint32_t cp) {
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

std::string decodeText(std::uint8_t dataType, const std::uint8_t* p, std::size_t n) {
  std::string out;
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
  std::size_t len = static_cast<std::size_t>(std::find(p, p + n, std::uint8_t{0}) - p);
  if (dataType == 6) {
    for (std::size_t i = 0; i < len; ++i) appendUtf8(out, p[i]);
    return out;
  }
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Bytes of the value in record rec (null: missing). A variable-length value is looked up in the
// value stream `values` (the VLSD group's or the signal data's bytes).
bool bytesOfRecord(const ObserverData& d, const std::uint8_t* rec, const SampleStore* values,
                   const std::uint8_t*& data, std::size_t& size) {
  data = nullptr;
  size = 0;
  if (!rec || !d.usable || d.kind == Kind::Virtual) return false;
  bool valid = sampleValid(d, rec);
  switch (d.cn->type) {
    case 1: {  // VLSD: an offset into the value stream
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
      if (d.sizeCn) {
        std::uint64_t n = extract(rec, d.sizeByteOffset, d.sizeByteCount, d.sizeBitOffset,
                                  d.sizeBitCount, d.sizeBigEndian);
        size = static_cast<std::size_t>(std::min<std::uint64_t>(n, d.byteCount));
      }
      return valid;
    }
    default:
      data = rec + d.byteOffset;
      size = d.byteCount;
      return valid;
  }
}

bool bytesOf(const ObserverData& d, std::uint64_t sample, const std::uint8_t*& data,
             std::size_t& size) {
  return bytesOfRecord(d, recordOf(d, sample), d.values.get(), data, size);
}

}  // namespace

// ---- observer ----------------------------------------------------------------------------------

IChannelObserver::IChannelObserver(std::shared_ptr<detail::ObserverData> data)
    : data_(std::move(data)) {}
IChannelObserver::~IChannelObserver() = default;

std::string IChannelObserver::Name() const {
  return data_->cn->name;
}
std::string IChannelObserver::Unit() const {
  return data_->cn->Unit();
}
const IChannel& IChannelObserver::Channel() const {
  return *data_->cn;
}
const IChannelGroup& IChannelObserver::ChannelGroup() const {
  return *data_->cg;
}
std::uint64_t IChannelObserver::NofSamples() const {
  return data_->nofSamples;
}
bool IChannelObserver::IsMaster() const {
  return data_->cn->type == 2 || data_->cn->type == 3;
}

bool IChannelObserver::GetBytes(std::uint64_t sample, const std::uint8_t*& data,
                                std::size_t& size) const {
  return bytesOf(*data_, sample, data, size);
}

template <typename V>
bool IChannelObserver::GetChannelValue(std::uint64_t sample, V& value, std::uint64_t) const {
  const ObserverData& d = *data_;
  if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    const std::uint8_t* p;
    std::size_t n;
    bool ok = bytesOf(d, sample, p, n);
    value.assign(p, p + n);
    return ok;
  } else if constexpr (std::is_same_v<V, std::string>) {
    value.clear();
    if (d.kind == Kind::Text || d.kind == Kind::Bytes) {
      const std::uint8_t* p;
      std::size_t n;
      bool ok = bytesOf(d, sample, p, n);
      if (d.kind == Kind::Text) {
        value = decodeText(d.cn->dataType, p, n);
      } else {
        static const char hex[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < n; ++i) {
          if (i) value += ' ';
          value += hex[p[i] >> 4];
          value += hex[p[i] & 15];
        }
      }
      return ok;
    }
    Raw r;
    bool ok = rawValue(d, sample, r);
    value = formatRaw(r);
    return ok;
  } else {
    static_assert(std::is_arithmetic_v<V>, "unsupported value type");
    Raw r;
    bool ok = rawValue(d, sample, r);
    value = fromRaw<V>(r);
    return ok;
  }
}

template <typename V>
bool IChannelObserver::GetEngValue(std::uint64_t sample, V& value,
                                   std::uint64_t array_index) const {
  const ObserverData& d = *data_;
  if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    return GetChannelValue(sample, value, array_index);
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (d.kind == Kind::Text || d.kind == Kind::Bytes || !d.cc || d.cc->type == 0)
      return GetChannelValue(sample, value, array_index);
    Raw r;
    bool ok = rawValue(d, sample, r);
    if (d.cc->toText(r.asDouble(), r.kind == Kind::Float, value)) return ok;
    double y;
    if (!d.cc->toNumber(r.asDouble(), r.kind == Kind::Float, y)) {
      value.clear();
      return false;
    }
    value = formatDouble(y);
    return ok;
  } else {
    static_assert(std::is_arithmetic_v<V>, "unsupported value type");
    return engValue(d, sample, value);
  }
}

template <typename V>
std::vector<bool> IChannelObserver::GetChannelSamples(std::vector<V>& values) const {
  std::uint64_t n = data_->nofSamples;
  values.assign(static_cast<std::size_t>(n), V{});
  std::vector<bool> valid(static_cast<std::size_t>(n), false);
  for (std::uint64_t i = 0; i < n; ++i) {
    V v{};
    valid[i] = GetChannelValue(i, v);
    values[i] = std::move(v);
  }
  return valid;
}

namespace {

// Whether the fast loop applies (else the per-sample path handles every case).
bool plainLayout(const ObserverData& d) {
  if (!d.usable || d.allInvalid) return false;
  if (d.kind != Kind::Unsigned && d.kind != Kind::Signed && d.kind != Kind::Float) return false;
  if (d.cn->type != 0 && d.cn->type != 2) return false;
  if (d.cc && !(d.cc->type == 0 || (d.cc->type == 1 && d.cc->values.size() >= 2))) return false;
  return true;
}

bool plainNumeric(const ObserverData& d) {
  return d.records && plainLayout(d);
}

bool wordRead(const ObserverData& d) {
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
  if constexpr (kLinear) value = fromDouble<V>(offset + factor * x);
  return value;
}

inline std::uint64_t plainMask(const ObserverData& d) {
  return d.bitCount < 64 ? (std::uint64_t{1} << d.bitCount) - 1 : ~std::uint64_t{0};
}

// One loop over the stored records first .. end - 1 for plain numeric fields. Sample i goes to
// out[i - first] (out: a pointer or an iterator), its validity to (*valid)[i] when valid is given.
template <typename V, Kind kKind, bool kLinear, bool kWord, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  const std::uint8_t* base = d.records->bytes.data();
  const std::uint64_t stride = d.recordSize;
  const std::uint64_t mask = plainMask(d);
  const double offset = kLinear ? d.cc->values[0] : 0.0;
  const double factor = kLinear ? d.cc->values[1] : 1.0;
  const bool checkBits = valid != nullptr && !d.invalBits.empty();
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint8_t* rec = base + i * stride;
    out[i - first] = plainValue<V, kKind, kLinear, kWord>(d, rec, mask, offset, factor);
    if (checkBits) (*valid)[i] = sampleValid(d, rec);
  }
  if (valid != nullptr && !checkBits)
    std::fill(valid->begin() + static_cast<std::ptrdiff_t>(first),
              valid->begin() + static_cast<std::ptrdiff_t>(end), true);
}

template <typename V, Kind kKind, bool kLinear, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  if (wordRead(d)) {
    fillNumbers<V, kKind, kLinear, true>(d, out, valid, first, end);
  } else {
    fillNumbers<V, kKind, kLinear, false>(d, out, valid, first, end);
  }
}

template <typename V, Kind kKind, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  if (d.cc && d.cc->type == 1) {
    fillNumbers<V, kKind, true>(d, out, valid, first, end);
  } else {
    fillNumbers<V, kKind, false>(d, out, valid, first, end);
  }
}

template <typename V, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  if (d.kind == Kind::Unsigned) {
    fillNumbers<V, Kind::Unsigned>(d, out, valid, first, end);
  } else if (d.kind == Kind::Signed) {
    fillNumbers<V, Kind::Signed>(d, out, valid, first, end);
  } else {
    fillNumbers<V, Kind::Float>(d, out, valid, first, end);
  }
}

}  // namespace

template <typename V>
std::vector<bool> IChannelObserver::GetEngSamples(std::vector<V>& values) const {
  const ObserverData& d = *data_;
  std::uint64_t n = d.nofSamples;
  values.assign(static_cast<std::size_t>(n), V{});
  std::vector<bool> valid(static_cast<std::size_t>(n), false);
  if constexpr (std::is_arithmetic_v<V>) {
    if (plainNumeric(d)) {
      fillNumbers<V>(d, values.begin(), &valid, 0, std::min<std::uint64_t>(n, d.records->count));
      return valid;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      V v{};
      valid[i] = engValue(d, i, v);
      values[i] = v;
    }
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      V v{};
      valid[i] = GetEngValue(i, v);
      values[i] = std::move(v);
    }
  }
  return valid;
}

template <typename V>
void IChannelObserver::GetEngSamples(std::uint64_t first, std::uint64_t count, V* values) const {
  const ObserverData& d = *data_;
  if (first >= d.nofSamples) return;
  const std::uint64_t end = first + std::min(count, d.nofSamples - first);
  if (plainNumeric(d)) {
    const std::uint64_t stored = std::clamp(d.records->count, first, end);
    fillNumbers<V>(d, values, nullptr, first, stored);
    std::fill(values + (stored - first), values + (end - first), V{});
    return;
  }
  for (std::uint64_t i = first; i < end; ++i) {
    V v{};
    engValue(d, i, v);
    values[i - first] = v;
  }
}

#define MDF_OBSERVER_TYPE(V)                                                                  \
  template bool IChannelObserver::GetChannelValue<V>(std::uint64_t, V&, std::uint64_t) const; \
  template bool IChannelObserver::GetEngValue<V>(std::uint64_t, V&, std::uint64_t) const;     \
  template std::vector<bool> IChannelObserver::GetChannelSamples<V>(std::vector<V>&) const;   \
  template std::vector<bool> IChannelObserver::GetEngSamples<V>(std::vector<V>&) const;

MDF_OBSERVER_TYPE(bool)
MDF_OBSERVER_TYPE(char)
MDF_OBSERVER_TYPE(signed char)
MDF_OBSERVER_TYPE(unsigned char)
MDF_OBSERVER_TYPE(short)
MDF_OBSERVER_TYPE(unsigned short)
MDF_OBSERVER_TYPE(int)
MDF_OBSERVER_TYPE(unsigned int)
MDF_OBSERVER_TYPE(long)
MDF_OBSERVER_TYPE(unsigned long)
MDF_OBSERVER_TYPE(long long)
MDF_OBSERVER_TYPE(unsigned long long)
MDF_OBSERVER_TYPE(float)
MDF_OBSERVER_TYPE(double)
MDF_OBSERVER_TYPE(std::string)
MDF_OBSERVER_TYPE(std::vector<std::uint8_t>)

#undef MDF_OBSERVER_TYPE

#define MDF_OBSERVER_RANGE(V) \
  template void IChannelObserver::GetEngSamples<V>(std::uint64_t, std::uint64_t, V*) const;

MDF_OBSERVER_RANGE(bool)
MDF_OBSERVER_RANGE(char)
MDF_OBSERVER_RANGE(signed char)
MDF_OBSERVER_RANGE(unsigned char)
MDF_OBSERVER_RANGE(short)
MDF_OBSERVER_RANGE(unsigned short)
MDF_OBSERVER_RANGE(int)
MDF_OBSERVER_RANGE(unsigned int)
MDF_OBSERVER_RANGE(long)
MDF_OBSERVER_RANGE(unsigned long)
MDF_OBSERVER_RANGE(long long)
MDF_OBSERVER_RANGE(unsigned long long)
MDF_OBSERVER_RANGE(float)
MDF_OBSERVER_RANGE(double)

#undef MDF_OBSERVER_RANGE

// ---- creation ----------------------------------------------------------------------------------

namespace detail {

namespace {

// Marks the values of a channel unusable, with a warning unless quiet.
struct Refusal {
  ObserverData& d;
  const ChannelImpl& cn;
  bool quiet;
  void operator()(const std::string& why) const {
    d.usable = false;
    if (!quiet) warn("channel " + cn.name + ": " + why + "; its values are reported invalid");
  }
};

// The kind of value stored by a data type; false (and bytes) for a data type not supported.
bool kindOf(std::uint8_t dataType, Kind& kind) {
  switch (dataType) {
    case 0:
    case 1:
      kind = Kind::Unsigned;
      return true;
    case 2:
    case 3:
      kind = Kind::Signed;
      return true;
    case 4:
    case 5:
      kind = Kind::Float;
      return true;
    case 6:
    case 7:
    case 8:
    case 9:
      kind = Kind::Text;
      return true;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      kind = Kind::Bytes;
      return true;
    default:
      kind = Kind::Bytes;
      return false;
  }
}

// The place in the record of the channel s holding the length of each value; false when it
// lies outside the record's data bytes.
bool placeLengthField(ObserverData& d, const ChannelImpl& s, std::uint32_t dataBytes) {
  d.sizeCn = &s;
  d.sizeByteOffset = s.byteOffset + s.bitOffset / 8u;
  d.sizeBitOffset = static_cast<std::uint8_t>(s.bitOffset % 8u);
  d.sizeBitCount = s.bitCount;
  d.sizeByteCount = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(d.sizeBitOffset) + s.bitCount + 7) / 8);
  d.sizeBigEndian = s.dataType == 1 || s.dataType == 3;
  return !(s.bitCount == 0 || s.bitCount > 64 || d.sizeByteCount > 9 ||
           static_cast<std::uint64_t>(d.sizeByteOffset) + d.sizeByteCount > dataBytes);
}

// What the channel type adds: virtual values, the store of variable-length values, the length
// channel of values of maximum length.
void settleChannelType(ObserverData& d, ChannelImpl& cn, std::uint32_t dataBytes,
                       const Refusal& refuse) {
  switch (cn.type) {
    case 0:
    case 2:
      break;
    case 3:
    case 6:
      d.kind = Kind::Virtual;
      break;
    case 1:
      if (d.kind != Kind::Text && d.kind != Kind::Bytes)
        refuse("numeric variable-length values not supported");
      if (cn.vlsdGroup) {
        if (!cn.vlsdGroup->store) cn.vlsdGroup->store = std::make_shared<SampleStore>();
        d.values = cn.vlsdGroup->store;
      } else if (cn.hasSignalData) {
        if (!cn.sdStore) cn.sdStore = std::make_shared<SampleStore>();
        d.values = cn.sdStore;
      } else {
        refuse("no signal data");
      }
      break;
    case 5:
      if (cn.sizeChannel && !placeLengthField(d, *cn.sizeChannel, dataBytes))
        refuse("its length channel lies outside the record");
      break;
    default:
      refuse("channel type " + std::to_string(cn.type) + " not supported");
  }
}

// Refuses a stored field that cannot be read: a bit count or float size not supported, or a
// field outside the record's data bytes.
void checkField(const ObserverData& d, const ChannelImpl& cn, std::uint32_t dataBytes,
                const Refusal& refuse) {
  if (!d.usable || d.kind == Kind::Virtual) return;
  bool numeric =
      d.kind == Kind::Unsigned || d.kind == Kind::Signed || d.kind == Kind::Float || cn.type == 1;
  if (numeric && (cn.bitCount == 0 || cn.bitCount > 64 || d.byteCount > 9)) {
    refuse("bit count " + std::to_string(cn.bitCount) + " not supported");
  } else if (d.kind == Kind::Float && cn.type != 1 && cn.bitCount != 16 && cn.bitCount != 32 &&
             cn.bitCount != 64) {
    refuse("float of " + std::to_string(cn.bitCount) + " bits");
  } else if (static_cast<std::uint64_t>(d.byteOffset) + d.byteCount > dataBytes) {
    refuse("it lies outside the record");
  }
}

// The invalidation bits of the channel and of the channels it belongs to, as (byte in the
// record, mask) pairs.
void collectInvalidationBits(ObserverData& d, const ChannelGroupImpl& cg, const ChannelImpl& cn,
                             bool quiet) {
  for (const ChannelImpl* c = &cn; c; c = c->parent) {
    if (!(c->flags & CnFlag::InvalidValid) || cg.invalBytes == 0) continue;
    std::uint32_t byte = c->invalBit >> 3;
    if (byte >= cg.invalBytes) {
      if (!quiet) warn("channel " + c->name + ": invalidation bit outside the invalidation bytes");
      continue;
    }
    d.invalBits.emplace_back(static_cast<std::uint64_t>(cg.dataBytes) + byte,
                             static_cast<std::uint8_t>(1u << (c->invalBit & 7)));
  }
}

}  // namespace

std::shared_ptr<ObserverData> makeObserverData(ChannelGroupImpl& cg, ChannelImpl& cn, bool quiet) {
  auto d = std::make_shared<ObserverData>();
  d->cn = &cn;
  d->cg = &cg;
  d->nofSamples = cg.cycleCount;
  d->records = cg.store;
  d->recordSize = cg.recordSize();
  d->dataBytes = cg.dataBytes;
  d->cc = cn.cc;
  d->byteOffset = cn.byteOffset + cn.bitOffset / 8u;
  d->bitOffset = static_cast<std::uint8_t>(cn.bitOffset % 8u);
  d->bitCount = cn.bitCount;
  d->byteCount =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(d->bitOffset) + cn.bitCount + 7) / 8);
  d->bigEndian = cn.dataType == 1 || cn.dataType == 3 || cn.dataType == 5;
  const Refusal refuse{*d, cn, quiet};
  if (!kindOf(cn.dataType, d->kind))
    refuse("data type " + std::to_string(cn.dataType) + " not supported");
  if (cn.isArray) refuse("channel arrays not supported");
  settleChannelType(*d, cn, cg.dataBytes, refuse);
  checkField(*d, cn, cg.dataBytes, refuse);
  if (cn.flags & CnFlag::AllValuesInvalid) d->allInvalid = true;
  collectInvalidationBits(*d, cg, cn, quiet);
  return d;
}

}  // namespace detail

void CreateChannelObserverForDataGroup(const IDataGroup& data_group, ChannelObserverList& dest) {
  auto* dg = dynamic_cast<const DataGroupImpl*>(&data_group);
  if (!dg) fail("data group of another library");
  if (!dg->refused.empty()) fail("data group at " + hexPos(dg->pos) + ": " + dg->refused);
  if (!dg->damage.empty()) fail("data group at " + hexPos(dg->pos) + ": " + dg->damage);
  for (const auto& cg : dg->groups) {
    if (cg->cycleCount == 0 || cg->isVlsd()) continue;
    if (!cg->store) cg->store = std::make_shared<SampleStore>();
    for (ChannelImpl* cn : cg->all) {
      dest.push_back(ChannelObserverPtr(new IChannelObserver(makeObserverData(*cg, *cn))));
    }
  }
}

// ---- channel reader over a record cursor -------------------------------------------------------

namespace {

// Fast forms of plain numeric fields: 1 + 4 * kind + 2 * linear + word.
int plainForm(const ObserverData& d) {
  if (!plainLayout(d)) return 0;
  const int kind = d.kind == Kind::Unsigned ? 0 : d.kind == Kind::Signed ? 1 : 2;
  const bool linear = d.cc && d.cc->type == 1;
  return 1 + 4 * kind + 2 * (linear ? 1 : 0) + (wordRead(d) ? 1 : 0);
}

template <typename V, Kind kKind, bool kLinear, bool kWord>
V plainOf(const ObserverData& d, const std::uint8_t* rec) {
  return plainValue<V, kKind, kLinear, kWord>(d, rec, plainMask(d), kLinear ? d.cc->values[0] : 0.0,
                                              kLinear ? d.cc->values[1] : 1.0);
}

}  // namespace

ChannelReader::ChannelReader(RecordCursor& cursor, const IChannel& channel)
    : cursor_(cursor.impl_) {
  auto* cn = dynamic_cast<const ChannelImpl*>(&channel);
  if (cn == nullptr || cn->group != &cursor_->group()) fail("channel of another channel group");
  layout_ = makeObserverData(cursor_->group(), const_cast<ChannelImpl&>(*cn), true);
  const ObserverData& d = *layout_;
  if (d.usable && cn->type == 1 && d.kind != Kind::Virtual && (cn->vlsdGroup || cn->hasSignalData))
    value_ = cursor_->watch(layout_);
  plain_ = plainForm(d);
}

ChannelReader::~ChannelReader() = default;
ChannelReader::ChannelReader(ChannelReader&&) noexcept = default;
ChannelReader& ChannelReader::operator=(ChannelReader&&) noexcept = default;

template <typename V>
V ChannelReader::EngValue() const {
  const ObserverData& d = *layout_;
  const std::uint8_t* rec = cursor_->record();
  switch (plain_) {
    case 1:
      return plainOf<V, Kind::Unsigned, false, false>(d, rec);
    case 2:
      return plainOf<V, Kind::Unsigned, false, true>(d, rec);
    case 3:
      return plainOf<V, Kind::Unsigned, true, false>(d, rec);
    case 4:
      return plainOf<V, Kind::Unsigned, true, true>(d, rec);
    case 5:
      return plainOf<V, Kind::Signed, false, false>(d, rec);
    case 6:
      return plainOf<V, Kind::Signed, false, true>(d, rec);
    case 7:
      return plainOf<V, Kind::Signed, true, false>(d, rec);
    case 8:
      return plainOf<V, Kind::Signed, true, true>(d, rec);
    case 9:
      return plainOf<V, Kind::Float, false, false>(d, rec);
    case 10:
      return plainOf<V, Kind::Float, false, true>(d, rec);
    case 11:
      return plainOf<V, Kind::Float, true, false>(d, rec);
    case 12:
      return plainOf<V, Kind::Float, true, true>(d, rec);
    default: {
      V value{};
      engValueOf(d, rec, cursor_->index(), value);
      return value;
    }
  }
}

bool ChannelReader::Bytes(const std::uint8_t*& data, std::size_t& size) const {
  const ObserverData& d = *layout_;
  const std::uint8_t* rec = cursor_->record();
  if (value_ < 0) return bytesOfRecord(d, rec, nullptr, data, size);
  data = nullptr;
  size = 0;
  if (rec == nullptr) return false;
  const bool valid = sampleValid(d, rec);
  const ValueSlot& slot = cursor_->value(value_);
  if (!slot.found) return false;
  data = slot.data;
  size = slot.size;
  return valid;
}

template bool ChannelReader::EngValue<bool>() const;
template std::uint8_t ChannelReader::EngValue<std::uint8_t>() const;
template std::uint32_t ChannelReader::EngValue<std::uint32_t>() const;
template std::uint64_t ChannelReader::EngValue<std::uint64_t>() const;
template std::int64_t ChannelReader::EngValue<std::int64_t>() const;
template double ChannelReader::EngValue<double>() const;

}  // namespace mdf
