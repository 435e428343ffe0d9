// MdfReader: walks the block tree with every link checked, and reads the records of a data
// group into the stores its observers share.

#include "input/mdf/mdf_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string_view>

#include "input/mdf/mdf_data.h"
#include "input/mdf/mdf_internal.h"

namespace mdf {

using namespace detail;

namespace {

// Bounds on how deeply channel structures and conversion references may nest.
constexpr int kMaxCompositionDepth = 16;
constexpr int kMaxConversionDepth = 8;

// Saturates at the largest value instead of wrapping. This keeps sums of claimed lengths
// comparable with the file size; for example, max - 1 + 5 gives max.
std::uint64_t satAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Saturates like satAdd; when a is 0 the result is 0.
std::uint64_t satMul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The text runs up to the first NUL byte, or over all the data when there is none.
std::string textOf(const std::vector<std::uint8_t>& data) {
  auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
  return std::string(data.begin(), nul);
}

}  // namespace

// Parse state of one file. The caches are keyed by block position, so that a block linked from
// several places is read once and its object shared. The unique_ptr values keep the handed-out
// pointers stable.
struct MdfReader::Impl {
  std::unique_ptr<FileAccess> file;
  std::unique_ptr<FileImpl> info;
  std::unique_ptr<HeaderImpl> header;
  bool headerRead = false;
  bool groupsRead = false;
  bool channelsRead = false;

  std::map<std::uint64_t, std::unique_ptr<MetaDataImpl>> metaCache;
  std::map<std::uint64_t, std::string> textCache;
  std::map<std::uint64_t, std::unique_ptr<SourceImpl>> sourceCache;
  std::map<std::uint64_t, std::unique_ptr<ConversionImpl>> convCache;
  // List elements and data blocks go in here, so that a second claim fails. Shared blocks such as
  // texts and conversions are never claimed.
  std::set<std::uint64_t> claimed;      // blocks that may belong to one place only
  // stretchStale uses this to find the block that follows the last data block.
  std::set<std::uint64_t> blockStarts;  // every block position met

  // ---- blocks ------------------------------------------------------------------------------

  // Reads a block's header, at most maxLinks links and at most maxData bytes of its data section
  // (structure blocks need only their fixed fields, however long they claim to be).
  Block readBlock(std::uint64_t pos, std::initializer_list<std::string_view> ids,
                  const std::string& what,
                  std::uint64_t maxData = std::numeric_limits<std::uint64_t>::max(),
                  std::uint64_t maxLinks = std::numeric_limits<std::uint64_t>::max(),
                  bool cutOk = false) {
    // The first 64 bytes are the identification block that the constructor reads, so no link may
    // point below them. A block header is "##", a two-character id, then the length at byte 8 and
    // the link count at byte 16.
    if (pos < 64 || !file->inside(pos, 24))
      fail(what + ": link " + hexPos(pos) + " points outside the file");
    std::uint8_t h[24];
    file->read(pos, h, sizeof h);
    Block b;
    b.pos = pos;
    if (h[0] != '#' || h[1] != '#') fail(what + ": no block at " + hexPos(pos));
    b.id.assign(reinterpret_cast<const char*>(h + 2), 2);
    bool allowed = false;
    for (std::string_view id : ids) allowed = allowed || id == b.id;
    if (!allowed) {
      std::string list;
      for (std::string_view id : ids) list += (list.empty() ? "##" : "/##") + std::string(id);
      fail(what + ": block ##" + b.id + " at " + hexPos(pos) + " where " + list + " was expected");
    }
    b.length = le64(h + 8);
    std::uint64_t linkCount = le64(h + 16);
    // Only data blocks pass cutOk. Their length is shortened to what the file still holds, and the
    // block is flagged cut.
    if (cutOk && b.length >= 24 && !file->inside(pos, b.length)) {
      b.length = file->size() - pos;  // a data block cut off by the end of the file
      b.cut = true;
    }
    if (b.length < 24 || !file->inside(pos, b.length))
      fail(what + ": block ##" + b.id + " at " + hexPos(pos) + " has length " +
           std::to_string(b.length) + " beyond the end of the file");
    // The link count is checked against the length first, so dataLength cannot underflow. For
    // example, a length of 40 allows at most 2 links.
    if (linkCount > (b.length - 24) / 8)
      fail(what + ": block ##" + b.id + " at " + hexPos(pos) +
           " has more links than fit its length");
    blockStarts.insert(pos);
    // Only the first maxLinks links are read, but dataPos and dataLength use the full count.
    b.links.resize(static_cast<std::size_t>(std::min(linkCount, maxLinks)));
    if (!b.links.empty()) {
      std::vector<std::uint8_t> raw(b.links.size() * 8);
      file->read(pos + 24, raw.data(), raw.size());
      for (std::size_t i = 0; i < b.links.size(); ++i) b.links[i] = le64(&raw[i * 8]);
    }
    b.dataPos = pos + 24 + 8 * linkCount;
    b.dataLength = b.length - 24 - 8 * linkCount;
    // maxData limits the bytes loaded, not dataLength. addPiece and readText both work from the
    // full dataLength.
    std::uint64_t n = std::min(b.dataLength, maxData);
    b.data.resize(static_cast<std::size_t>(n));
    file->read(b.dataPos, b.data.data(), b.data.size());
    return b;
  }

