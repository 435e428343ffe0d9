#pragma once
// MDF 4 reading library (read only): versions 4.10, 4.11 and 4.20 in row-oriented storage.
//
// How a caller reads a file:
//
//   auto buf = std::make_shared<MyStreambuf>(...);        // any seekable std::streambuf
//   mdf::MdfReader reader(buf);                            // reads the 64-byte identification
//   if (reader.GetFile() == nullptr) { /* not an MDF 4 file */ }
//   reader.ReadEverythingButData();                        // HD, FH, DG, CG, CN, CC, SI, texts
//   const mdf::MdfFile* file = reader.GetFile();           // ProgramId(), MainVersion(), ...
//   const mdf::IHeader* header = reader.GetHeader();       // StartTime() in ns since 1970
//   const mdf::IMetaData* md = header->MetaData();         // HD comment, may be null
//   for (const mdf::ETag& tag : md->CommonProperties())    // <e>/<tree> under common_properties
//     for (const mdf::ETag& child : tag.TreeList()) child.Value<std::string>();
//   for (mdf::IDataGroup* dg : header->DataGroups()) {
//     mdf::ChannelObserverList observers;
//     mdf::CreateChannelObserverForDataGroup(*dg, observers);  // one per channel (members too)
//     reader.ReadData(*dg);                                     // one pass over the records
//     for (auto& obs : observers) {
//       std::vector<double> values;
//       std::vector<bool> valid = obs->GetEngSamples(values);   // all samples at once
//       std::vector<std::uint8_t> bytes;
//       obs->GetChannelValue(0, bytes);                         // byte array / VLSD / MLSD value
//     }
//   }
//
// Errors: a damaged or unsupported file makes ReadEverythingButData, ReadData and
// CreateChannelObserverForDataGroup log a message through MdfLogStream and throw
// mdf::MdfException (derived from std::runtime_error). Data that is known to be incomplete (a
// data block cut off by the end of the file, a broken data list, record counts beyond the data)
// does not fail ReadEverythingButData: it is logged, and such a data group is refused by the
// observers but can be read up to the damage through the record streams of mdf_stream.h, which
// read a file's records slice by slice instead of holding them. The constructor never throws for
// bad input; it leaves GetFile() null. Counts and lengths taken from the file are checked against
// the bytes that exist before anything is allocated for them.
//
// Objects handed out by pointer (header, groups, channels, metadata) belong to the reader and
// live as long as it does. Observers keep their sample data alive by themselves but refer to
// their channel, so destroy them before the reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "input/mdf/mdf_log.h"

namespace mdf {

class MdfException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ChannelType : std::uint8_t {
  FixedLength = 0,
  VariableLength = 1,
  Master = 2,
  VirtualMaster = 3,
  Sync = 4,
  MaxLength = 5,
  VirtualData = 6,
};

enum class ChannelSyncType : std::uint8_t {
  None = 0,
  Time = 1,
  Angle = 2,
  Distance = 3,
  Index = 4
};

enum class ChannelDataType : std::uint8_t {
  UnsignedIntegerLe = 0,
  UnsignedIntegerBe = 1,
  SignedIntegerLe = 2,
  SignedIntegerBe = 3,
  FloatLe = 4,
  FloatBe = 5,
  StringAscii = 6,
  StringUTF8 = 7,
  StringUTF16Le = 8,
  StringUTF16Be = 9,
  ByteArray = 10,
  MimeSample = 11,
  MimeStream = 12,
  CanOpenDate = 13,
  CanOpenTime = 14,
  ComplexLe = 15,
  ComplexBe = 16,
};

enum class ConversionType : std::uint8_t {
  NoConversion = 0,
  Linear = 1,
  Rational = 2,
  Algebraic = 3,
  ValueToValueInterpolation = 4,
  ValueToValue = 5,
  ValueRangeToValue = 6,
  ValueToText = 7,
  ValueRangeToText = 8,
  TextToValue = 9,
  TextToTranslation = 10,
  BitfieldToText = 11,
};

enum class SourceType : std::uint8_t {
  Other = 0,
  Ecu = 1,
  Bus = 2,
  IoDevice = 3,
  Tool = 4,
  User = 5
};

enum class BusType : std::uint8_t {
  None = 0,
  Other = 1,
  Can = 2,
  Lin = 3,
  Most = 4,
  FlexRay = 5,
  Kline = 6,
  Ethernet = 7,
  Usb = 8,
};

namespace CgFlag {
constexpr std::uint16_t VlsdChannel = 0x0001;
constexpr std::uint16_t BusEvent = 0x0002;
constexpr std::uint16_t PlainBusEvent = 0x0004;
constexpr std::uint16_t RemoteMaster = 0x0008;
constexpr std::uint16_t EventSignal = 0x0010;
}  // namespace CgFlag

namespace CnFlag {
constexpr std::uint32_t AllValuesInvalid = 0x0001;
constexpr std::uint32_t InvalidValid = 0x0002;
constexpr std::uint32_t PrecisionValid = 0x0004;
constexpr std::uint32_t RangeValid = 0x0008;
constexpr std::uint32_t LimitValid = 0x0010;
constexpr std::uint32_t ExtendedLimitValid = 0x0020;
constexpr std::uint32_t Discrete = 0x0040;
constexpr std::uint32_t Calibration = 0x0080;
constexpr std::uint32_t Calculated = 0x0100;
constexpr std::uint32_t Virtual = 0x0200;
constexpr std::uint32_t BusEvent = 0x0400;
constexpr std::uint32_t StrictlyMonotonous = 0x0800;
constexpr std::uint32_t DefaultX = 0x1000;
constexpr std::uint32_t EventSignal = 0x2000;
constexpr std::uint32_t VlsdDataStream = 0x4000;
}  // namespace CnFlag

namespace detail {
class MetaDataParser;
struct ObserverData;
class FileAccess;
}  // namespace detail

// One <e> or <tree> element of a comment's common_properties.
class ETag {
 public:
  const std::string& Name() const { return name_; }
  // The trimmed element text converted to V: std::string as is; bool true when the text starts
  // with T, t, Y, y or 1; integers and floats parsed from the start of the text (0 when the text
  // does not start with a number).
  template <typename V>
  V Value() const;
  const std::string& Type() const { return type_; }  // "type" attribute
  const std::string& Description() const { return description_; }
  const std::string& Unit() const { return unit_; }
  const std::string& UnitRef() const { return unit_ref_; }
  const std::string& Language() const { return language_; }
  bool ReadOnly() const { return read_only_; }
  int CreatorIndex() const { return creator_index_; }  // -1 when absent
  bool IsTree() const { return is_tree_; }
  // For a <tree>: its <e> and <tree> children in document order. Empty for an <e>.
  const std::vector<ETag>& TreeList() const { return tree_list_; }

