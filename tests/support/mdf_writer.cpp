/*
 * Produces MDF 4 bus-log files in memory for tests, with options that choose among layouts a
 * reader must handle. Writer sorts the caller's frames into one GroupLayout per frame kind, then
 * fixes each group's record layout. write() emits, in order, the identification, the HD block and
 * its comment, the FH history, and then the data groups, with every channel group, channel and
 * source block hanging below them. FileBuilder appends zeroed 8-byte-aligned blocks and patches
 * links in place by position, so a link is set once its target has been written. The record stream
 * ends up in DT blocks, in DZ blocks listed under DL and HL blocks, or with its VLSD values in SD
 * blocks. The stream choice follows the compression, block-size, sorting and VLSD options.
 */
#include "tests/support/mdf_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

// Block layouts follow the MDF 4 format: every block but the identification starts with the
// 24-byte header (id "##XX", 4 reserved bytes, U64 length, U64 link count), then its links, then
// its data section. All numbers are little-endian. Blocks start on 8-byte boundaries.

namespace {

// Names the frame field a member reads; fieldValue maps each value to that field, and Payload and
// Extra are filled from the layout instead.
enum class Src {
  BusChannel,
  Id,
  Ide,
  Dlc,
  Dir,
  Edl,
  Brs,
  Esi,
  DataLength,
  ErrorType,
  Payload,
  RecvCount,
  SpecCount,
  Checksum,
  ChecksumModel,
  Baudrate,
  Extra,
};

// Where one member's bits sit in a record; byteOffset counts the 8 master bytes, so the first
// member starts at 8.
struct Member {
  std::string name;  // suffix after "<prefix>." (full name for extras)
  Src src;
  std::uint32_t byteOffset;  // from the first byte after the record id
  std::uint8_t bitOffset;
  std::uint32_t bitCount;
};

// Byte layout of one bus-event group. Byte 0..7 always hold the F64 master channel and the
// composed parent channel covers bytes 8 .. dataBytes-1.
struct GroupLayout {
  FrameKind kind;
  std::string name;
  std::string prefix;
  std::vector<Member> members;
  // Record length without the record id; extra channels grow it one byte each.
  std::uint32_t dataBytes = 0;
  bool hasPayload = false;
  std::uint32_t payloadOffset = 0;
  std::uint32_t payloadBytes = 0;  // bytes of the fixed field (8 for the VLSD offset)
  bool vlsd = false;
  // The value written into every extra channel byte of this group's records.
  std::uint8_t extraValue = 0;
  // Points into the caller's frame vector, which must outlive the Writer.
  std::vector<const MdfLogFrame*> frames;
  std::vector<std::size_t> valueOrder;      // VLSD: stored value j is frame valueOrder[j]'s
  std::vector<std::uint64_t> valueOffsets;  // VLSD: per frame, its value's offset
};

// True for the three CAN kinds; it picks the "CAN" or "LIN" source name and bus type, and only CAN
// groups widen the payload to 64 bytes.
bool isCan(FrameKind k) {
  return k == FrameKind::CanDataFrame || k == FrameKind::CanRemoteFrame ||
         k == FrameKind::CanErrorFrame;
}

// Overwrites bytes in place, least significant first; buf must already reach at + bytes.
void putLe(std::string& buf, std::uint64_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) buf[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendLe(std::string& buf, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) buf.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Copies the bit pattern through memcpy, so the record holds the IEEE bytes of the value.
std::uint64_t doubleBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

std::uint32_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Replaces the five XML special characters, so option strings cannot break the comment markup.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Block positions are byte offsets into buf; since buf grows as blocks are appended, callers keep
// positions rather than pointers.
class FileBuilder {
 public:
  std::string buf;

  // Appends a zeroed block at the next 8-byte boundary; answers its position.
  std::uint64_t block(const char* id, std::uint64_t links, std::uint64_t dataBytes) {
    // Pads with zeros to the next multiple of 8, e.g. size 61 becomes 64.
    buf.resize((buf.size() + 7) & ~std::size_t{7}, '\0');
    std::uint64_t pos = buf.size();
    // Header plus links plus data: an HD block with 6 links and 32 data bytes is 24 + 48 + 32 =
    // 104 bytes.
    std::uint64_t length = 24 + 8 * links + dataBytes;
    buf.resize(pos + length, '\0');
    std::memcpy(&buf[pos], id, 4);
    putLe(buf, pos + 8, length, 8);
    putLe(buf, pos + 16, links, 8);
    return pos;
  }
  // Link index counts from the first link after the 24-byte header.
  void link(std::uint64_t block, int index, std::uint64_t target) {
    putLe(buf, block + 24 + 8 * index, target, 8);
  }
  // Position of data-section byte `offset` of a block with `links` links.
  static std::uint64_t at(std::uint64_t block, std::uint64_t links, std::uint64_t offset) {
    return block + 24 + 8 * links + offset;
  }
  void put(std::uint64_t pos, std::uint64_t value, int bytes) { putLe(buf, pos, value, bytes); }

  // TX or MD block: the text, a NUL, zero fill up to a multiple of 8.
  std::uint64_t text(const char* id, const std::string& s) {
    // Text plus one NUL rounded up to 8, e.g. "abc" needs 4 and gets 8; the NUL and fill come from
    // the block being zeroed.
    std::uint64_t size = (s.size() + 1 + 7) & ~std::uint64_t{7};
    std::uint64_t pos = block(id, 0, size);
    std::memcpy(&buf[pos + 24], s.data(), s.size());
    return pos;
  }
};

// Turns rows of `columns` bytes into column-major order: "abcdef" with 3 columns becomes "adbecf".
// Bytes after the last full row keep their places, and 0 columns or less than one row returns the
// input unchanged.
std::string transposeColumns(const std::string& in, std::uint32_t columns) {
  if (columns == 0) return in;
  std::size_t rows = in.size() / columns;
  if (rows == 0) return in;
  std::string out = in;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) out[c * rows + r] = in[r * columns + c];
  return out;
}

class Writer {
 public:
  // Groups are created in the order their kind first appears among the frames, and frames of a
  // kind without a group name are dropped. Layout runs only after all frames are gathered, since a
  // CAN payload field widens when any frame carries more than 8 bytes.
  Writer(const MdfLogOptions& o, const std::vector<MdfLogFrame>& frames)
      : opt_(o), frames_(frames) {
    for (const auto& f : frames) {
      if (mdfLogGroupName(f.kind).empty()) continue;  // not a bus event
      GroupLayout* g = find(f.kind);
      if (!g) g = add(f.kind);
      g->frames.push_back(&f);
    }
    if (opt_.writeEmptyGroups) {
      // Adds a group with no frames for every kind 1 to 8 still missing; find keeps kinds unique.
      for (int k = 1; k <= 8; ++k)
        if (!find(static_cast<FrameKind>(k))) add(static_cast<FrameKind>(k));
    }
    for (auto& g : groups_) layout(g);
  }