  static void need(const Block& b, std::size_t links, std::size_t data, const std::string& what) {
    if (b.links.size() < links || b.data.size() < data)
      fail(what + ": block ##" + b.id + " at " + hexPos(b.pos) + " is too short");
  }

  void claim(std::uint64_t pos, const std::string& what) {
    if (!claimed.insert(pos).second)
      fail(what + ": block at " + hexPos(pos) + " is linked twice (cycle)");
  }

  // Walks a linked list: calls f(pos) for each element, guarding against cycles and runaway lists.
  template <typename F>
  void walkList(std::uint64_t first, const std::string& what, F&& f) {
    // Every block takes at least 24 bytes, so no honest list has more elements than file size / 24
    // + 1. For example, a 2400-byte file allows 101. claim catches revisits on top of this.
    std::uint64_t cap = file->size() / 24 + 1;
    std::uint64_t n = 0;
    for (std::uint64_t pos = first; pos != 0;) {
      if (++n > cap) fail(what + ": list longer than the file can hold");
      claim(pos, what);
      pos = f(pos);
    }
  }

  // Text blocks are read whole; their total is bounded so that overlapping blocks cannot make
  // the reading quadratic in the file size.
  std::uint64_t textBudget = 0;
  Block readText(std::uint64_t link, const std::string& what) {
    // No links are read, and the whole data section is loaded.
    Block b = readBlock(link, {"TX", "MD"}, what, std::numeric_limits<std::uint64_t>::max(), 0);
    // The budget is set to twice the file size plus 1 MiB in the constructor. Cache hits in the
    // callers do not use it up.
    if (b.dataLength > textBudget) fail(what + ": text blocks overlap or exceed the file");
    textBudget -= b.dataLength;
    return b;
  }

  std::string readTx(std::uint64_t link, const std::string& what) {
    if (link == 0) return {};
    auto it = textCache.find(link);
    if (it != textCache.end()) return it->second;
    Block b = readText(link, what);
    std::string t = trim(textOf(b.data));
    // An MD block used as plain text is reduced to its comment.
    if (b.id == "MD") {
      MetaDataImpl md(t, true);
      t = md.Comment();
    }
    textCache.emplace(link, t);
    return t;
  }

  const MetaDataImpl* readMeta(std::uint64_t link, const std::string& what) {
    if (link == 0) return nullptr;
    auto it = metaCache.find(link);
    if (it != metaCache.end()) return it->second.get();
    Block b = readText(link, what);
    // The second argument tells MetaDataImpl whether the block is MD rather than TX.
    auto md = std::make_unique<MetaDataImpl>(textOf(b.data), b.id == "MD");
    const MetaDataImpl* out = md.get();
    metaCache.emplace(link, std::move(md));
    return out;
  }

  std::string readUnit(std::uint64_t link, const std::string& what) {
    const MetaDataImpl* md = readMeta(link, what);
    return md ? md->Comment() : std::string();
  }

  const SourceImpl* readSource(std::uint64_t link) {
    if (link == 0) return nullptr;
    auto it = sourceCache.find(link);
    if (it != sourceCache.end()) return it->second.get();
    // Reads 8 data bytes and 3 links: name, path and comment, then type, bus and flags in the
    // first three bytes.
    Block b = readBlock(link, {"SI"}, "source information", 8, 3);
    need(b, 3, 3, "source information");
    auto si = std::make_unique<SourceImpl>();
    si->name = readTx(b.link(0), "source name");
    si->path = readTx(b.link(1), "source path");
    si->md = readMeta(b.link(2), "source comment");
    si->type = b.u8(0);
    si->bus = b.u8(1);
    si->flags = b.u8(2);
    const SourceImpl* out = si.get();
    sourceCache.emplace(link, std::move(si));
    return out;
  }

  const ConversionImpl* readConversion(std::uint64_t link, int depth) {
    if (link == 0) return nullptr;
    auto it = convCache.find(link);
    // The cache is checked before the depth, so a conversion shared by several channels never
    // counts against the limit. A conversion enters the cache only after its references are read,
    // so a reference cycle recurses until the depth check stops it.
    if (it != convCache.end()) return it->second.get();
    if (depth > kMaxConversionDepth)
      fail("conversion: references nest too deeply (cycle?) at " + hexPos(link));
    // The limits match the 16-bit reference and value counts: 24 fixed bytes plus up to 65535
    // values, and 4 fixed links plus up to 65535 references.
    Block b = readBlock(link, {"CC"}, "conversion", 24 + 8 * 65535ull, 4 + 65535ull);
    need(b, 4, 24, "conversion");
    auto cc = std::make_unique<ConversionImpl>();
    cc->name = readTx(b.link(0), "conversion name");
    cc->unit = readUnit(b.link(1), "conversion unit");
    cc->md = readMeta(b.link(2), "conversion comment");
    cc->type = b.u8(0);
    cc->flags = b.u16(2);
    std::uint16_t refCount = b.u16(4);
    std::uint16_t valCount = b.u16(6);
    if (b.links.size() < 4u + refCount)
      fail("conversion at " + hexPos(link) + ": fewer links than references");
    if (b.data.size() < 24u + 8u * valCount)
      fail("conversion at " + hexPos(link) + ": fewer values than declared");
    // Each value slot is kept both as a double and as a 64-bit bit mask from the same eight bytes.
    for (std::uint16_t i = 0; i < valCount; ++i) {
      cc->values.push_back(b.f64(24 + 8u * i));
      cc->masks.push_back(b.u64(24 + 8u * i));
    }
    for (std::uint16_t i = 0; i < refCount; ++i) {
      ConversionImpl::Ref ref;
      std::uint64_t r = b.link(4u + i);
      if (r != 0) {
        ref.present = true;
        std::uint8_t h[4];
        if (r < 64 || !file->inside(r, 4))
          fail("conversion reference " + hexPos(r) + " points outside the file");
        file->read(r, h, 4);
        // Peeks at the block id: a CC is read as a nested conversion. Anything else is read as
        // text, and readBlock fails unless it is TX or MD.
        if (h[2] == 'C' && h[3] == 'C') {
          ref.cc = readConversion(r, depth + 1);
        } else {
          ref.isText = true;
          ref.text = readTx(r, "conversion text");
        }
      }
      cc->refs.push_back(std::move(ref));
    }
    // Thrown only after the block is fully read, and so not cached. readChannelList catches it and
    // leaves that channel without a conversion.
    if (cc->type > 11)
      throw Unsupported("conversion type " + std::to_string(cc->type) + " not supported");
    cc->settleLookup();
    const ConversionImpl* out = cc.get();
    convCache.emplace(link, std::move(cc));
    return out;
  }

