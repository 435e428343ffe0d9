#pragma once
// Inner structures of the MDF reading library: checked file access, blocks, the object model
// behind the public interfaces and the sample stores shared with observers.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/mdf/mdf_reader.h"

namespace mdf::detail {

// A feature the library does not read (refused, never guessed).
class Unsupported : public MdfException {
 public:
  using MdfException::MdfException;
};

// Data that ends before its blocks say (a file cut short): what is there can still be read.
class DataCut : public MdfException {
 public:
  using MdfException::MdfException;
};

[[noreturn]] void fail(const std::string& text,
                       const SourceLocation& where = SourceLocation::current());
void warn(const std::string& text, const SourceLocation& where = SourceLocation::current());

// While one is alive, fail and warn of this thread log nothing (fail still throws): for reading
// ahead of the reading that reports what it meets, which then meets the same and reports it.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

std::string trim(const std::string& text);
bool iequals(const std::string& a, const std::string& b);
std::string hexPos(std::uint64_t pos);

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Bounds-checked reads from the shared stream buffer.
class FileAccess {
 public:
  explicit FileAccess(std::shared_ptr<std::streambuf> buffer);
  std::uint64_t size() const { return size_; }
  // Reads exactly n bytes at pos or throws.
  void read(std::uint64_t pos, void* dest, std::size_t n) const;
  // As read, for the bytes of data blocks: straight from the stream's direct source when it has
  // one.
  void readData(std::uint64_t pos, void* dest, std::size_t n) const;
  // The n bytes at pos where the stream holds them in memory (valid while the file is open), or
  // null: then readData serves them.
  const std::uint8_t* view(std::uint64_t pos, std::uint64_t n) const {
    return direct_ != nullptr && inside(pos, n) ? direct_->View(pos, n) : nullptr;
  }
  // Whether [pos, pos + n) lies inside the file.
  bool inside(std::uint64_t pos, std::uint64_t n) const { return pos <= size_ && n <= size_ - pos; }

 private:
  std::shared_ptr<std::streambuf> buffer_;
  DirectSource* direct_ = nullptr;
  std::uint64_t size_ = 0;
};

// One block with its links and (optionally) its data section.
struct Block {
  std::uint64_t pos = 0;
  std::string id;  // two letters, e.g. "DG"
  std::uint64_t length = 0;
  std::vector<std::uint64_t> links;
  std::vector<std::uint8_t> data;  // data section (empty when not read)
  std::uint64_t dataPos = 0;       // file position of the data section
  std::uint64_t dataLength = 0;    // length of the data section
  bool cut = false;                // the file ends inside the block (read with cutOk)

  std::uint64_t link(std::size_t i) const { return i < links.size() ? links[i] : 0; }
  std::uint8_t u8(std::size_t off) const { return off < data.size() ? data[off] : 0; }
  std::uint16_t u16(std::size_t off) const { return off + 2 <= data.size() ? le16(&data[off]) : 0; }
  std::uint32_t u32(std::size_t off) const { return off + 4 <= data.size() ? le32(&data[off]) : 0; }
  std::uint64_t u64(std::size_t off) const { return off + 8 <= data.size() ? le64(&data[off]) : 0; }
  double f64(std::size_t off) const;
};

// Parsed XML element (namespace prefixes removed from names).
struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<XmlNode> children;
  std::string attribute(const std::string& key) const;
};

class MetaDataImpl final : public IMetaData {
 public:
  MetaDataImpl(std::string text, bool isMd);
  const std::string& XmlSnippet() const override { return text_; }
  std::string StringProperty(const std::string& tag) const override;
  std::vector<ETag> CommonProperties() const override;
  ETag CommonProperty(const std::string& name) const override;
  std::string Comment() const override;

 private:
  std::string text_;
  bool xml_ = false;
  bool parsed_ = false;
  XmlNode root_;
};