  std::string write() {
    writeIdentification();
    // Link 5 of HD is the comment, link 1 the first FH block, link 0 the first data group.
    hd_ = b_.block("##HD", 6, 32);
    b_.put(FileBuilder::at(hd_, 6, 0), opt_.startTimeNs, 8);
    b_.link(hd_, 5, b_.text("##MD", headerComment()));
    writeHistory();
    // Sorted files get one data group per frame kind, chained through link 0 of each DG; unsorted
    // files put every group into one DG.
    if (opt_.sorted) {
      std::uint64_t prev = 0;
      for (auto& g : groups_) {
        std::uint64_t dg = writeDataGroup({&g}, opt_.sortedRecordIdSize);
        if (prev)
          b_.link(prev, 0, dg);
        else
          b_.link(hd_, 0, dg);
        prev = dg;
      }
    } else if (!groups_.empty()) {
      std::vector<GroupLayout*> all;
      for (auto& g : groups_) all.push_back(&g);
      b_.link(hd_, 0, writeDataGroup(all, opt_.recordIdSize));
    }
    // A compression failure anywhere makes the whole result an empty string.
    if (failed_) return {};
    // Runs last so it overwrites the finished values just written.
    if (opt_.unfinished) leaveUnfinished();
    return std::move(b_.buf);
  }

 private:
  const MdfLogOptions& opt_;
  const std::vector<MdfLogFrame>& frames_;
  std::vector<GroupLayout> groups_;  // reserved up front: pointers stay valid
  FileBuilder b_;
  std::uint64_t hd_ = 0;
  bool failed_ = false;
  std::vector<std::uint64_t> channelGroups_;  // positions of the CG blocks
  std::uint64_t lastDt_ = 0;                  // position of the last DT block (0: none)