  // ---- data block chains ---------------------------------------------------------------------

  void addPiece(const Block& b, bool signalData, std::vector<DataPiece>& out) {
    DataPiece p;
    if (b.id == "DT" || b.id == "SD") {
      p.pos = b.dataPos;
      p.storedLength = p.length = b.dataLength;
    } else {  // DZ
      need(b, 0, 24, "compressed data");
      std::string orig(reinterpret_cast<const char*>(b.data.data()), 2);
      if (orig != (signalData ? "SD" : "DT"))
        throw Unsupported("compressed block at " + hexPos(b.pos) + " holds ##" + orig +
                          " data, not supported here");
      p.zipped = true;
      p.zipType = b.u8(2);
      if (p.zipType > 1)
        throw Unsupported("compression type " + std::to_string(p.zipType) +
                          " (MDF 4.30) not supported");
      p.zipParameter = b.u32(4);
      p.length = b.u64(8);
      p.storedLength = b.u64(16);
      // The saturating bound of 1032 times plus 1024 caps the claimed length of the inflated data,
      // so a small block cannot announce an enormous stream.
      if (p.length > satAdd(satMul(p.storedLength, 1032), 1024))
        fail("compressed block at " + hexPos(b.pos) + " claims more data than deflate can give");
      // A cut block keeps only the compressed bytes it still holds.
      if (b.cut) p.storedLength = std::min(p.storedLength, b.dataLength - 24);
      if (p.storedLength > b.dataLength - 24)
        fail("compressed block at " + hexPos(b.pos) + " claims more bytes than it holds");
      p.pos = b.dataPos + 24;
    }
    out.push_back(p);
    // The piece is pushed before DataCut is thrown, so the pieces up to and including the cut one
    // survive for the catch in the caller.
    if (b.cut)
      throw DataCut("data block at " + hexPos(b.pos) + " is cut off by the end of the file");
  }

  // Peeks at the first block's id. A header list (HL) leads to its data list chain, a DL starts a
  // chain, and anything else is a single data block.
  void collectPieces(std::uint64_t link, bool signalData, std::vector<DataPiece>& out) {
    if (link == 0) return;
    const std::string what = signalData ? "signal data" : "data";
    const char* plain = signalData ? "SD" : "DT";
    std::uint8_t h[4];
    if (link < 64 || !file->inside(link, 4))
      fail(what + ": link " + hexPos(link) + " points outside the file");
    file->read(link, h, 4);
    std::string id(reinterpret_cast<const char*>(h + 2), 2);
    if (id == "LD" || id == "DV" || id == "DI")
      throw Unsupported("column-oriented storage (MDF 4.2) not supported");
    if (id == "HL") {
      claim(link, what);
      Block hl = readBlock(link, {"HL"}, what, 8, 1);
      need(hl, 1, 0, what);
      walkDl(hl.link(0), signalData, out);
      return;
    }
    if (id == "DL") {
      walkDl(link, signalData, out);
      return;
    }
    claim(link, what);
    Block b =
        readBlock(link, {plain, "DZ"}, what, 24, std::numeric_limits<std::uint64_t>::max(), true);
    addPiece(b, signalData, out);
  }

  // In each DL, link 0 is the next list and links 1 onwards are data blocks. The data sections of
  // DL blocks are not loaded at all.
  void walkDl(std::uint64_t first, bool signalData, std::vector<DataPiece>& out) {
    const std::string what = signalData ? "signal data list" : "data list";
    const char* plain = signalData ? "SD" : "DT";
    bool ended = false;
    walkList(first, what, [&](std::uint64_t pos) -> std::uint64_t {
      Block dl = readBlock(pos, {"DL"}, what, 0);
      need(dl, 1, 0, what);
      for (std::size_t i = 1; i < dl.links.size(); ++i) {
        std::uint64_t l = dl.links[i];
        // An empty slot ends the whole chain, including any later DL blocks.
        if (l == 0) {
          warn(what + " at " + hexPos(pos) + " has an empty slot; the list ends there");
          ended = true;
          return 0;
        }
        claim(l, what);
        Block b =
            readBlock(l, {plain, "DZ"}, what, 24, std::numeric_limits<std::uint64_t>::max(), true);
        addPiece(b, signalData, out);
      }
      return ended ? 0 : dl.link(0);
    });
  }