class SourceImpl final : public ISourceInformation {
 public:
  std::string name, path;
  const IMetaData* md = nullptr;
  std::uint8_t type = 0, bus = 0, flags = 0;
  std::string Name() const override { return name; }
  std::string Path() const override { return path; }
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  SourceType Type() const override { return static_cast<SourceType>(type); }
  BusType Bus() const override { return static_cast<BusType>(bus); }
  std::uint8_t Flags() const override { return flags; }
  const IMetaData* MetaData() const override { return md; }
};

class ConversionImpl final : public IChannelConversion {
 public:
  std::string name, unit;
  const IMetaData* md = nullptr;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::vector<double> values;
  std::vector<std::uint64_t> masks;  // bitfield masks (same values read as integers)
  // References: a text (isText) or a nested conversion (cc), or nothing.
  struct Ref {
    bool present = false;
    bool isText = false;
    std::string text;
    const ConversionImpl* cc = nullptr;
  };
  std::vector<Ref> refs;

  std::string Name() const override { return name; }
  std::string Unit() const override { return unit; }
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  ConversionType Type() const override { return static_cast<ConversionType>(type); }
  std::uint16_t Flags() const override { return flags; }
  std::size_t NofParameters() const override { return values.size(); }
  double Parameter(std::size_t index) const override {
    return index < values.size() ? values[index] : 0.0;
  }
  const IMetaData* MetaData() const override { return md; }

  // Keys (tables, value-to-text) or ranges (range tables, range-to-text) in ascending order, the
  // ranges without overlap: looked up by binary search instead of a scan per value (a file may
  // declare 32767 entries and apply them to every sample). Set by settleLookup once the values
  // and references are read.
  bool ascending = false;
  void settleLookup();

  // Numeric engineering value; false when it cannot be computed.
  bool toNumber(double raw, bool rawIsFloat, double& out, int depth = 0) const;
  // Text engineering value; false when the conversion gives no text for this value.
  bool toText(double raw, bool rawIsFloat, std::string& out, int depth = 0) const;
};

// Bytes shared between a group's reading and its observers.
struct SampleStore {
  std::vector<std::uint8_t> bytes;  // records back to back, or a VLSD value stream
  std::uint64_t count = 0;          // records stored
};

// One contiguous piece of a data stream: a DT/SD data section or a DZ block.
struct DataPiece {
  std::uint64_t pos = 0;           // file position of the stored bytes
  std::uint64_t storedLength = 0;  // bytes stored in the file
  std::uint64_t length = 0;        // bytes it contributes to the stream
  bool zipped = false;
  std::uint8_t zipType = 0;
  std::uint32_t zipParameter = 0;
  bool transposed() const { return zipped && zipType == 1 && zipParameter > 0; }
};

class ChannelGroupImpl;
class DataGroupImpl;

class ChannelImpl final : public IChannel {
 public:
  std::uint64_t pos = 0;
  std::string name, unit;
  const IMetaData* md = nullptr;
  const ConversionImpl* cc = nullptr;
  const SourceImpl* si = nullptr;
  std::uint8_t type = 0, sync = 0, dataType = 0, bitOffset = 0;
  std::uint32_t byteOffset = 0, bitCount = 0, flags = 0, invalBit = 0;
  std::uint64_t dataLink = 0;
  bool isArray = false;
  std::vector<ChannelImpl*> members;
  ChannelImpl* parent = nullptr;
  ChannelGroupImpl* group = nullptr;
  // Resolved data link.
  ChannelGroupImpl* vlsdGroup = nullptr;  // VLSD values in a VLSD channel group
  bool hasSignalData = false;             // VLSD values in an SD stream (sdPieces)
  std::vector<DataPiece> sdPieces;
  const ChannelImpl* sizeChannel = nullptr;  // MLSD size channel
  std::shared_ptr<SampleStore> sdStore;      // SD stream, filled by ReadData when observed

