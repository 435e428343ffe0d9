// Channel observers: decoding of channel values from the stored records. Only the tests read
// through them (as the oracle of the record streams); the program uses mdf_stream.h, whose channel
// reader decodes with the same helpers (mdf_decode.h).

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "input/mdf/mdf_decode.h"
#include "input/mdf/mdf_internal.h"

namespace mdf {

using namespace detail;

// ---- observer ----------------------------------------------------------------------------------

IChannelObserver::IChannelObserver(std::shared_ptr<detail::ObserverData> data)
    : data_(std::move(data)) {}
IChannelObserver::~IChannelObserver() = default;

// The name comes straight from the channel block.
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
// Channel types 2 and 3 count as master. settleChannelType also makes type 3 virtual, so a type 3
// master is never read from the record field.
bool IChannelObserver::IsMaster() const {
  return data_->cn->type == 2 || data_->cn->type == 3;
}

// Hands the raw field bytes of one sample to bytesOf, which is shared with the stream reader.
bool IChannelObserver::GetBytes(std::uint64_t sample, const std::uint8_t*& data,
                                std::size_t& size) const {
  return bytesOf(*data_, sample, data, size);
}

// Chooses one of three decodings by V at compile time. A byte vector copies the field bytes. A
// string decodes text, or writes bytes as spaced hex. Any arithmetic type is converted from the
// raw value. The trailing array index is ignored.
template <typename V>
bool IChannelObserver::GetChannelValue(std::uint64_t sample, V& value, std::uint64_t) const {
  const ObserverData& d = *data_;
  if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    const std::uint8_t* p;
    std::size_t n;
    bool ok = bytesOf(d, sample, p, n);
    // The bytes are copied whatever bytesOf reports, and the validity is passed through in ok.
    value.assign(p, p + n);
    return ok;
  } else if constexpr (std::is_same_v<V, std::string>) {
    value.clear();
    if (d.kind == Kind::Text || d.kind == Kind::Bytes) {
      const std::uint8_t* p;
      std::size_t n;
      bool ok = bytesOf(d, sample, p, n);
      if (d.kind == Kind::Text) {
        // The channel's data type selects the text encoding that decodeText applies.
        value = decodeText(d.cn->dataType, p, n);
      } else {
        // Each byte becomes two upper-case hex digits, with a space between bytes. For example,
        // bytes 0x0A 0xF3 give "0A F3".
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
    // A numeric channel read as a string gets its unconverted raw value formatted as text.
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

// Byte vectors never go through the conversion. A string first tries the conversion's text result,
// then its numeric result formatted as text. Arithmetic types go through engValue.
template <typename V>
bool IChannelObserver::GetEngValue(std::uint64_t sample, V& value,
                                   std::uint64_t array_index) const {
  const ObserverData& d = *data_;
  if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    return GetChannelValue(sample, value, array_index);
  } else if constexpr (std::is_same_v<V, std::string>) {
    // Text, bytes, a missing conversion and conversion type 0 all give the same string as
    // GetChannelValue.
    if (d.kind == Kind::Text || d.kind == Kind::Bytes || !d.cc || d.cc->type == 0)
      return GetChannelValue(sample, value, array_index);
    Raw r;
    bool ok = rawValue(d, sample, r);
    // The raw value goes in as a double, flagged as float or integer, so the conversion can tell
    // the two apart. When it yields text, the result's validity is that of the raw read.
    if (d.cc->toText(r.asDouble(), r.kind == Kind::Float, value)) return ok;
    double y;
    // When the conversion yields neither text nor a number, the string is emptied and the sample
    // is reported invalid, even if the raw read succeeded.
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

// Reads every sample up to the cycle count one at a time through GetChannelValue. Entry i of the
// returned vector tells whether values[i] is valid.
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

// One loop over the stored records first .. end - 1 for plain numeric fields. Sample i goes to
// out[i - first] (out: a pointer or an iterator), its validity to (*valid)[i] when valid is given.
template <typename V, Kind kKind, bool kLinear, bool kWord, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  // No bounds are checked in the loop, so callers must keep end at or below the number of stored
  // records. Both callers clamp end to records->count.
  const std::uint8_t* base = d.records->bytes.data();
  const std::uint64_t stride = d.recordSize;
  const std::uint64_t mask = plainMask(d);
  // Only the linear branch reads values[0] and values[1], as offset and factor. Otherwise
  // plainValue gets the identity pair 0 and 1.
  const double offset = kLinear ? d.cc->values[0] : 0.0;
  const double factor = kLinear ? d.cc->values[1] : 1.0;
  // Invalidation bits are tested only when validities are asked for and the channel has such bits.
  // Otherwise the whole range is marked valid after the loop.
  const bool checkBits = valid != nullptr && !d.invalBits.empty();
  for (std::uint64_t i = first; i < end; ++i) {
    // Record i starts at i times the record size, within the group's store.
    const std::uint8_t* rec = base + i * stride;
    out[i - first] = plainValue<V, kKind, kLinear, kWord>(d, rec, mask, offset, factor);
    if (checkBits) (*valid)[i] = sampleValid(d, rec);
  }
  if (valid != nullptr && !checkBits)
    std::fill(valid->begin() + static_cast<std::ptrdiff_t>(first),
              valid->begin() + static_cast<std::ptrdiff_t>(end), true);
}

// The three outer overloads turn the kind, the linear-conversion choice and the word-read choice
// into template arguments. The per-sample loop therefore makes none of these choices itself.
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
  // Conversion type 1 takes the linear path. Any other conversion, or none, passes the raw value
  // on unconverted.
  if (d.cc && d.cc->type == 1) {
    fillNumbers<V, kKind, true>(d, out, valid, first, end);
  } else {
    fillNumbers<V, kKind, false>(d, out, valid, first, end);
  }
}

template <typename V, typename Out>
void fillNumbers(const ObserverData& d, Out out, std::vector<bool>* valid, std::uint64_t first,
                 std::uint64_t end) {
  // Anything neither unsigned nor signed is decoded as a float. Callers reach here only after
  // plainNumeric has accepted the channel.
  if (d.kind == Kind::Unsigned) {
    fillNumbers<V, Kind::Unsigned>(d, out, valid, first, end);
  } else if (d.kind == Kind::Signed) {
    fillNumbers<V, Kind::Signed>(d, out, valid, first, end);
  } else {
    fillNumbers<V, Kind::Float>(d, out, valid, first, end);
  }
}

}  // namespace

// Arithmetic types take the bulk fillNumbers path when the channel is plain numeric. That path
// fills only the records actually stored. For example, a cycle count of 100 with 80 stored records
// leaves samples 80 to 99 at V{} and invalid.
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
    // Not plain numeric: each sample goes through engValue, which applies the conversion.
    for (std::uint64_t i = 0; i < n; ++i) {
      V v{};
      valid[i] = engValue(d, i, v);
      values[i] = v;
    }
  } else {
    // Strings and byte vectors go sample by sample through GetEngValue.
    for (std::uint64_t i = 0; i < n; ++i) {
      V v{};
      valid[i] = GetEngValue(i, v);
      values[i] = std::move(v);
    }
  }
  return valid;
}

