/*
 * Assembles small MDF 4 files in memory for the tests. Data chains little-endian field writers
 * into one byte string. File keeps a single growing buffer that starts with the 64-byte
 * identification and 104 bytes reserved for the HD block. Each block method appends one 8-byte
 * aligned block and returns its offset, which later calls pass as links, so children must be
 * written before the blocks that point at them. finish() fills the HD reserve and must come last;
 * raw() allows patching bytes afterwards, and streamOf wraps the result as a read-only stream
 * buffer for the reader.
 */
#pragma once
// Hand assembly of small MDF 4 files for tests, spelled out from the block layouts of the format:
// every block is `##XX`, 4 reserved bytes, U64 length, U64 link count, the links, then the data
// section. Blocks are placed at 8-byte aligned positions; children are written before their
// parents so links are known when a parent is written. The HD block (always at 64) is written
// last into the space kept for it.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mdfbytes {

// Every multi-byte writer goes through u8 lowest byte first, so u16(0x0102) appends 02 01 and bits
// above the field width are dropped.
struct Data {
  std::string b;
  Data& u8(std::uint64_t v) {
    b += static_cast<char>(v & 0xFF);
    return *this;
  }
  Data& u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) u8(v >> (8 * i));
    return *this;
  }
  Data& u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) u8(v >> (8 * i));
    return *this;
  }
  Data& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(v >> (8 * i));
    return *this;
  }
  // Copies the host's bit pattern of the double and stores it as a little-endian U64.
  Data& f64(double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    return u64(v);
  }
  Data& raw(const std::string& s) {
    b += s;
    return *this;
  }
  Data& zeros(std::size_t n) {
    b.append(n, '\0');
    return *this;
  }
};

// Each int is narrowed to one char, so bytes({5, 6, 7}) gives a three-byte string.
inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int v : list) s += static_cast<char>(v);
  return s;
}

class File {
 public:
  // Writes the 64-byte identification: 8 bytes of file id, the version text (411 gives "4.11"
  // padded with spaces to 8), the program id padded with NULs to 8, 4 zeros, the U16 version, 30
  // zeros, the unfinalized flags and 2 more zeros (8+8+8+4+2+30+2+2 = 64).
  explicit File(std::uint16_t version = 411, const std::string& programId = "QX",
                bool finalized = true, std::uint16_t unfinFlags = 0) {
    Data id;
    id.raw(finalized ? "MDF     " : "UnFinMF ");
    std::string v = std::to_string(version / 100) + "." + std::to_string(version % 100);
    v.resize(8, ' ');
    id.raw(v);
    std::string p = programId;
    p.resize(8, '\0');
    id.raw(p).zeros(4).u16(version).zeros(30).u16(unfinFlags).u16(0);
    buf_ = id.b;
    // Keeps room for the HD block so that every block written before finish() already has its
    // final offset.
    buf_.append(104, '\0');  // HD, written by finish()
  }

  // Pads the buffer to a multiple of 8 before recording the position, so each returned offset is
  // aligned. The length counts 24 header bytes, 8 per link and the data, e.g. a DG with 4 links
  // and 8 data bytes is 64 long.
  std::uint64_t block(const char* id, const std::vector<std::uint64_t>& links,
                      const std::string& data) {
    while (buf_.size() % 8) buf_ += '\0';
    std::uint64_t pos = buf_.size();
    Data d;
    d.raw("##")
        .raw(std::string(id, 2))
        .zeros(4)
        .u64(24 + 8 * links.size() + data.size())
        .u64(links.size());
    for (std::uint64_t l : links) d.u64(l);
    d.raw(data);
    buf_ += d.b;
    return pos;
  }