  // ---- tree ----------------------------------------------------------------------------------

  void readHeader() {
    if (headerRead) return;
    // The HD block sits right after the identification block at 64. Its links are the first data
    // group (0), the first file history (1) and the comment (5). Its data hold the start time at
    // 0, the time zone at 8, daylight saving at 10, and the time flags at 12.
    Block hd = readBlock(64, {"HD"}, "header", 32, 6);
    need(hd, 6, 13, "header");
    header = std::make_unique<HeaderImpl>();
    header->firstDg = hd.link(0);
    header->firstFh = hd.link(1);
    header->md = readMeta(hd.link(5), "header comment");
    header->startTime = hd.u64(0);
    // The two 16-bit offsets are reinterpreted as signed.
    header->tz = static_cast<std::int16_t>(hd.u16(8));
    header->dst = static_cast<std::int16_t>(hd.u16(10));
    header->timeFlags = hd.u8(12);
    walkList(header->firstFh, "file history", [&](std::uint64_t pos) -> std::uint64_t {
      Block fh = readBlock(pos, {"FH"}, "file history", 16, 2);
      need(fh, 2, 8, "file history");
      auto h = std::make_unique<FileHistoryImpl>();
      h->time = fh.u64(0);
      h->md = readMeta(fh.link(1), "file history comment");
      header->histories.push_back(std::move(h));
      return fh.link(0);
    });
    // The header is published to the file info only after every history has been read.
    info->header = header.get();
    headerRead = true;
  }

  void readGroups() {
    if (groupsRead) return;
    readHeader();
    walkList(header->firstDg, "data group", [&](std::uint64_t pos) -> std::uint64_t {
      // DG links are next (0), first channel group (1), data (2) and comment (3). Byte 0 is the
      // record id size.
      Block b = readBlock(pos, {"DG"}, "data group", 8, 4);
      need(b, 4, 1, "data group");
      auto dg = std::make_unique<DataGroupImpl>();
      dg->pos = pos;
      dg->dataLink = b.link(2);
      dg->md = readMeta(b.link(3), "data group comment");
      dg->recordIdSize = b.u8(0);
      if (dg->recordIdSize != 0 && dg->recordIdSize != 1 && dg->recordIdSize != 2 &&
          dg->recordIdSize != 4 && dg->recordIdSize != 8)
        fail("data group at " + hexPos(pos) + ": record id size " +
             std::to_string(dg->recordIdSize));
      readChannelGroups(*dg, b.link(1));
      header->groups.push_back(std::move(dg));
      return b.link(0);
    });
    // Data chains are followed only after every group is listed.
    for (auto& dg : header->groups) readDataChain(*dg);
    groupsRead = true;
  }

  // Record counts: taken from the data for an unfinished file, else checked against it. Done
  // once all blocks are known, so that the last data block of an unfinished file can be
  // stretched up to the next block.
  bool countsDone = false;
  void settleCounts() {
    if (countsDone) return;
    if (!info->finalized) patchUnfinalized();
    // One bodiless sum over all groups makes the bound in checkCounts apply to the whole file.
    std::uint64_t bodiless = 0;
    for (auto& dg : header->groups) checkCounts(*dg, bodiless);
    countsDone = true;
  }

  void readChannelGroups(DataGroupImpl& dg, std::uint64_t first) {
    std::set<std::uint64_t> ids;
    walkList(first, "channel group", [&](std::uint64_t pos) -> std::uint64_t {
      // CG links are next (0), first channel (1), name (2), source (3) and comment (5). The data
      // hold the record id (0), cycle count (8), flags (16), path separator (18), data bytes (24)
      // and invalidation bytes (28).
      Block b = readBlock(pos, {"CG"}, "channel group", 32, 6);
      need(b, 6, 32, "channel group");
      auto cg = std::make_unique<ChannelGroupImpl>();
      cg->pos = pos;
      cg->dg = &dg;
      cg->name = readTx(b.link(2), "channel group name");
      cg->si = readSource(b.link(3));
      cg->md = readMeta(b.link(5), "channel group comment");
      cg->firstCn = b.link(1);
      cg->recordId = b.u64(0);
      cg->cycleCount = b.u64(8);
      cg->flags = b.u16(16);
      cg->pathSeparator = b.u16(18);
      cg->dataBytes = b.u32(24);
      cg->invalBytes = b.u32(28);
      // VLSD groups keep no invalidation bytes, so their records are sized without them.
      if (cg->isVlsd()) cg->invalBytes = 0;
      if (dg.recordIdSize > 0 && !ids.insert(cg->recordId).second)
        fail("data group at " + hexPos(dg.pos) + ": record id " + std::to_string(cg->recordId) +
             " used twice");
      // The id must fit in the id size. For example, with a 1-byte size, id 256 gives 256 >> 8 = 1
      // and fails.
      if (dg.recordIdSize > 0 && dg.recordIdSize < 8 && cg->recordId >> (8 * dg.recordIdSize) != 0)
        fail("channel group at " + hexPos(pos) + ": record id does not fit the record id size");
      dg.groups.push_back(std::move(cg));
      return b.link(0);
    });
    // Without record ids, records cannot be told apart, so one group at most is allowed, and it
    // must not be VLSD.
    if (dg.recordIdSize == 0 && dg.groups.size() > 1)
      fail("data group at " + hexPos(dg.pos) + ": several channel groups without record ids");
    if (dg.recordIdSize == 0 && !dg.groups.empty() && dg.groups[0]->isVlsd())
      fail("data group at " + hexPos(dg.pos) + ": variable-length group without record ids");
  }