// Writes samples first to first + count - 1, cut at the cycle count, into values, with no
// validities. values must hold at least min(count, NofSamples - first) entries. Nothing is written
// when first is at or past the cycle count.
template <typename V>
void IChannelObserver::GetEngSamples(std::uint64_t first, std::uint64_t count, V* values) const {
  const ObserverData& d = *data_;
  if (first >= d.nofSamples) return;
  // For example, with 10 samples, first 8 and count 5, end is 10 and two values are written.
  const std::uint64_t end = first + std::min(count, d.nofSamples - first);
  if (plainNumeric(d)) {
    // stored is the stored record count clamped into [first, end]. Samples from stored up to end
    // are written as V{}. For example, with 9 stored records, first 8 and end 10, sample 8 is
    // decoded and sample 9 becomes V{}.
    const std::uint64_t stored = std::clamp(d.records->count, first, end);
    fillNumbers<V>(d, values, nullptr, first, stored);
    std::fill(values + (stored - first), values + (end - first), V{});
    return;
  }
  // The validity that engValue reports is dropped here.
  for (std::uint64_t i = first; i < end; ++i) {
    V v{};
    engValue(d, i, v);
    values[i - first] = v;
  }
}

// The templates are defined in this file, so only the types instantiated below can be linked. The
// range form of GetEngSamples exists only for arithmetic types.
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
  // The observer data being built; a refusal clears its usable flag.
  ObserverData& d;
  const ChannelImpl& cn;
  bool quiet;
  // Each refusal for a channel warns separately, and quiet silences only the warning, never the
  // cleared flag.
  void operator()(const std::string& why) const {
    d.usable = false;
    if (!quiet) warn("channel " + cn.name + ": " + why + "; its values are reported invalid");
  }
};