  std::string Name() const override { return name; }
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  std::string Unit() const override;
  ChannelType Type() const override { return static_cast<ChannelType>(type); }
  ChannelSyncType Sync() const override { return static_cast<ChannelSyncType>(sync); }
  ChannelDataType DataType() const override { return static_cast<ChannelDataType>(dataType); }
  std::uint32_t Flags() const override { return flags; }
  std::uint32_t ByteOffset() const override { return byteOffset; }
  std::uint8_t BitOffset() const override { return bitOffset; }
  std::uint32_t BitCount() const override { return bitCount; }
  std::size_t DataBytes() const override { return (static_cast<std::size_t>(bitCount) + 7) / 8; }
  std::uint32_t InvalidationBit() const override { return invalBit; }
  const IChannelConversion* ChannelConversion() const override { return cc; }
  const ISourceInformation* SourceInformation() const override { return si; }
  const IMetaData* MetaData() const override { return md; }
  std::vector<IChannel*> ChannelCompositions() const override {
    return std::vector<IChannel*>(members.begin(), members.end());
  }
  const IChannelGroup* ChannelGroup() const override;
  const IChannel* Parent() const override { return parent; }
};

class ChannelGroupImpl final : public IChannelGroup {
 public:
  std::uint64_t pos = 0;
  std::string name;
  const IMetaData* md = nullptr;
  const SourceImpl* si = nullptr;
  std::uint64_t firstCn = 0;
  std::uint64_t recordId = 0, cycleCount = 0;
  std::uint16_t flags = 0, pathSeparator = 0;
  std::uint32_t dataBytes = 0, invalBytes = 0;
  std::vector<std::unique_ptr<ChannelImpl>> owned;
  std::vector<ChannelImpl*> all;  // depth-first
  std::vector<ChannelImpl*> top;
  DataGroupImpl* dg = nullptr;
  std::shared_ptr<SampleStore> store;  // created when an observer needs this group's records

  std::uint64_t recordSize() const { return static_cast<std::uint64_t>(dataBytes) + invalBytes; }
  bool isVlsd() const { return (flags & CgFlag::VlsdChannel) != 0; }

  std::string Name() const override { return name; }
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  std::uint64_t RecordId() const override { return recordId; }
  std::uint64_t NofSamples() const override { return cycleCount; }
  std::uint16_t Flags() const override { return flags; }
  char16_t PathSeparator() const override { return static_cast<char16_t>(pathSeparator); }
  std::uint32_t NofDataBytes() const override { return dataBytes; }
  std::uint32_t NofInvalidBytes() const override { return invalBytes; }
  const ISourceInformation* SourceInformation() const override { return si; }
  const IMetaData* MetaData() const override { return md; }
  std::vector<IChannel*> Channels() const override {
    return std::vector<IChannel*>(all.begin(), all.end());
  }
  std::vector<IChannel*> TopLevelChannels() const override {
    return std::vector<IChannel*>(top.begin(), top.end());
  }
  const IChannel* GetMasterChannel() const override;
  const IChannel* GetChannel(const std::string& name) const override;
  const IDataGroup* DataGroup() const override;
};

class DataGroupImpl final : public IDataGroup {
 public:
  std::uint64_t pos = 0;
  const IMetaData* md = nullptr;
  std::uint8_t recordIdSize = 0;
  std::uint64_t dataLink = 0;
  std::vector<std::unique_ptr<ChannelGroupImpl>> groups;
  std::vector<DataPiece> pieces;  // the record stream
  std::uint64_t streamLength = 0;
  std::string refused;  // why the data cannot be read (empty: readable)
  // Why the data is known to be incomplete (a data block cut off by the end of the file, a broken
  // data list, record counts beyond the data); empty: complete as far as the blocks tell. Such a
  // group can still be read record by record up to the damage (RecordStream), not into observers.
  std::string damage;
  bool lastCut = false;  // the damage is the last data block cut off by the end of the file

  std::vector<IChannelGroup*> ChannelGroups() const override;
  std::uint8_t RecordIdSize() const override { return recordIdSize; }
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  const IMetaData* MetaData() const override { return md; }
  void ClearData() const override;
};