  // A data chain that breaks off (cut file, link outside the file, wrong block) keeps the pieces
  // before the break; the group is marked damaged.
  void noteDamage(DataGroupImpl& dg, const MdfException& e, bool logged) {
    // Only the first damage is kept. logged suppresses the warning.
    if (dg.damage.empty()) dg.damage = e.what();
    if (!logged) warn("data group at " + hexPos(dg.pos) + ": " + e.what());
  }

  void readDataChain(DataGroupImpl& dg) {
    try {
      collectPieces(dg.dataLink, false, dg.pieces);
    } catch (const Unsupported& e) {
      dg.refused = e.what();
      dg.pieces.clear();
      MdfLogStream::Log(MdfLogSeverity::kError,
                        "data group at " + hexPos(dg.pos) + ": " + dg.refused);
      return;
    } catch (const DataCut& e) {
      // An unfinished file whose last block length is stale ends inside that block: no word.
      noteDamage(dg, e, !info->finalized && (info->stdFlags & 0x04) != 0);
      dg.lastCut = true;
    } catch (const MdfException& e) {
      noteDamage(dg, e, true);
    }
    // The stream length is the uncompressed length of all pieces kept.
    for (const DataPiece& p : dg.pieces) dg.streamLength = satAdd(dg.streamLength, p.length);
    for (const auto& cg : dg.groups) {
      // A remote master refuses the group but keeps its pieces.
      if (cg->flags & CgFlag::RemoteMaster) {
        dg.refused = "channel group with a remote master (column storage) not supported";
        MdfLogStream::Log(MdfLogSeverity::kError,
                          "data group at " + hexPos(dg.pos) + ": " + dg.refused);
      }
    }
  }

  // The cycle counts must fit in the bytes the data blocks hold. Records without any bytes
  // cannot be checked against the data: their counts, summed over the whole file in bodiless,
  // may not exceed the file size (each such group costs less than 200 bytes of blocks, so a
  // bound per group would still let a small file ask for millions of records).
  void checkCounts(DataGroupImpl& dg, std::uint64_t& bodiless) {
    // Each record takes the id size plus the record size. VLSD records are counted at 4 bytes
    // each. For example, id size 1, a record size of 8 and 100 cycles need 900 bytes.
    if (!dg.refused.empty()) return;
    std::uint64_t needed = 0;
    for (const auto& cg : dg.groups) {
      std::uint64_t per = dg.recordIdSize + (cg->isVlsd() ? 4 : cg->recordSize());
      if (per == 0) {
        bodiless = satAdd(bodiless, cg->cycleCount);
        if (bodiless > file->size())
          fail("channel group at " + hexPos(cg->pos) +
               ": record count beyond what the file can hold");
        continue;
      }
      needed = satAdd(needed, satMul(per, cg->cycleCount));
    }
    // Short data only becomes damage when the group has none yet. Damage makes readData and
    // observer creation throw.
    if (needed > dg.streamLength && dg.damage.empty()) {
      dg.damage = "records need " + std::to_string(needed) + " bytes but the data holds " +
                  std::to_string(dg.streamLength);
      warn("data group at " + hexPos(dg.pos) + ": " + dg.damage);
    }
  }

  // An unfinished file: the length of the last data block of the file may be stale (flag 4):
  // that block is stretched up to the next block (or the end of the file), and the records of
  // every data group are counted.
  void patchUnfinalized() {
    warn("file is not finalized; record counts are taken from the data");
    DataGroupImpl* staleDg = nullptr;
    // Picks the uncompressed piece lying furthest into the file over all groups that are not
    // refused.
    if (info->stdFlags & 0x04) {
      std::uint64_t lastPos = 0;
      for (auto& dg : header->groups) {
        if (!dg->refused.empty()) continue;
        for (const DataPiece& p : dg->pieces) {
          if (!p.zipped && p.pos >= lastPos) {
            lastPos = p.pos;
            staleDg = dg.get();
          }
        }
      }
      // Only a block that ends its group's record stream is stretched.
      if (staleDg && staleDg->pieces.back().pos != lastPos) staleDg = nullptr;
    }
    for (auto& dg : header->groups) {
      if (!dg->refused.empty()) continue;
      std::uint64_t zeroTail = 0;
      // Every group that is not refused gets its cycle counts from the data. Only the group owning
      // the last block is stretched first.
      if (dg.get() == staleDg) zeroTail = stretchStale(*dg);
      std::vector<std::uint64_t> counts = countRecords(*dg, zeroTail);
      // The counts come back in the order of the group's channel groups.
      for (std::size_t i = 0; i < dg->groups.size(); ++i) dg->groups[i]->cycleCount = counts[i];
    }
  }