  // What a writer that stops without finishing leaves: the identification and counts of an
  // unfinished file, and the last DT block's length as it was when the block was begun.
  void leaveUnfinished() {
    // Replaces the identification and writes 0x05 into the 2-byte field at offset 60. It zeroes
    // the cycle count at data offset 8 of every CG and sets the last DT block's length field to
    // staleLength.
    std::memcpy(&b_.buf[0], "UnFinMF ", 8);
    b_.put(60, 0x05, 2);
    for (std::uint64_t cg : channelGroups_) b_.put(FileBuilder::at(cg, 6, 8), 0, 8);
    if (lastDt_ != 0) b_.put(lastDt_ + 8, opt_.staleLength, 8);
  }

  GroupLayout* find(FrameKind k) {
    for (auto& g : groups_)
      if (g.kind == k) return &g;
    return nullptr;
  }
  GroupLayout* add(FrameKind k) {
    // Only the eight named kinds reach add, so reserving 8 keeps the group pointers taken in the
    // constructor valid.
    groups_.reserve(8);
    groups_.push_back(GroupLayout{});
    groups_.back().kind = k;
    return &groups_.back();
  }

  void layout(GroupLayout& g) {
    g.name = mdfLogGroupName(g.kind);
    auto tweak = opt_.groups.find(g.kind);
    // A non-empty memberPrefix from the options replaces the group name as the start of every
    // member name.
    g.prefix = (tweak != opt_.groups.end() && !tweak->second.memberPrefix.empty())
                   ? tweak->second.memberPrefix
                   : g.name;
    g.vlsd = opt_.payload == MdfPayloadStorage::Vlsd;
    // In VLSD mode the payload field is an 8-byte offset whatever the data size; otherwise CAN
    // uses 8 bytes, or 64 if any frame of the group is longer.
    std::uint32_t fixedPayload = 8;
    if (isCan(g.kind))
      for (const auto* f : g.frames)
        if (f->data.size() > 8) fixedPayload = 64;
    std::uint32_t payloadField = g.vlsd ? 8 : fixedPayload;
    auto& m = g.members;
    switch (g.kind) {
      case FrameKind::CanDataFrame:
      case FrameKind::CanErrorFrame:
        // CAN data and error frames share the fixed fields; bits of byte 13 are shared between DLC
        // (0 to 3), Dir (4), EDL (6) and BRS (7).
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8},
             {"ID", Src::Id, 9, 0, 29},
             {"IDE", Src::Ide, 12, 7, 1},
             {"DLC", Src::Dlc, 13, 0, 4},
             {"Dir", Src::Dir, 13, 4, 1},
             {"DataLength", Src::DataLength, 14, 0, 8}};
        if (g.kind == FrameKind::CanDataFrame) {
          m.push_back({"EDL", Src::Edl, 13, 6, 1});
          m.push_back({"BRS", Src::Brs, 13, 7, 1});
          m.push_back({"ESI", Src::Esi, 15, 0, 1});
        } else {
          m.push_back({"ErrorType", Src::ErrorType, 15, 5, 3});
        }
        g.hasPayload = true;
        // With payloadOffset 16, dataBytes becomes 24 for an 8-byte or VLSD field and 80 for a
        // 64-byte field.
        g.payloadOffset = 16;
        break;
      case FrameKind::CanRemoteFrame:
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8},
             {"ID", Src::Id, 9, 0, 29},
             {"IDE", Src::Ide, 12, 7, 1},
             {"DLC", Src::Dlc, 13, 0, 4},
             {"Dir", Src::Dir, 13, 4, 1},
             {"DataLength", Src::DataLength, 14, 0, 8}};
        g.dataBytes = 15;
        break;
      case FrameKind::LinFrame:
      case FrameKind::LinChecksumError:
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8},
             {"ID", Src::Id, 9, 0, 6},
             {"Dir", Src::Dir, 9, 7, 1},
             {"ReceivedDataByteCount", Src::RecvCount, 10, 0, 4},
             {"DataLength", Src::DataLength, 10, 4, 4},
             {"Checksum", Src::Checksum, 19, 0, 8},
             {"ChecksumModel", Src::ChecksumModel, 20, 0, 2}};
        g.hasPayload = true;
        g.payloadOffset = 11;
        payloadField = 8;  // LIN payloads are at most 8 bytes; the VLSD offset is 8 bytes too
        // LIN keeps a fixed 21-byte record: payload at 11 to 18, Checksum at 19, ChecksumModel at
        // 20.
        g.dataBytes = 21;
        break;
      case FrameKind::LinReceiveError:
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8},
             {"ID", Src::Id, 9, 0, 6},
             {"SpecifiedDataByteCount", Src::SpecCount, 10, 0, 4},
             {"ReceivedDataByteCount", Src::RecvCount, 10, 4, 4}};
        g.dataBytes = 11;
        break;
      case FrameKind::LinTransmissionError:
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8},
             {"ID", Src::Id, 9, 0, 6},
             {"SpecifiedDataByteCount", Src::SpecCount, 10, 0, 4}};
        g.dataBytes = 11;
        break;
      case FrameKind::LinSyncError:
        m = {{"BusChannel", Src::BusChannel, 8, 0, 8}, {"Baudrate", Src::Baudrate, 9, 0, 32}};
        g.dataBytes = 13;
        break;
      case FrameKind::None:
        break;
    }
    if (g.hasPayload) {
      g.payloadBytes = payloadField;
      m.push_back(
          {"DataBytes", Src::Payload, g.payloadOffset, 0,
           g.vlsd ? 8u * static_cast<std::uint32_t>(opt_.vlsdOffsetBytes) : 8 * payloadField});
      if (g.dataBytes == 0) g.dataBytes = g.payloadOffset + payloadField;
    }
    // Prefixing happens before extras are added, so extra channel names stay exactly as given.
    for (auto& mem : m) mem.name = g.prefix + "." + mem.name;
    if (tweak != opt_.groups.end()) {
      g.extraValue = tweak->second.extraValue;
      for (const auto& extra : tweak->second.extraChannels)
        m.push_back({extra, Src::Extra, g.dataBytes++, 0, 8});
    }
  }

  // In fixed mode DataLength is capped at the field size: a 12-byte payload in an 8-byte field
  // reports 8, while VLSD reports the full length.
  static std::uint64_t fieldValue(const GroupLayout& g, const Member& mem, const MdfLogFrame& f) {
    switch (mem.src) {
      case Src::BusChannel:
        return f.busChannel;
      case Src::Id:
        return f.id;
      case Src::Ide:
        return f.ide;
      case Src::Dlc:
        return f.dlc;
      case Src::Dir:
        return f.dir;
      case Src::Edl:
        return f.edl;
      case Src::Brs:
        return f.brs;
      case Src::Esi:
        return f.esi;
      case Src::DataLength:
        return g.vlsd ? f.data.size() : std::min<std::size_t>(f.data.size(), g.payloadBytes);
      case Src::ErrorType:
        return f.errorType;
      case Src::RecvCount:
        return f.linReceivedDataByteCount;
      case Src::SpecCount:
        return f.linSpecifiedDataByteCount;
      case Src::Checksum:
        return f.linChecksum;
      case Src::ChecksumModel:
        return f.linChecksumModel;
      case Src::Baudrate:
        // The baudrate goes in as the raw bits of the float, matching the float data type its
        // channel gets.
        return floatBits(f.linBaudrate);
      case Src::Extra:
        return g.extraValue;
      case Src::Payload:
        return 0;
    }
    return 0;
  }

  // Appends the record of one frame (without record id) to out. vlsdOffset is the frame's
  // entry in the group's VLSD stream.
  void appendRecord(std::string& out, const GroupLayout& g, const MdfLogFrame& f,
                    std::uint64_t vlsdOffset) {
    // The record starts zeroed and fields are ORed in, so members that share a byte combine
    // instead of overwriting one another.
    std::size_t rec = out.size();
    out.resize(rec + g.dataBytes, '\0');
    putLe(out, rec, doubleBits(f.time), 8);
    for (const auto& mem : g.members) {
      if (mem.src == Src::Payload) {
        if (g.vlsd) {
          // Fills all 8 bytes with 0xA5, then overwrites the low vlsdOffsetBytes with the offset;
          // with 4 offset bytes the upper four stay 0xA5.
          putLe(out, rec + mem.byteOffset, ~0ull / 0xFF * 0xA5, 8);
          putLe(out, rec + mem.byteOffset, vlsdOffset, opt_.vlsdOffsetBytes);
        } else {
          std::size_t n = std::min<std::size_t>(f.data.size(), g.payloadBytes);
          // Short payloads are padded with fixedFill; longer ones are cut at payloadBytes.
          std::memset(&out[rec + mem.byteOffset], opt_.fixedFill, g.payloadBytes);
          std::memcpy(&out[rec + mem.byteOffset], f.data.data(), n);
        }
        continue;
      }
      // Values wider than the member are cut to its bit count: an ID is kept to 29 bits for CAN
      // and 6 for LIN.
      std::uint64_t mask = mem.bitCount >= 64 ? ~0ull : ((1ull << mem.bitCount) - 1);
      std::uint64_t v = (fieldValue(g, mem, f) & mask) << mem.bitOffset;
      // Bytes touched by the shifted value: IDE at bit 7 with 1 bit needs one byte, the 29-bit ID
      // at bit 0 needs four.
      std::uint32_t bytes = (mem.bitOffset + mem.bitCount + 7) / 8;
      for (std::uint32_t i = 0; i < bytes; ++i)
        out[rec + mem.byteOffset + i] |= static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  }

  void writeIdentification() {
    b_.buf.assign(64, '\0');
    std::memcpy(&b_.buf[0], "MDF     ", 8);
    char version[16];
    // The version number becomes text with two decimals, e.g. 410 gives "4.10", then it is padded
    // with spaces to 8 bytes.
    std::snprintf(version, sizeof version, "%d.%02d", opt_.version / 100, opt_.version % 100);
    std::string vt(version);
    vt.resize(8, ' ');
    std::memcpy(&b_.buf[8], vt.data(), 8);
    // Up to 8 bytes of the program id are copied; shorter ids leave zero bytes.
    std::memcpy(&b_.buf[16], opt_.programId.data(),
                std::min<std::size_t>(8, opt_.programId.size()));
    b_.put(28, static_cast<std::uint16_t>(opt_.version), 2);
  }

  std::string headerComment() const {
    // A given hdCommentXml replaces the whole generated comment unchanged.
    if (!opt_.hdCommentXml.empty()) return opt_.hdCommentXml;
    std::string props =
        "<e name=\"serial number\" type=\"string\">" + xmlEscape(opt_.serialNumber) + "</e>\n" +
        "<e name=\"session\" type=\"integer\">" + std::to_string(opt_.session) + "</e>\n" +
        "<e name=\"split\" type=\"integer\">" + std::to_string(opt_.split) + "</e>\n";
    if (opt_.propertiesInTree) props = "<tree name=\"Device Information\">\n" + props + "</tree>\n";
    return "<HDcomment>\n<TX>Bus log</TX>\n<common_properties>\n" + props +
           "</common_properties>\n</HDcomment>\n";
  }

  void writeHistory() {
    std::string xml = "<FHcomment>\n<TX>File created by the logger</TX>\n";
    // tool_id and tool_vendor appear only when set; the tool version text is fixed.
    if (opt_.toolId) xml += "<tool_id>" + xmlEscape(*opt_.toolId) + "</tool_id>\n";
    if (opt_.toolVendor) xml += "<tool_vendor>" + xmlEscape(*opt_.toolVendor) + "</tool_vendor>\n";
    xml += "<tool_version>1.0.0</tool_version>\n</FHcomment>\n";
    std::uint64_t prev = 0;
    // fileHistoryCount blocks are chained through link 0, the first hung on HD; a count of 0
    // writes none.
    for (int i = 0; i < opt_.fileHistoryCount; ++i) {
      std::uint64_t fh = b_.block("##FH", 2, 16);
      b_.put(FileBuilder::at(fh, 2, 0), opt_.startTimeNs, 8);
      // Each FH block gets its own MD block carrying the same XML.
      if (opt_.fileHistoryComment) b_.link(fh, 1, b_.text("##MD", xml));
      if (prev)
        b_.link(prev, 0, fh);
      else
        b_.link(hd_, 1, fh);
      prev = fh;
    }
  }

  // Writes a data stream as DT/SD blocks, DZ blocks under HL, and DL lists as the options ask.
  // Answers the link to store (0 for an empty stream).
  std::uint64_t writeStream(const std::string& stream, const char* type, std::uint32_t columns) {
    if (stream.empty()) return 0;
    std::vector<std::uint64_t> blocks;
    // blockSize 0 means one chunk for the whole stream.
    std::size_t chunk = opt_.blockSize ? opt_.blockSize : stream.size();
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      std::string part = stream.substr(pos, chunk);
      if (!opt_.compress) {
        // type selects the block id from its first letter: "DT" gives DT blocks and remembers the
        // last one, anything else gives SD.
        std::uint64_t blk = b_.block(type[0] == 'D' ? "##DT" : "##SD", 0, part.size());
        std::memcpy(&b_.buf[blk + 24], part.data(), part.size());
        if (type[0] == 'D') lastDt_ = blk;
        blocks.push_back(blk);
        continue;
      }
      std::uint8_t zipType = opt_.transpose ? 1 : 0;
      std::string input = zipType ? transposeColumns(part, columns) : part;
      uLongf size = compressBound(input.size());
      std::string packed(size, '\0');
      if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                    reinterpret_cast<const Bytef*>(input.data()), input.size(),
                    Z_DEFAULT_COMPRESSION) != Z_OK) {
        failed_ = true;
        size = 0;
      }
      packed.resize(size);
      std::uint64_t dz = b_.block("##DZ", 0, 24 + packed.size());
      // DZ data section: original block type (2 bytes), zip type at 26, column count at 28 (only
      // when transposed), original size at 32, packed size at 40, packed bytes from 48.
      std::memcpy(&b_.buf[dz + 24], type, 2);
      b_.put(dz + 26, zipType, 1);
      b_.put(dz + 28, zipType ? columns : 0, 4);
      b_.put(dz + 32, part.size(), 8);
      b_.put(dz + 40, packed.size(), 8);
      std::memcpy(&b_.buf[dz + 48], packed.data(), packed.size());
      blocks.push_back(dz);
    }
    // A single uncompressed block is linked directly; several blocks, or any compressed data, go
    // through DL lists.
    if (blocks.size() == 1 && !opt_.compress) return blocks[0];
    // DL chain, at most 4 blocks per list, offsets counted over the whole stream.
    std::uint64_t first = 0, prev = 0, offset = 0;
    for (std::size_t i = 0; i < blocks.size(); i += 4) {
      std::size_t n = std::min<std::size_t>(4, blocks.size() - i);
      std::uint64_t dl = b_.block("##DL", 1 + n, 8 + 8 * n);
      for (std::size_t j = 0; j < n; ++j) {
        b_.link(dl, 1 + j, blocks[i + j]);
        b_.put(FileBuilder::at(dl, 1 + n, 8 + 8 * j), offset, 8);
        // Offsets add up the chunk sizes, the last chunk being shorter: 10 bytes in chunks of 4
        // give offsets 0, 4 and 8.
        offset += std::min(chunk, stream.size() - (i + j) * chunk);
      }
      // The entry count sits at data offset 4 and the offsets start at 8.
      b_.put(FileBuilder::at(dl, 1 + n, 4), n, 4);
      if (prev)
        b_.link(prev, 0, dl);
      else
        first = dl;
      prev = dl;
    }
    if (!opt_.compress) return first;
    // Compressed streams always end under an HL block, whose byte at data offset 2 repeats the zip
    // type.
    std::uint64_t hl = b_.block("##HL", 1, 16);
    b_.link(hl, 0, first);
    b_.put(FileBuilder::at(hl, 1, 2), opt_.transpose ? 1 : 0, 1);
    return hl;
  }

  std::uint64_t writeChannel(const std::string& name, std::uint8_t type, std::uint8_t sync,
                             std::uint8_t dataType, std::uint32_t byteOffset,
                             std::uint8_t bitOffset, std::uint32_t bitCount, std::uint32_t flags) {
    // The name TX block goes in link 2; the data fields written below are the first 16 of the 72
    // data bytes, the rest stay zero.
    std::uint64_t cn = b_.block("##CN", 8, 72);
    b_.link(cn, 2, b_.text("##TX", name));
    std::uint64_t d = FileBuilder::at(cn, 8, 0);
    b_.put(d + 0, type, 1);
    b_.put(d + 1, sync, 1);
    b_.put(d + 2, dataType, 1);
    b_.put(d + 3, bitOffset, 1);
    b_.put(d + 4, byteOffset, 4);
    b_.put(d + 8, bitCount, 4);
    b_.put(d + 12, flags, 4);
    return cn;
  }

  std::uint64_t writeChannelGroup(std::uint64_t recordId, std::uint64_t cycles, std::uint16_t flags,
                                  std::uint64_t bytes) {
    std::uint64_t cg = b_.block("##CG", 6, 32);
    channelGroups_.push_back(cg);
    std::uint64_t d = FileBuilder::at(cg, 6, 0);
    b_.put(d + 0, recordId, 8);
    b_.put(d + 8, cycles, 8);
    b_.put(d + 16, flags, 2);
    // Channel groups without flag bit 0 get '.' as path separator; VLSD groups (flags 0x0001) get
    // 0.
    b_.put(d + 18, flags & 1 ? 0 : '.', 2);
    b_.put(d + 24, bytes, 8);  // data bytes, invalidation bytes 0 (VLSD group: total bytes)
    return cg;
  }

  // Channels of a bus-event group: the master, then the composed parent with its members.
  // payloadLink is the data link of a VLSD payload channel.
  std::uint64_t writeChannels(const GroupLayout& g, std::uint64_t* payloadChannel) {
    // The master is an 8-byte float time channel at byte 0; the parent spans bytes 8 to
    // dataBytes-1, e.g. 24 data bytes give 128 bits.
    std::uint64_t master = writeChannel(opt_.masterName, 2, 1, 4, 0, 0, 64, 0);
    std::uint64_t parent = writeChannel(g.prefix, 0, 0, 10, 8, 0, 8 * (g.dataBytes - 8), 0x400);
    b_.link(master, 0, parent);
    std::uint64_t prev = 0;
    for (const auto& mem : g.members) {
      bool payload = mem.src == Src::Payload;
      // Only a VLSD payload gets channel type 1; its data link is set later by writeDataGroup.
      std::uint8_t type = payload && g.vlsd ? 1 : 0;
      std::uint8_t dataType = payload ? 10 : (mem.src == Src::Baudrate ? 4 : 0);
      std::uint64_t cn = writeChannel(mem.name, type, 0, dataType, mem.byteOffset, mem.bitOffset,
                                      mem.bitCount, 0x400);
      if (payload) *payloadChannel = cn;
      // The first member hangs from link 1 of the parent and the rest are chained through link 0.
      if (prev)
        b_.link(prev, 0, cn);
      else
        b_.link(parent, 1, cn);
      prev = cn;
    }
    return master;
  }

  std::uint64_t writeDataGroup(const std::vector<GroupLayout*>& groups, int idSize) {
    std::uint64_t dg = b_.block("##DG", 4, 8);
    // The record id size goes into the DG's first data byte; 0 means records carry no id.
    b_.put(FileBuilder::at(dg, 4, 0), idSize, 1);
    // Record ids start at 1 in group order, and a VLSD channel group takes the id right after its
    // owner's.
    std::uint64_t recordId = 1, prevCg = 0;
    struct Placed {
      GroupLayout* g;
      std::uint64_t id, vlsdId, payloadChannel, vlsdCg;
      std::string vlsdStream;
    };
    std::vector<Placed> placed;
    auto chain = [&](std::uint64_t cg) {
      if (prevCg)
        b_.link(prevCg, 0, cg);
      else
        b_.link(dg, 1, cg);
      prevCg = cg;
    };
    for (GroupLayout* g : groups) {
      Placed p{g, recordId++, 0, 0, 0, {}};
      std::uint64_t cg = writeChannelGroup(p.id, g->frames.size(), 0x0006, g->dataBytes);
      b_.link(cg, 2, b_.text("##TX", g->name));
      std::uint64_t si = b_.block("##SI", 3, 8);
      b_.link(si, 0, b_.text("##TX", isCan(g->kind) ? "CAN" : "LIN"));
      b_.put(FileBuilder::at(si, 3, 0), 2, 1);                       // source type: bus
      b_.put(FileBuilder::at(si, 3, 1), isCan(g->kind) ? 2 : 3, 1);  // bus type: CAN / LIN
      b_.link(cg, 3, si);
      b_.link(cg, 1, writeChannels(*g, &p.payloadChannel));
      chain(cg);
      if (g->hasPayload && g->vlsd) {
        g->valueOffsets.assign(g->frames.size(), 0);
        g->valueOrder.resize(g->frames.size());
        for (std::size_t j = 0; j < g->frames.size(); ++j) g->valueOrder[j] = j;
        // A valueOrder callback must answer a permutation of 0 .. n-1, so that every frame gets
        // one offset; values are then stored in that order.
        if (opt_.valueOrder) g->valueOrder = opt_.valueOrder(g->frames.size());
        for (std::size_t j = 0; j < g->valueOrder.size(); ++j) {
          const std::string& data = g->frames[g->valueOrder[j]]->data;
          g->valueOffsets[g->valueOrder[j]] = p.vlsdStream.size();
          // Each stored value is a 4-byte length and its bytes, and valueOffsets point at that
          // length prefix.
          appendLe(p.vlsdStream, data.size(), 4);
          p.vlsdStream += data;
        }
        if (idSize > 0) {
          p.vlsdId = recordId++;
          // The VLSD group's byte count leaves out the 4-byte length prefixes.
          std::uint64_t valueBytes = p.vlsdStream.size() - 4 * g->frames.size();
          p.vlsdCg = writeChannelGroup(p.vlsdId, g->frames.size(), 0x0001, valueBytes);
          b_.link(p.payloadChannel, 5, p.vlsdCg);
          chain(p.vlsdCg);
        } else {
          // Without record ids the values cannot share the record stream, so they go to their own
          // SD stream on the payload channel's data link.
          b_.link(p.payloadChannel, 5, writeStream(p.vlsdStream, "SD", 8));
        }
      }
      placed.push_back(std::move(p));
    }

    // Record stream.
    std::string stream;
    // Only the first group is written here, which holds because sorted mode passes one group per
    // data group.
    if (idSize == 0) {
      GroupLayout* g = groups.front();
      stream.reserve(g->frames.size() * g->dataBytes);
      for (std::size_t i = 0; i < g->frames.size(); ++i)
        appendRecord(stream, *g, *g->frames[i], g->valueOffsets.empty() ? 0 : g->valueOffsets[i]);
    } else {
      // Records go out in the caller's frame order.
      std::vector<std::size_t> counts(placed.size(), 0);
      // Maps a frame kind's value to its entry in placed; kinds not in this data group stay -1 and
      // their frames are skipped.
      int slot[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
      for (std::size_t i = 0; i < placed.size(); ++i)
        slot[static_cast<int>(placed[i].g->kind)] = static_cast<int>(i);
      for (const MdfLogFrame& f : frames_) {
        if (mdfLogGroupName(f.kind).empty() || slot[static_cast<int>(f.kind)] < 0) continue;
        Placed& p = placed[static_cast<std::size_t>(slot[static_cast<int>(f.kind)])];
        // k counts this group's frames seen so far, so the k-th frame of a kind in caller order
        // uses the k-th stored offset.
        std::size_t& k = counts[static_cast<std::size_t>(&p - placed.data())];
        if (p.vlsdId) {
          // The VLSD record comes just before the record that refers to it: id, 4-byte length,
          // then the bytes of the k-th stored value.
          const std::string& data = p.g->frames[p.g->valueOrder[k]]->data;
          appendLe(stream, p.vlsdId, idSize);
          appendLe(stream, data.size(), 4);
          stream += data;
        }
        appendLe(stream, p.id, idSize);
        appendRecord(stream, *p.g, f, p.g->valueOffsets.empty() ? 0 : p.g->valueOffsets[k]);
        ++k;
      }
    }
    // The column count comes from the first group's record size plus the id bytes.
    std::uint32_t columns = groups.front()->dataBytes + static_cast<std::uint32_t>(idSize);
    b_.link(dg, 2, writeStream(stream, "DT", columns));
    return dg;
  }
};

}  // namespace