 private:
  friend class detail::MetaDataParser;
  std::string name_;
  std::string value_;
  std::string type_;
  std::string description_;
  std::string unit_;
  std::string unit_ref_;
  std::string language_;
  bool read_only_ = false;
  int creator_index_ = -1;
  bool is_tree_ = false;
  std::vector<ETag> tree_list_;
};

template <>
std::string ETag::Value<std::string>() const;
template <>
bool ETag::Value<bool>() const;

// A comment block: plain text (TX) or XML (MD).
class IMetaData {
 public:
  virtual ~IMetaData() = default;
  // The block's text as stored (up to the first NUL).
  virtual const std::string& XmlSnippet() const = 0;
  // Trimmed text of the first direct child of the root whose tag equals tag (ASCII case is
  // ignored, a namespace prefix too). Empty when absent. For a plain-text comment only "TX"
  // gives the text.
  virtual std::string StringProperty(const std::string& tag) const = 0;
  // One entry per direct <e> or <tree> child of <common_properties>, in document order.
  virtual std::vector<ETag> CommonProperties() const = 0;
  // First <e> or <tree> of that name in CommonProperties(), searched recursively into trees.
  // Empty tag (Name() empty) when absent.
  virtual ETag CommonProperty(const std::string& name) const = 0;
  // The comment text: TX child of an XML comment, or the whole plain text.
  virtual std::string Comment() const = 0;
};

class ISourceInformation {
 public:
  virtual ~ISourceInformation() = default;
  virtual std::string Name() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Description() const = 0;
  virtual SourceType Type() const = 0;
  virtual BusType Bus() const = 0;
  virtual std::uint8_t Flags() const = 0;
  virtual const IMetaData* MetaData() const = 0;
};

class IChannelConversion {
 public:
  virtual ~IChannelConversion() = default;
  virtual std::string Name() const = 0;
  virtual std::string Unit() const = 0;
  virtual std::string Description() const = 0;
  virtual ConversionType Type() const = 0;
  virtual std::uint16_t Flags() const = 0;
  virtual std::size_t NofParameters() const = 0;
  virtual double Parameter(std::size_t index) const = 0;  // 0.0 when out of range
  virtual const IMetaData* MetaData() const = 0;
};

class IChannelGroup;
class IDataGroup;

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual std::string Name() const = 0;  // full name as stored, e.g. "CAN_DataFrame.ID"
  virtual std::string Description() const = 0;
  virtual std::string Unit() const = 0;
  virtual ChannelType Type() const = 0;
  virtual ChannelSyncType Sync() const = 0;
  virtual ChannelDataType DataType() const = 0;
  virtual std::uint32_t Flags() const = 0;
  virtual std::uint32_t ByteOffset() const = 0;  // counted after the record id
  virtual std::uint8_t BitOffset() const = 0;
  virtual std::uint32_t BitCount() const = 0;
  virtual std::size_t DataBytes() const = 0;  // ceil(BitCount / 8)
  virtual std::uint32_t InvalidationBit() const = 0;
  virtual const IChannelConversion* ChannelConversion() const = 0;  // null: identity
  virtual const ISourceInformation* SourceInformation() const = 0;
  virtual const IMetaData* MetaData() const = 0;
  // Direct members of a structure channel, in order.
  virtual std::vector<IChannel*> ChannelCompositions() const = 0;
  virtual const IChannelGroup* ChannelGroup() const = 0;  // the group holding the channel
  virtual const IChannel* Parent() const = 0;             // structure parent, or null
};