  // Sets the group's last block, the last data block of the file, to run up to the next block
  // (or the end of the file): a file that ends inside it is no damage. Zero bytes at the end of
  // what its declared length does not cover (up to 7, the fill that aligns the next block) are
  // taken off; their count is returned.
  std::uint64_t stretchStale(DataGroupImpl& dg) {
    DataPiece& last = dg.pieces.back();
    std::uint64_t end = file->size();
    // last.pos is the data position, at least 24 bytes past the block's own start. The search
    // starts above that start, and the found start must also lie beyond the data. For example,
    // with a DT at 1000, data at 1024 and the next block at 5000, end becomes 5000; with no next
    // block, end is the file size.
    auto next = blockStarts.upper_bound(last.pos - 24);
    if (next != blockStarts.end() && *next > last.pos) end = *next;
    // The declared length counts only as far as it stays inside the file and before the next
    // block.
    const std::uint64_t trusted = dg.lastCut || end < last.pos + last.length ? 0 : last.length;
    // Stretching covers the cut, so that damage is cleared.
    if (dg.lastCut) {
      dg.damage.clear();
      dg.lastCut = false;
    }
    dg.streamLength -= last.length;
    last.length = last.storedLength = end - last.pos;
    std::uint8_t tail[7];
    // At most 7 bytes past the trusted length are examined, and trailing zeros among them are
    // removed. For example, a declared length of 100 stretched to 107 with three final zero bytes
    // becomes 104, and 3 is returned.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(7, last.length - trusted));
    file->read(end - n, tail, n);
    std::uint64_t zeros = 0;
    while (zeros < n && tail[n - 1 - zeros] == 0) ++zeros;
    last.length = last.storedLength = last.length - zeros;
    dg.streamLength += last.length;
    return zeros;
  }

  // Records of each channel group in the data. zeroTail: zero bytes taken off the end of the
  // last block as fill, given back as far as a last record needs them (they end it).
  std::vector<std::uint64_t> countRecords(DataGroupImpl& dg, std::uint64_t zeroTail) {
    // The splitter only counts here; no records are stored.
    RecordSplitter splitter(dg, false);
    try {
      forEachChunk(*file, dg.pieces,
                   [&](const std::uint8_t* p, std::size_t n) { splitter.feed(p, n); });
      if (zeroTail > 0) {
        static const std::uint8_t kZeros[8] = {};
        std::uint64_t back = 0;
        // need is at most zeroTail, which is at most 7, so the 8 zero bytes are enough. For
        // example, zeroTail 3 with a pending need of 2 feeds 2 zeros and gives 2 bytes back to the
        // last piece.
        for (std::uint64_t need = splitter.pendingNeed(); need > 0 && back + need <= zeroTail;
             need = splitter.pendingNeed()) {
          splitter.feed(kZeros, static_cast<std::size_t>(need));
          back += need;
        }
        // When the data end inside a record even with the zeros, all the zeros are given back.
        if (splitter.pendingNeed() > 0) back = zeroTail;  // the data end inside a record
        dg.pieces.back().length += back;
        dg.pieces.back().storedLength += back;
        dg.streamLength += back;
      }
    } catch (const MdfException& e) {
      noteDamage(dg, e, true);  // the records before the damage count
    }
    // The counts cover every record before any damage.
    return splitter.finishCounting();
  }

  void readChannels() {
    if (channelsRead) return;
    readGroups();
    for (auto& dg : header->groups) {
      for (auto& cg : dg->groups) {
        // VLSD groups hold no channel list of their own.
        if (cg->isVlsd()) continue;
        readChannelList(*cg, cg->firstCn, nullptr, 0);
        resolveDataLinks(*dg, *cg);
      }
    }
    // Comes after the channel lists, because resolveDataLinks reads signal data blocks into
    // blockStarts. stretchStale needs every block start to find where the last block ends.
    settleCounts();
    channelsRead = true;
  }

  void readChannelList(ChannelGroupImpl& cg, std::uint64_t first, ChannelImpl* parent, int depth) {
    if (depth > kMaxCompositionDepth)
      fail("channel structures nest too deeply at " + hexPos(first));
    std::vector<ChannelImpl*>& level = parent ? parent->members : cg.top;
    walkList(first, "channel", [&](std::uint64_t pos) -> std::uint64_t {
      // CN links are next (0), composition (1), name (2), source (3), conversion (4), data (5),
      // unit (6) and comment (7). The data hold the type (0), sync (1), data type (2), bit offset
      // (3), byte offset (4), bit count (8), flags (12) and invalidation bit (16).
      Block b = readBlock(pos, {"CN"}, "channel", 72, 8);
      need(b, 8, 24, "channel");
      auto owned = std::make_unique<ChannelImpl>();
      ChannelImpl* cn = owned.get();
      // The group owns the channel. level, all and parent links hold plain pointers that stay
      // valid while the group lives.
      cg.owned.push_back(std::move(owned));
      cn->pos = pos;
      cn->group = &cg;
      cn->parent = parent;
      cn->name = readTx(b.link(2), "channel name");
      cn->si = readSource(b.link(3));
      try {
        cn->cc = readConversion(b.link(4), 0);
      } catch (const Unsupported& e) {
        warn("channel " + cn->name + ": " + e.what());
      }
      cn->dataLink = b.link(5);
      cn->unit = readUnit(b.link(6), "channel unit");
      cn->md = readMeta(b.link(7), "channel comment");
      cn->type = b.u8(0);
      cn->sync = b.u8(1);
      cn->dataType = b.u8(2);
      cn->bitOffset = b.u8(3);
      cn->byteOffset = b.u32(4);
      cn->bitCount = b.u32(8);
      cn->flags = b.u32(12);
      cn->invalBit = b.u32(16);
      level.push_back(cn);
      cg.all.push_back(cn);
      std::uint64_t comp = b.link(1);
      if (comp != 0) {
        std::uint8_t h[4];
        if (comp < 64 || !file->inside(comp, 4))
          fail("channel " + cn->name + ": composition link outside the file");
        file->read(comp, h, 4);
        // A CA block marks the channel as an array whose values are refused later in
        // makeObserverData. Any other block is read as a nested list of structure members.
        if (h[2] == 'C' && h[3] == 'A') {
          cn->isArray = true;
          warn("channel " + cn->name +
               ": channel arrays are not supported; its values are not read");
        } else {
          readChannelList(cg, comp, cn, depth + 1);
        }
      }
      return b.link(0);
    });
  }