class FileHistoryImpl final : public IFileHistory {
 public:
  std::uint64_t time = 0;
  const IMetaData* md = nullptr;
  std::uint64_t Time() const override { return time; }
  const IMetaData* MetaData() const override { return md; }
  std::string Description() const override { return md ? md->StringProperty("TX") : std::string(); }
  std::string ToolName() const override {
    return md ? md->StringProperty("tool_id") : std::string();
  }
  std::string ToolVendor() const override {
    return md ? md->StringProperty("tool_vendor") : std::string();
  }
  std::string ToolVersion() const override {
    return md ? md->StringProperty("tool_version") : std::string();
  }
  std::string UserName() const override {
    return md ? md->StringProperty("user_name") : std::string();
  }
};

class HeaderImpl final : public IHeader {
 public:
  std::uint64_t startTime = 0;
  std::int16_t tz = 0, dst = 0;
  std::uint8_t timeFlags = 0;
  const IMetaData* md = nullptr;
  std::vector<std::unique_ptr<FileHistoryImpl>> histories;
  std::vector<std::unique_ptr<DataGroupImpl>> groups;
  std::uint64_t firstDg = 0, firstFh = 0;

  std::uint64_t StartTime() const override { return startTime; }
  std::int16_t TzOffsetMin() const override { return tz; }
  std::int16_t DstOffsetMin() const override { return dst; }
  std::uint8_t TimeFlags() const override { return timeFlags; }
  const IMetaData* MetaData() const override { return md; }
  std::vector<IFileHistory*> FileHistories() const override;
  std::vector<IDataGroup*> DataGroups() const override;
  std::string Description() const override { return md ? md->Comment() : std::string(); }
  std::string Author() const override { return property("author"); }
  std::string Department() const override { return property("department"); }
  std::string Project() const override { return property("project"); }
  std::string Subject() const override { return property("subject"); }

 private:
  std::string property(const std::string& name) const;
};

class FileImpl final : public MdfFile {
 public:
  std::string programId, version;
  std::uint16_t versionNumber = 0, stdFlags = 0, customFlags = 0;
  bool finalized = true;
  HeaderImpl* header = nullptr;

  std::string ProgramId() const override { return programId; }
  std::string Version() const override { return version; }
  int MainVersion() const override;
  int MinorVersion() const override;
  bool IsMdf4() const override { return versionNumber >= 400; }
  bool IsFinalized(std::uint16_t& standard_flags, std::uint16_t& custom_flags) const override {
    standard_flags = stdFlags;
    custom_flags = customFlags;
    return finalized;
  }
  const IHeader* Header() const override { return header; }
};

// Everything an observer needs, shared with nothing that can die before it except the channel
// description (owned by the reader).
struct ObserverData {
  const ChannelImpl* cn = nullptr;
  const ChannelGroupImpl* cg = nullptr;
  std::uint64_t nofSamples = 0;
  std::shared_ptr<SampleStore> records;  // the group's records
  std::shared_ptr<SampleStore> values;   // VLSD value stream (SD or VLSD group)
  std::uint64_t recordSize = 0;
  std::uint32_t dataBytes = 0;
  bool usable = true;  // false: the channel cannot be decoded, every sample invalid
  // Field layout.
  std::uint32_t byteOffset = 0;
  std::uint32_t byteCount = 0;  // ceil((bitOffset + bitCount) / 8)
  std::uint8_t bitOffset = 0;
  std::uint32_t bitCount = 0;
  bool bigEndian = false;
  enum class Kind { Unsigned, Signed, Float, Bytes, Text, Virtual } kind = Kind::Unsigned;
  // MLSD size field.
  const ChannelImpl* sizeCn = nullptr;
  std::uint32_t sizeByteOffset = 0, sizeByteCount = 0;
  std::uint8_t sizeBitOffset = 0;
  std::uint32_t sizeBitCount = 0;
  bool sizeBigEndian = false;
  // Invalidation bits to test (the channel's and its structure parents'), as record byte/mask.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> invalBits;
  bool allInvalid = false;
  const ConversionImpl* cc = nullptr;
};

// The decoding description of a channel of a group. Reports through the log what makes the
// channel unreadable unless quiet.
std::shared_ptr<ObserverData> makeObserverData(ChannelGroupImpl& cg, ChannelImpl& cn,
                                               bool quiet = false);

}  // namespace mdf::detail