class IChannelGroup {
 public:
  virtual ~IChannelGroup() = default;
  virtual std::string Name() const = 0;  // acquisition name
  virtual std::string Description() const = 0;
  virtual std::uint64_t RecordId() const = 0;
  virtual std::uint64_t NofSamples() const = 0;  // cycle count
  virtual std::uint16_t Flags() const = 0;
  virtual char16_t PathSeparator() const = 0;
  virtual std::uint32_t NofDataBytes() const = 0;
  virtual std::uint32_t NofInvalidBytes() const = 0;
  virtual const ISourceInformation* SourceInformation() const = 0;
  virtual const IMetaData* MetaData() const = 0;
  // Every channel: each top-level channel followed depth-first by its structure members.
  virtual std::vector<IChannel*> Channels() const = 0;
  virtual std::vector<IChannel*> TopLevelChannels() const = 0;
  virtual const IChannel* GetMasterChannel() const = 0;
  virtual const IChannel* GetChannel(
      const std::string& name) const = 0;  // first name containing it
  virtual const IDataGroup* DataGroup() const = 0;
};

class IDataGroup {
 public:
  virtual ~IDataGroup() = default;
  virtual std::vector<IChannelGroup*> ChannelGroups() const = 0;  // VLSD groups included
  virtual std::uint8_t RecordIdSize() const = 0;
  virtual std::string Description() const = 0;
  virtual const IMetaData* MetaData() const = 0;
  virtual void ClearData() const = 0;  // drops samples read by ReadData (observers keep theirs)
};

class IFileHistory {
 public:
  virtual ~IFileHistory() = default;
  virtual std::uint64_t Time() const = 0;  // ns since 1970
  virtual const IMetaData* MetaData() const = 0;
  virtual std::string Description() const = 0;  // TX
  virtual std::string ToolName() const = 0;     // tool_id
  virtual std::string ToolVendor() const = 0;
  virtual std::string ToolVersion() const = 0;
  virtual std::string UserName() const = 0;
};

class IHeader {
 public:
  virtual ~IHeader() = default;
  virtual std::uint64_t StartTime() const = 0;  // ns since 1970 as stored
  virtual std::int16_t TzOffsetMin() const = 0;
  virtual std::int16_t DstOffsetMin() const = 0;
  virtual std::uint8_t TimeFlags() const = 0;
  virtual const IMetaData* MetaData() const = 0;  // HD comment, null when absent
  virtual std::vector<IFileHistory*> FileHistories() const = 0;
  virtual std::vector<IDataGroup*> DataGroups() const = 0;
  virtual std::string Description() const = 0;
  virtual std::string Author() const = 0;
  virtual std::string Department() const = 0;
  virtual std::string Project() const = 0;
  virtual std::string Subject() const = 0;
};

class MdfFile {
 public:
  virtual ~MdfFile() = default;
  virtual std::string ProgramId() const = 0;  // trimmed, up to the first NUL
  virtual std::string Version() const = 0;    // trimmed version text, e.g. "4.11"
  virtual int MainVersion() const = 0;        // 4
  virtual int MinorVersion() const = 0;       // 11, 20
  virtual bool IsMdf4() const = 0;
  virtual bool IsFinalized(std::uint16_t& standard_flags, std::uint16_t& custom_flags) const = 0;
  virtual const IHeader* Header() const = 0;
};

// Values of one channel for every sample of its channel group, filled by MdfReader::ReadData.
// Access is not virtual; the bulk calls decode all samples in one loop.
//
// The program itself reads records through the record streams (mdf_stream.h); this read path
// (CreateChannelObserverForDataGroup, ReadData and the observers) holds a data group's records
// whole and is used by the tests only, as the independent reading the streams are checked against.
class IChannelObserver {
 public:
  ~IChannelObserver();
  IChannelObserver(const IChannelObserver&) = delete;
  IChannelObserver& operator=(const IChannelObserver&) = delete;