  void resolveDataLinks(DataGroupImpl& dg, ChannelGroupImpl& cg) {
    for (ChannelImpl* cn : cg.all) {
      if (cn->dataLink == 0) continue;
      // For type 1, a data link to a CG must name a VLSD group of the same data group. Any other
      // link is followed as a signal data chain.
      if (cn->type == 1) {
        std::uint8_t h[4];
        if (cn->dataLink < 64 || !file->inside(cn->dataLink, 4))
          fail("channel " + cn->name + ": data link outside the file");
        file->read(cn->dataLink, h, 4);
        if (h[2] == 'C' && h[3] == 'G') {
          for (auto& other : dg.groups) {
            if (other->pos == cn->dataLink && other->isVlsd()) cn->vlsdGroup = other.get();
          }
          if (!cn->vlsdGroup)
            fail("channel " + cn->name +
                 ": its values point at a group that is not a VLSD group of its data group");
        } else {
          try {
            collectPieces(cn->dataLink, true, cn->sdPieces);
            cn->hasSignalData = true;
          } catch (const Unsupported& e) {
            warn("channel " + cn->name + ": " + e.what());
            cn->sdPieces.clear();
          } catch (const DataCut& e) {
            // The values before the cut stay readable, so the damage is warned about here.
            cn->hasSignalData = true;  // the values before the cut can be read
            noteDamage(dg, e, false);
          } catch (const MdfException& e) {
            cn->hasSignalData = true;
            noteDamage(dg, e, true);
          }
        }
      } else if (cn->type == 5) {
        // For type 5, the data link names the length channel by block position. A channel that is
        // missing or not an integer type (data type above 3) is replaced by the first integer
        // channel whose name contains ".DataLength".
        for (ChannelImpl* other : cg.all) {
          if (other->pos == cn->dataLink) cn->sizeChannel = other;
        }
        if (!cn->sizeChannel || cn->sizeChannel->dataType > 3) {
          cn->sizeChannel = nullptr;
          for (ChannelImpl* other : cg.all) {
            if (other->name.find(".DataLength") != std::string::npos && other->dataType <= 3) {
              cn->sizeChannel = other;
              break;
            }
          }
        }
        if (!cn->sizeChannel)
          warn("channel " + cn->name + ": no length channel for its maximum-length values");
      }
    }
  }

  // ---- data ----------------------------------------------------------------------------------

  void readData(const DataGroupImpl& cdg) {
    // The const is cast away because reading fills the group's stores.
    auto& dg = const_cast<DataGroupImpl&>(cdg);
    if (!dg.refused.empty()) fail("data group at " + hexPos(dg.pos) + ": " + dg.refused);
    if (!dg.damage.empty()) fail("data group at " + hexPos(dg.pos) + ": " + dg.damage);
    // The splitter runs in storing mode.
    RecordSplitter splitter(dg, true);
    auto feed = [&](const std::uint8_t* p, std::size_t n) { splitter.feed(p, n); };
    const std::uint64_t recordSize = splitter.recordSizeWithoutId();
    if (recordSize == 0) {
      forEachChunk(*file, dg.pieces, feed);
    } else {
      // Records of one group without ids: whole records go from the file straight into the
      // group's store; only a record cut by a block boundary and records beyond the cycle
      // count pass through the splitter.
      std::vector<std::uint8_t> buf;
      for (const DataPiece& p : dg.pieces) {
        if (p.zipped) {
          forEachChunk(*file, {p}, feed);
          continue;
        }
        for (std::uint64_t done = 0; done < p.length;) {
          const std::uint64_t left = p.length - done;
          std::uint8_t* dest = nullptr;
          const std::uint64_t room = splitter.directRoom(dest);
          // The largest run of whole records that fits both the store's room and the rest of the
          // piece. For example, record size 10, 95 bytes left and room 1000 give 90; the last 5 go
          // through the splitter.
          const std::uint64_t whole = std::min(room, left / recordSize * recordSize);
          if (whole > 0) {
            file->read(p.pos + done, dest, static_cast<std::size_t>(whole));
            splitter.directStored(whole);
            done += whole;
            continue;
          }
          // The rest of a record cut by a block boundary, the start of one, or records past the
          // cycle count.
          const std::uint64_t missing = splitter.missing();
          // When a record is partly fed, only its missing bytes are read. When there is room but
          // less than a whole record is left, the rest of the piece is read. When the store is
          // full, the piece is read in chunks of at most 1 MiB, so the buffer stays bounded.
          const std::size_t n =
              static_cast<std::size_t>(missing > 0 ? std::min(left, missing)
                                       : room > 0  ? left
                                                   : std::min<std::uint64_t>(left, 1u << 20));
          buf.resize(n);
          file->read(p.pos + done, buf.data(), n);
          splitter.feed(buf.data(), n);
          done += n;
        }
      }
    }
    splitter.finishStoring();
    // The record data are stored before the signal data are read into their own stores.
    readSignalData(dg);
  }