// The kind of value stored by a data type; false (and bytes) for a data type not supported.
bool kindOf(std::uint8_t dataType, Kind& kind) {
  // Data types 0 to 3 are integers, 4 and 5 floats, 6 to 9 text, and 10 to 14 byte strings. In
  // each numeric pair, the odd number is the one that makeObserverData treats as big-endian.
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
  // The fields are set before the check, so they stay set when false is returned.
  d.sizeCn = &s;
  // The bit offset is split into whole bytes and 0 to 7 remaining bits. For example, byte offset
  // 4, bit offset 13 and 16 bits give byte 5, bit 5, and (5 + 16 + 7) / 8 = 3 bytes.
  d.sizeByteOffset = s.byteOffset + s.bitOffset / 8u;
  d.sizeBitOffset = static_cast<std::uint8_t>(s.bitOffset % 8u);
  d.sizeBitCount = s.bitCount;
  d.sizeByteCount = static_cast<std::uint32_t>(
      (static_cast<std::uint64_t>(d.sizeBitOffset) + s.bitCount + 7) / 8);
  d.sizeBigEndian = s.dataType == 1 || s.dataType == 3;
  // Nine bytes is the most a 64-bit field can span at a bit offset of up to 7. The sum is formed
  // in 64 bits, so a large offset cannot wrap past the record size.
  return !(s.bitCount == 0 || s.bitCount > 64 || d.sizeByteCount > 9 ||
           static_cast<std::uint64_t>(d.sizeByteOffset) + d.sizeByteCount > dataBytes);
}

// What the channel type adds: virtual values, the store of variable-length values, the length
// channel of values of maximum length.
void settleChannelType(ObserverData& d, ChannelImpl& cn, std::uint32_t dataBytes,
                       const Refusal& refuse) {
  // Types 0 and 2 read their field from the record, while types 3 and 6 are virtual. Type 1 reads
  // variable-length values from a shared store, type 5 may have a length channel, and every other
  // type is refused.
  switch (cn.type) {
    case 0:
    case 2:
      break;
    case 3:
    case 6:
      d.kind = Kind::Virtual;
      break;
    case 1:
      // A refusal here does not stop the store from being attached below.
      if (d.kind != Kind::Text && d.kind != Kind::Bytes)
        refuse("numeric variable-length values not supported");
      if (cn.vlsdGroup) {
        // The store is created when the first observer is made, so every observer of the same VLSD
        // group or signal data shares one object. For signal data, MdfReader's readSignalData
        // fills that object later.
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
  // A channel that is already refused, or virtual, has no record field to check.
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
  // Walks from the channel up through its parents, so that an invalid parent structure also
  // invalidates its members.
  for (const ChannelImpl* c = &cn; c; c = c->parent) {
    if (!(c->flags & CnFlag::InvalidValid) || cg.invalBytes == 0) continue;
    // The invalidation bytes follow the data bytes of each record. For example, bit 10 becomes
    // byte 1 and mask 0x04, at record position dataBytes + 1.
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

// Copies the group's record layout and the channel's field into one ObserverData. The checks that
// follow can only clear usable; a refused channel still gets its data and reports its values
// invalid.
std::shared_ptr<ObserverData> makeObserverData(ChannelGroupImpl& cg, ChannelImpl& cn, bool quiet) {
  auto d = std::make_shared<ObserverData>();
  d->cn = &cn;
  d->cg = &cg;
  d->nofSamples = cg.cycleCount;
  d->records = cg.store;
  d->recordSize = cg.recordSize();
  d->dataBytes = cg.dataBytes;
  d->cc = cn.cc;
  // The same split as placeLengthField: whole bytes of the bit offset go into byteOffset, and 0 to
  // 7 bits remain.
  d->byteOffset = cn.byteOffset + cn.bitOffset / 8u;
  d->bitOffset = static_cast<std::uint8_t>(cn.bitOffset % 8u);
  d->bitCount = cn.bitCount;
  d->byteCount =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(d->bitOffset) + cn.bitCount + 7) / 8);
  d->bigEndian = cn.dataType == 1 || cn.dataType == 3 || cn.dataType == 5;
  const Refusal refuse{*d, cn, quiet};
  // Must come before settleChannelType, which tests the kind and may replace it with Virtual.
  // checkField in turn relies on that Virtual to skip the field check.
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

// Throws for a group from another implementation, or one that is refused or damaged. Groups with
// no cycles and VLSD groups get no observers.
void CreateChannelObserverForDataGroup(const IDataGroup& data_group, ChannelObserverList& dest) {
  auto* dg = dynamic_cast<const DataGroupImpl*>(&data_group);
  if (!dg) fail("data group of another library");
  if (!dg->refused.empty()) fail("data group at " + hexPos(dg->pos) + ": " + dg->refused);
  if (!dg->damage.empty()) fail("data group at " + hexPos(dg->pos) + ": " + dg->damage);
  for (const auto& cg : dg->groups) {
    if (cg->cycleCount == 0 || cg->isVlsd()) continue;
    // One store per channel group, shared by all its observers, so that a single
    // MdfReader::ReadData fills every one of them.
    if (!cg->store) cg->store = std::make_shared<SampleStore>();
    for (ChannelImpl* cn : cg->all) {
      dest.push_back(ChannelObserverPtr(new IChannelObserver(makeObserverData(*cg, *cn))));
    }
  }
}

}  // namespace mdf