  std::string Name() const;
  std::string Unit() const;
  const IChannel& Channel() const;
  const IChannelGroup& ChannelGroup() const;
  std::uint64_t NofSamples() const;  // the group's cycle count
  bool IsMaster() const;
  bool IsArray() const { return false; }
  std::uint64_t ArraySize() const { return 1; }

  // Raw value of one sample (before the conversion). Returns its validity: false for an
  // invalidation bit, a sample that never arrived, a value outside the record or stream.
  // V: any arithmetic type (saturating from floats), std::string (text, numbers formatted,
  // bytes as hex) or std::vector<std::uint8_t> (bytes of byte arrays, strings, VLSD and MLSD
  // values; for numeric channels the bytes of the field as stored).
  template <typename V>
  bool GetChannelValue(std::uint64_t sample, V& value, std::uint64_t array_index = 0) const;
  // Value after the channel's conversion (identity, linear, rational, tables, value to text).
  template <typename V>
  bool GetEngValue(std::uint64_t sample, V& value, std::uint64_t array_index = 0) const;
  // Resize values to NofSamples() and fill them; the result holds the validity of each sample.
  template <typename V>
  std::vector<bool> GetChannelSamples(std::vector<V>& values) const;
  template <typename V>
  std::vector<bool> GetEngSamples(std::vector<V>& values) const;
  // Engineering values of samples first .. first + count - 1 (as GetEngSamples gives them, without
  // their validity) into values[0 ..]; samples from NofSamples() on are not written. V: arithmetic.
  template <typename V>
  void GetEngSamples(std::uint64_t first, std::uint64_t count, V* values) const;

  // Bytes of one sample without copying (byte arrays, strings, VLSD, MLSD; for numeric
  // channels the field's bytes). The view stays valid while the observer lives.
  bool GetBytes(std::uint64_t sample, const std::uint8_t*& data, std::size_t& size) const;

 private:
  friend void CreateChannelObserverForDataGroup(const IDataGroup&,
                                                std::vector<std::unique_ptr<IChannelObserver>>&);
  explicit IChannelObserver(std::shared_ptr<detail::ObserverData> data);
  std::shared_ptr<detail::ObserverData> data_;
};

using ChannelObserverPtr = std::unique_ptr<IChannelObserver>;
using ChannelObserverList = std::vector<ChannelObserverPtr>;

// Appends one observer per channel of Channels() of every channel group of the data group that
// has samples (VLSD groups excluded: their values reach the referring channel's observer).
// Observers are never null: a channel the library cannot decode (array, complex or unknown
// type, field outside the record) is reported through the log and all its samples are invalid.
// Throws MdfException when the data group cannot be read (damaged or unsupported storage).
void CreateChannelObserverForDataGroup(const IDataGroup& data_group, ChannelObserverList& dest);

// A stream buffer handed to MdfReader may also derive from DirectSource. The reader then takes
// the bytes of data blocks straight from it, without passing them through the get area: from
// memory where the whole stream is held there, else by positioned reads. Block metadata is still
// read through the stream buffer.
class DirectSource {
 public:
  virtual ~DirectSource() = default;
  // The n bytes at pos, in memory that stays unchanged while the stream buffer lives; null when
  // they are not held in memory.
  virtual const std::uint8_t* View(std::uint64_t pos, std::uint64_t n) = 0;
  // Reads up to n bytes at pos into dest without moving the get area: the count read (fewer only
  // at the end of the stream), negative on failure.
  virtual std::int64_t ReadAt(std::uint64_t pos, void* dest, std::uint64_t n) = 0;
};

class MdfReader {
 public:
  // Reads the identification block at once. Never throws on bad input: GetFile() stays null when
  // the stream is not an MDF 4 file.
  explicit MdfReader(std::shared_ptr<std::streambuf> buffer);
  ~MdfReader();
  MdfReader(const MdfReader&) = delete;
  MdfReader& operator=(const MdfReader&) = delete;

  bool IsOk() const;
  const MdfFile* GetFile() const;
  const IHeader* GetHeader() const;  // null before ReadHeader/ReadEverythingButData
  bool IsFinalized() const;

  // Read the block tree. Return true on success; throw MdfException (after logging) when the
  // file is damaged. ReadHeader reads HD with its comment and the file histories only;
  // ReadMeasurementInfo adds data and channel groups; ReadEverythingButData adds channels.
  bool ReadHeader();
  bool ReadMeasurementInfo();
  bool ReadEverythingButData();

  // Reads all records of the data group into the observers created for it. Returns true on
  // success; throws MdfException (after logging) when the data cannot be read.
  bool ReadData(const IDataGroup& data_group);

  // The checked file access, for the record streams (mdf_stream.h).
  const detail::FileAccess& Access() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mdf