  // The signal data of the group's channels into their stores, in one piece each.
  void readSignalData(DataGroupImpl& dg) {
    for (auto& cg : dg.groups) {
      for (ChannelImpl* cn : cg->all) {
        if (!cn->sdStore || !cn->hasSignalData) continue;
        SampleStore& s = *cn->sdStore;
        s.bytes.clear();
        std::uint64_t total = 0;
        for (const DataPiece& p : cn->sdPieces) total = satAdd(total, p.length);
        // The reservation is capped at the file size, so an inflated claim in the piece lengths
        // cannot reserve more than that up front.
        s.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, file->size())));
        forEachChunk(*file, cn->sdPieces, [&](const std::uint8_t* p, std::size_t n) {
          s.bytes.insert(s.bytes.end(), p, p + n);
        });
        // The count of a signal data store is reset to zero; its bytes hold the whole signal data.
        s.count = 0;
      }
    }
  }
};

// Errors are logged and leave the file info unset, so IsOk reports false.
MdfReader::MdfReader(std::shared_ptr<std::streambuf> buffer) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->file = std::make_unique<FileAccess>(std::move(buffer));
    // The text budget is set before the size check, and it depends only on the file size.
    impl_->textBudget = 2 * impl_->file->size() + (1u << 20);
    if (impl_->file->size() < 64) {
      MdfLogStream::Log(MdfLogSeverity::kError, "file too short for an MDF file");
      return;
    }
    std::uint8_t id[64];
    // The 64-byte identification block holds the file id at 0, the version text at 8, the program
    // id at 16, the version number at 28, and the standard and custom flags at 60 and 62.
    impl_->file->read(0, id, sizeof id);
    std::string fileId(reinterpret_cast<const char*>(id), 8);
    auto starts = [&](const char* prefix) {
      std::size_t n = std::strlen(prefix);
      return iequals(fileId.substr(0, n), prefix);
    };
    // The id prefix is compared without regard to case. An "UnFinMF" prefix marks an unfinished
    // file.
    if (!starts("MDF") && !starts("UnFinMF")) {
      MdfLogStream::Log(MdfLogSeverity::kError, "not an MDF file");
      return;
    }
    auto info = std::make_unique<FileImpl>();
    info->versionNumber = le16(id + 28);
    if (info->versionNumber < 400) {
      MdfLogStream::Log(MdfLogSeverity::kError, "MDF 3 files are not supported");
      return;
    }
    info->version = trim(textOf(std::vector<std::uint8_t>(id + 8, id + 16)));
    info->programId = trim(textOf(std::vector<std::uint8_t>(id + 16, id + 24)));
    info->stdFlags = le16(id + 60);
    info->customFlags = le16(id + 62);
    info->finalized = !starts("UnFinMF");
    impl_->info = std::move(info);
  } catch (const std::bad_alloc&) {
    impl_->info.reset();
    // Running out of memory is passed on instead of being treated as a bad file.
    throw;  // memory, not the file, ran out: the caller decides
  } catch (const std::exception&) {
    // Any other exception leaves the reader not OK.
    impl_->info.reset();  // the message is already logged
  }
}

MdfReader::~MdfReader() = default;

bool MdfReader::IsOk() const {
  return impl_->info != nullptr;
}
const MdfFile* MdfReader::GetFile() const {
  return impl_->info.get();
}
const IHeader* MdfReader::GetHeader() const {
  return impl_->info ? impl_->info->header : nullptr;
}
bool MdfReader::IsFinalized() const {
  return impl_->info && impl_->info->finalized;
}
const detail::FileAccess& MdfReader::Access() const {
  if (!impl_->file) detail::fail("no MDF 4 file to read");
  return *impl_->file;
}

namespace {
void requireFile(const MdfReader& r) {
  if (!r.IsOk()) detail::fail("no MDF 4 file to read");
}
}  // namespace

bool MdfReader::ReadHeader() {
  requireFile(*this);
  impl_->readHeader();
  return true;
}

// The counts are settled here even though no channel is read yet.
bool MdfReader::ReadMeasurementInfo() {
  requireFile(*this);
  impl_->readGroups();
  impl_->settleCounts();
  return true;
}

bool MdfReader::ReadEverythingButData() {
  requireFile(*this);
  impl_->readChannels();
  return true;
}

// The group must belong to this reader, checked by pointer against its own groups. Channels are
// read first, so that counts, VLSD groups and signal data links are known before the records are
// stored.
bool MdfReader::ReadData(const IDataGroup& data_group) {
  requireFile(*this);
  auto* dg = dynamic_cast<const DataGroupImpl*>(&data_group);
  if (!dg) detail::fail("data group of another reader");
  bool mine = false;
  if (impl_->header) {
    for (const auto& g : impl_->header->groups) mine = mine || g.get() == dg;
  }
  if (!mine) detail::fail("data group of another reader");
  impl_->readChannels();
  impl_->readData(*dg);
  return true;
}

}  // namespace mdf