// An empty name marks FrameKind::None, which the Writer treats as not a bus event.
std::string mdfLogGroupName(FrameKind kind) {
  switch (kind) {
    case FrameKind::CanDataFrame:
      return "CAN_DataFrame";
    case FrameKind::CanRemoteFrame:
      return "CAN_RemoteFrame";
    case FrameKind::CanErrorFrame:
      return "CAN_ErrorFrame";
    case FrameKind::LinFrame:
      return "LIN_Frame";
    case FrameKind::LinChecksumError:
      return "LIN_ChecksumError";
    case FrameKind::LinReceiveError:
      return "LIN_ReceiveError";
    case FrameKind::LinTransmissionError:
      return "LIN_TransmissionError";
    case FrameKind::LinSyncError:
      return "LIN_SyncError";
    case FrameKind::None:
      break;
  }
  return {};
}

std::string writeMdfLog(const MdfLogOptions& options, const std::vector<MdfLogFrame>& frames) {
  // An empty string means compression failed.
  return Writer(options, frames).write();
}

bool writeMdfLogFile(const std::string& path, const MdfLogOptions& options,
                     const std::vector<MdfLogFrame>& frames) {
  std::string bytes = writeMdfLog(options, frames);
  // The file is truncated and written even when the bytes are empty; the result reports only open
  // and write errors.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

MdfLogFrame mdfCanFrame(double time, std::uint8_t channel, std::uint32_t id, bool extended,
                        const std::string& data) {
  MdfLogFrame f;
  f.kind = FrameKind::CanDataFrame;
  f.time = time;
  f.busChannel = channel;
  f.id = id;
  f.ide = extended;
  // DLC is set to the byte count and later kept to its low 4 bits, so 12 bytes stay 12 while 64
  // bytes store 0.
  f.dlc = static_cast<std::uint8_t>(data.size());
  f.data = data;
  return f;
}

MdfLogFrame mdfLinFrame(double time, std::uint8_t channel, std::uint32_t id,
                        const std::string& data) {
  MdfLogFrame f;
  f.kind = FrameKind::LinFrame;
  f.time = time;
  f.busChannel = channel;
  f.id = id;
  // The received byte count is the data size, stored later in 4 bits.
  f.linReceivedDataByteCount = static_cast<std::uint8_t>(data.size());
  f.data = data;
  return f;
}