  std::uint64_t tx(const std::string& text) {
    // NUL-terminates and pads to a multiple of 8, so "Frame" becomes 8 data bytes.
    std::string t = text + '\0';
    while (t.size() % 8) t += '\0';
    return block("TX", {}, t);
  }
  // One text block per entry, their links in order.
  std::vector<std::uint64_t> texts(const std::vector<const char*>& list) {
    std::vector<std::uint64_t> links;
    for (const char* t : list) links.push_back(tx(t));
    return links;
  }
  std::uint64_t md(const std::string& xml) {
    std::string t = xml + '\0';
    while (t.size() % 8) t += '\0';
    return block("MD", {}, t);
  }
  std::uint64_t fh(std::uint64_t next, std::uint64_t comment, std::uint64_t timeNs = 0) {
    return block("FH", {next, comment}, Data().u64(timeNs).u16(0).u16(0).u8(0).zeros(3).b);
  }
  std::uint64_t dg(std::uint64_t next, std::uint64_t firstCg, std::uint64_t data,
                   std::uint8_t recordIdSize) {
    // Links: next, first CG, data block, and a comment left at 0; the data section is the record
    // id size and 7 zero bytes.
    return block("DG", {next, firstCg, data, 0}, Data().u8(recordIdSize).zeros(7).b);
  }
  std::uint64_t cg(std::uint64_t next, std::uint64_t firstCn, std::uint64_t name,
                   std::uint64_t recordId, std::uint64_t cycles, std::uint16_t flags,
                   std::uint32_t dataBytes, std::uint32_t invalBytes) {
    // The name is the third link, at +40; the record id lands at +72 and the cycle count at +80,
    // the offsets the damaged-file tests patch.
    return block("CG", {next, firstCn, name, 0, 0, 0},
                 Data()
                     .u64(recordId)
                     .u64(cycles)
                     .u16(flags)
                     .u16('.')
                     .zeros(4)
                     .u32(dataBytes)
                     .u32(invalBytes)
                     .b);
  }
  // With the defaults a channel is one byte at byte offset 0 with no links set.
  struct Cn {
    std::uint64_t next = 0, composition = 0, name = 0, conversion = 0, data = 0;
    std::uint8_t type = 0, sync = 0, dataType = 0, bitOffset = 0;
    std::uint32_t byteOffset = 0, bitCount = 8, flags = 0, invalBit = 0;
  };
  std::uint64_t cn(const Cn& c) {
    Data d;
    d.u8(c.type)
        .u8(c.sync)
        .u8(c.dataType)
        .u8(c.bitOffset)
        .u32(c.byteOffset)
        .u32(c.bitCount)
        .u32(c.flags);
    d.u32(c.invalBit).u8(0).u8(0).u16(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0);
    // Eight links: the name sits at +40 and the data link at +64, where the base test file writes
    // the VLSD group.
    return block("CN", {c.next, c.composition, c.name, 0, c.conversion, c.data, 0, 0}, d.b);
  }
  // Conversion with values only (identity 0, linear 1, rational 2, tables 4-6).
  std::uint64_t cc(std::uint8_t type, const std::vector<double>& values,
                   const std::vector<std::uint64_t>& refs = {}) {
    Data d;
    // Reference count and value count come from the two vectors, then two zero F64s precede the
    // values.
    d.u8(type).u8(0).u16(0).u16(refs.size()).u16(values.size()).f64(0).f64(0);
    for (double v : values) d.f64(v);
    // Four fixed links, always zero, come before the references, so a conversion with refs {cc, 0}
    // has six links.
    std::vector<std::uint64_t> links = {0, 0, 0, 0};
    links.insert(links.end(), refs.begin(), refs.end());
    return block("CC", links, d.b);
  }
  std::uint64_t dt(const std::string& records) { return block("DT", {}, records); }
  std::uint64_t sd(const std::string& entries) { return block("SD", {}, entries); }
  // DZ holding `plain` compressed with zlib; zipType 1 transposes with `columns` first.
  std::uint64_t dz(const std::string& orig, const std::string& plain, std::uint8_t zipType = 0,
                   std::uint32_t columns = 0) {
    std::string t = plain;
    // Column-first transpose: with plain "abcdef" and 2 columns (3 rows), t becomes "acebdf";
    // bytes past rows*columns keep their places.
    if (zipType == 1 && columns > 0) {
      std::size_t rows = plain.size() / columns;
      for (std::size_t c = 0; c < columns; ++c)
        for (std::size_t r = 0; r < rows; ++r) t[c * rows + r] = plain[r * columns + c];
    }
    uLongf n = compressBound(t.size());
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(t.data()),
             t.size());
    z.resize(n);
    Data d;
    // The declared original length is at +32 and the compressed length at +40 from the block
    // start, after the 2-character original id, zip type, a zero byte and the column count.
    d.raw(orig).u8(zipType).u8(0).u32(columns).u64(plain.size()).u64(z.size()).raw(z);
    return block("DZ", {}, d.b);
  }
  std::uint64_t dl(std::uint64_t next, const std::vector<std::uint64_t>& blocks,
                   const std::vector<std::uint64_t>& offsets) {
    // The next link comes first, then one link per listed block; the flag byte 0 is followed by
    // the block count and one offset per entry of offsets.
    std::vector<std::uint64_t> links = {next};
    links.insert(links.end(), blocks.begin(), blocks.end());
    Data d;
    d.u8(0).zeros(3).u32(blocks.size());
    for (std::uint64_t o : offsets) d.u64(o);
    return block("DL", links, d.b);
  }
  std::uint64_t hl(std::uint64_t firstDl, std::uint8_t zipType) {
    // One link to the first DL; the data holds two zero flag bytes, the zip type and 5 zeros.
    return block("HL", {firstDl}, Data().u16(0).u8(zipType).zeros(5).b);
  }

  // Writes the HD block at 64 and returns the file.
  std::string finish(std::uint64_t firstDg, std::uint64_t firstFh, std::uint64_t comment,
                     std::uint64_t startNs = 1700000000123456789ull) {
    Data d;
    // 104 bytes: 24 header bytes, six links (first DG, first FH, three zeros, comment), then the
    // start time and 24 more bytes.
    d.raw("##HD").zeros(4).u64(104).u64(6).u64(firstDg).u64(firstFh).u64(0).u64(0).u64(0).u64(
        comment);
    d.u64(startNs).u16(0).u16(0).u8(0).u8(0).u8(0).u8(0).f64(0).f64(0);
    // Replaces exactly the 104 reserved bytes, so no offset handed out earlier moves.
    buf_.replace(64, 104, d.b);
    return buf_;
  }
  std::string& raw() { return buf_; }
  std::uint64_t size() const { return buf_.size(); }

  // The usual identification: one FH whose comment names the tool.
  std::uint64_t standardHistory() {
    return fh(0, md("<FHcomment><TX>made by a test</TX><tool_id>QX</tool_id></FHcomment>"));
  }

 private:
  std::string buf_;
};

inline std::shared_ptr<std::streambuf> streamOf(const std::string& file) {
  // The reader gets its own copy of the bytes, so the string passed in may change afterwards.
  return std::make_shared<std::stringbuf>(file, std::ios::in | std::ios::binary);
}

}  // namespace mdfbytes
