// Writes the seed inputs of the fuzz targets below a folder, one subfolder per target:
//
//   fuzz_seeds <folder>
//
// Seeds are small valid inputs made by the fixture writers (bus-log files in their layouts,
// containers, DBC texts, passwords files, frame sequences), plus the crafted inputs named
// "regress-*": each reproduces a fault that fuzzing once found (quadratic loading, memory
// blow-ups, slow lookups, a use-after-free, a recovery that removed files not its own) and is
// kept in the replayed corpus.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/store/record.h"
#include "platform/store_fs.h"
#include "tests/support/container_writer.h"
#include "tests/support/mdf_writer.h"

namespace {

std::string root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = root + "/" + target;
  mkdir(root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
}

std::uint64_t getLe(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

void setLe(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of every block with the given id ("##CG"); blocks start on 8-byte boundaries.
std::vector<std::size_t> blocks(const std::string& file, const char* id) {
  std::vector<std::size_t> found;
  for (std::size_t at = 64; at + 24 <= file.size(); at += 8) {
    if (file.compare(at, 4, id) == 0) found.push_back(at);
  }
  return found;
}

// Start of a block's data section (after the header and the links).
std::size_t dataOf(const std::string& file, std::size_t block) {
  return block + 24 + 8 * getLe(file, block + 16, 8);
}

// A few frames of each kind on two channels.
std::vector<MdfLogFrame> mixedFrames() {
  std::vector<MdfLogFrame> frames = {
      mdfCanFrame(0.001, 1, 0x123, false, std::string("\x11\x22\x33\x44", 4)),
      mdfCanFrame(0.002, 2, 0x18FEF100, true, std::string(8, '\x5A')),
      mdfLinFrame(0.003, 1, 0x21, std::string("\x01\x02", 2)),
      mdfCanFrame(0.004, 1, 0x7E8, false, std::string("\x02\x10\x03", 3)),
  };
  MdfLogFrame fd = mdfCanFrame(0.005, 1, 0x456, false, std::string(64, '\x33'));
  fd.edl = true;
  fd.brs = true;
  fd.dlc = 15;
  frames.push_back(fd);
  MdfLogFrame error;
  error.kind = FrameKind::CanErrorFrame;
  error.time = 0.006;
  error.busChannel = 1;
  error.errorType = 3;
  frames.push_back(error);
  MdfLogFrame remote = mdfCanFrame(0.007, 2, 0x321, false, "");
  remote.kind = FrameKind::CanRemoteFrame;
  frames.push_back(remote);
  MdfLogFrame linError;
  linError.kind = FrameKind::LinChecksumError;
  linError.time = 0.008;
  linError.busChannel = 1;
  linError.id = 0x22;
  linError.data = std::string("\x05\x06", 2);
  frames.push_back(linError);
  return frames;
}

void mdfSeeds() {
  const std::vector<MdfLogFrame> frames = mixedFrames();
  struct Case {
    const char* name;
    void (*tweak)(MdfLogOptions&);
  };
  const Case cases[] = {
      {"sorted.mf4", [](MdfLogOptions&) {}},
      {"sorted-420.mf4", [](MdfLogOptions& o) { o.version = 420; }},
      {"unsorted-id1.mf4", [](MdfLogOptions& o) { o.sorted = false; }},
      {"unsorted-id2.mf4", [](MdfLogOptions& o) { o.sorted = false, o.recordIdSize = 2; }},
      {"unsorted-id8.mf4", [](MdfLogOptions& o) { o.sorted = false, o.recordIdSize = 8; }},
      {"vlsd-sorted.mf4", [](MdfLogOptions& o) { o.payload = MdfPayloadStorage::Vlsd; }},
      {"vlsd-unsorted.mf4",
       [](MdfLogOptions& o) { o.payload = MdfPayloadStorage::Vlsd, o.sorted = false; }},
      {"deflate.mf4", [](MdfLogOptions& o) { o.compress = true; }},
      {"transposed.mf4", [](MdfLogOptions& o) { o.compress = true, o.transpose = true; }},
      {"lists.mf4", [](MdfLogOptions& o) { o.blockSize = 40; }},
      {"empty-groups.mf4", [](MdfLogOptions& o) { o.writeEmptyGroups = true; }},
  };
  for (const Case& c : cases) {
    MdfLogOptions options;
    options.serialNumber = "1A2B3C4D";
    c.tweak(options);
    put("mdf", c.name, writeMdfLog(options, frames));
  }
  // Values in shuffled order, more of them than the small budgets of the cursor walk keep (the
  // cursors then look them up a window of records at a time), in signal data and in value groups.
  std::vector<MdfLogFrame> longer;
  for (int i = 0; i < 1500; ++i)
    longer.push_back(mdfCanFrame(0.001 * i, 1, 0x100 + i % 7, false,
                                 std::string(static_cast<std::size_t>(64 + i % 128), char(i))));
  for (bool sorted : {true, false}) {
    MdfLogOptions options;
    options.payload = MdfPayloadStorage::Vlsd;
    options.sorted = sorted;
    options.compress = true;
    options.valueOrder = [](std::size_t n) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = (i * 7919) % n;
      return order;
    };
    put("mdf", sorted ? "vlsd-shuffled-sd.mf4" : "vlsd-shuffled-groups.mf4",
        writeMdfLog(options, longer));
  }
}

// A channel group without record bytes that claims 2^40 records: reading it once allocated a
// record per claimed cycle.
std::string zeroByteRecordGroup() {
  MdfLogOptions options;
  options.writeEmptyGroups = true;
  std::string file = writeMdfLog(options, {mdfCanFrame(0.001, 1, 0x123, false, "\x01")});
  for (std::size_t cg : blocks(file, "##CG")) {
    const std::size_t d = dataOf(file, cg);
    if (getLe(file, d + 8, 8) != 0) continue;  // keep the group with the frame
    setLe(file, d + 8, 1ull << 40, 8);         // cycle count
    setLe(file, d + 24, 0, 4);                 // data bytes
    setLe(file, d + 28, 0, 4);                 // invalidation bytes
  }
  return file;
}

// An unsorted file whose record ids (2 bytes) all lie at or above 256: the ids were once looked up
// in a table of 256 entries with a slow path for everything else.
std::string highRecordIds() {
  MdfLogOptions options;
  options.sorted = false;
  options.recordIdSize = 2;
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 64; ++i) {
    frames.push_back(mdfCanFrame(0.001 * i, 1, 0x100 + i % 7, false, std::string(8, char(i))));
    frames.push_back(mdfLinFrame(0.001 * i + 0.0005, 1, i % 60, std::string(2, char(i))));
  }
  std::string file = writeMdfLog(options, frames);
  constexpr std::uint64_t kShift = 0x3A00;
  std::map<std::uint64_t, std::uint64_t> sizes;  // record id -> bytes after the id
  for (std::size_t cg : blocks(file, "##CG")) {
    const std::size_t d = dataOf(file, cg);
    const std::uint64_t id = getLe(file, d, 8);
    sizes[id] = getLe(file, d + 24, 4) + getLe(file, d + 28, 4);
    setLe(file, d, id + kShift, 8);
  }
  for (std::size_t dt : blocks(file, "##DT")) {
    const std::size_t end = dt + getLe(file, dt + 8, 8);
    for (std::size_t at = dataOf(file, dt); at + 2 <= end;) {
      const std::uint64_t id = getLe(file, at, 2);
      auto size = sizes.find(id);
      if (size == sizes.end()) break;
      setLe(file, at, id + kShift, 2);
      at += 2 + size->second;
    }
  }
  return file;
}

// One group with many channels of the same name.
std::string repeatedChannelNames() {
  MdfLogOptions options;
  options.groups[FrameKind::CanDataFrame].extraChannels =
      std::vector<std::string>(40, "CAN_DataFrame.ID");
  options.groups[FrameKind::LinFrame].extraChannels = std::vector<std::string>(40, "Timestamp");
  return writeMdfLog(options, {mdfCanFrame(0.001, 1, 0x123, false, "\x01\x02"),
                               mdfLinFrame(0.002, 1, 0x10, "\x03")});
}

void containerSeeds() {
  MdfLogOptions options;
  options.serialNumber = "1A2B3C4D";
  const std::string mdf = writeMdfLog(options, {mdfCanFrame(0.001, 1, 0x123, false, "\x01\x02")});
  const std::string text = "container content, container content, container content\n";
  testsupport::CompressOptions noFooter;
  noFooter.footer = false;
  testsupport::CompressOptions wide;
  wide.windowBits = 15;
  wide.lookaheadBits = 14;
  testsupport::CompressOptions narrow;
  narrow.windowBits = 4;
  narrow.lookaheadBits = 3;
  testsupport::EncryptOptions encrypt;
  encrypt.iterations = 1;
  put("container", "compressed.mfc", testsupport::wrapCompressed(text));
  put("container", "compressed-nofooter.mfc", testsupport::wrapCompressed(text, noFooter));
  put("container", "compressed-wide.mfc", testsupport::wrapCompressed(text, wide));
  put("container", "compressed-narrow.mfc", testsupport::wrapCompressed(text, narrow));
  put("container", "compressed-mdf.mfc", testsupport::wrapCompressed(mdf));
  put("container", "encrypted.mfe", testsupport::wrapEncrypted(text, "fuzz", encrypt));
  put("container", "encrypted-empty.mfe", testsupport::wrapEncrypted("", "fuzz", encrypt));
  put("container", "encrypted-compressed.mfe",
      testsupport::wrapEncrypted(testsupport::wrapCompressed(text), "fuzz", encrypt));
  put("container", "compressed-encrypted.mfc",
      testsupport::wrapCompressed(testsupport::wrapEncrypted(text, "fuzz", encrypt)));

  // Containers nested three deep around 64 MiB of zero bytes, about 1 KB in all: the content
  // limit once applied per level, so nesting multiplied what a small file could make the reader
  // allocate.
  std::string bomb = testsupport::wrapCompressed(std::string(64u << 20, '\0'), wide);
  bomb = testsupport::wrapCompressed(bomb, wide);
  bomb = testsupport::wrapCompressed(bomb, wide);
  put("container", "regress-nested-lzss.mfc", bomb);
}

const char kDbcCan[] =
    "VERSION \"\"\n"
    "BU_: ECU\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
    "BA_DEF_ BO_  \"MessageIgnore\" INT 0 1;\n"
    "BA_DEF_ SG_  \"SignalIgnore\" INT 0 1;\n"
    "BA_DEF_DEF_  \"MessageIgnore\" 0;\n"
    "BA_ \"BusType\" \"CAN FD\";\n"
    "BO_ 291 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.25,0) [0|16000] \"rpm\" ECU\n"
    " SG_ Temp : 23|8@0- (1,-40) [-40|215] \"C\" ECU\n"
    " SG_ Ratio : 32|32@1- (1,0) [0|0] \"\" ECU\n"
    "BO_ 2147484485 Extended: 64 ECU\n"
    " SG_ Wide : 0|64@1+ (1,0) [0|0] \"\" ECU\n"
    " SG_ Real : 64|64@1- (1,0) [0|0] \"\" ECU\n"
    "BO_ 2024 Diag: 100 ECU\n"
    " SG_ Page M : 0|8@1+ (1,0) [0|0] \"\" ECU\n"
    " SG_ A m0 : 8|8@1+ (1,0) [0|0] \"\" ECU\n"
    " SG_ B m1M : 8|8@1+ (1,0) [0|0] \"\" ECU\n"
    " SG_ C m3 : 16|8@1+ (1,0) [0|0] \"\" ECU\n"
    "SG_MUL_VAL_ 2024 C B 3-3, 5-9;\n"
    "SG_MUL_VAL_ 2024 B Page 1-1;\n"
    "SIG_VALTYPE_ 291 Ratio : 1;\n"
    "SIG_VALTYPE_ 2147484485 Real : 2;\n"
    "BA_ \"TransportProtocolType\" BO_ 2024 \"ISOTP\";\n"
    "BA_ \"SignalIgnore\" SG_ 291 Temp 1;\n"
    "BA_ \"MessageIgnore\" BO_ 2147484485 1;\n";

const char kDbcJ1939[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_  \"ProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BA_ \"ProtocolType\" \"J1939\";\n"
    "BO_ 2566852608 Bulk: 21 Vector__XXX\n"
    " SG_ Head : 0|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Tail : 144|16@1+ (0.5,0) [0|0] \"\" Vector__XXX\n"
    "BO_ 2364540158 EEC1: 8 Vector__XXX\n"
    " SG_ EngSpeed : 24|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n";

const char kDbcLin[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"LIN\";\n"
    "BO_ 33 Body: 2 Master\n"
    " SG_ Door : 0|1@1+ (1,0) [0|1] \"\" Master\n"
    " SG_ Window : 8|8@1+ (0.5,0) [0|100] \"%\" Master\n";

// One multiplexor with 400 multiplex groups: placing each signal once searched the
// groups in a list, which made loading quadratic in their number.
std::string manyMuxGroups() {
  std::string text =
      "BO_ 100 Paged: 8 X\n"
      " SG_ Page M : 0|16@1+ (1,0) [0|0] \"\" X\n";
  for (int i = 0; i < 400; ++i) {
    text +=
        " SG_ s" + std::to_string(i) + " m" + std::to_string(i) + " : 16|8@1+ (1,0) [0|0] \"\" X\n";
  }
  return text;
}

void dbcSeeds() {
  put("dbc", "can.dbc", kDbcCan);
  put("dbc", "j1939.dbc", kDbcJ1939);
  put("dbc", "lin.dbc", kDbcLin);
  put("dbc", "regress-many-mux-groups.dbc", manyMuxGroups());
}

void passwordsSeeds() {
  put("passwords", "passwords.json",
      "{\n  \"0A1B2C3D\": \"password of device 0A1B2C3D\",\n"
      "  \"default\": \"password of every other device\"\n}\n");
  put("passwords", "odd.json",
      "{\"1a2b3c4d\":\"x\",\"\":\"\",\"default\" : \"a\" ,\n\"FFFFFFFF\":\"\"}");
}

// Frame records of the TP/MUX target (see fuzz_tp_mux.cpp for the layout).
struct Records {
  std::string bytes;
  Records& frame(unsigned control, std::uint32_t id, const std::string& data) {
    bytes.push_back(static_cast<char>(control));
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(id >> shift));
    bytes.push_back(static_cast<char>(data.size()));
    bytes += data;
    return *this;
  }
  Records& can(unsigned channel, std::uint32_t id, const std::string& data, bool ide = false) {
    return frame((channel << 4) | (ide ? 4u : 0u), id, data);
  }
  Records& newFile(bool continues) { return frame(3u | (continues ? 8u : 0u), 0, ""); }
  Records& endFile() { return frame(7u, 0, ""); }
};

std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A MUX record of a standard frame (at most 8 data bytes) on record channel index `index`.
std::string muxRecord(unsigned index, std::uint32_t id, const std::string& data) {
  // byte 0: channel index, IDE 0, EDL 0, DLC bits 3-1; byte 1: DLC bit 0, identifier bits 10-8
  const unsigned dlc = static_cast<unsigned>(data.size());
  return bytesOf({static_cast<int>((index << 5) | (dlc >> 1)),
                  static_cast<int>(((dlc & 1) << 7) | ((id >> 8) & 7)),
                  static_cast<int>(id & 0xFF)}) +
         data;
}

void tpSeeds() {
  Records iso;
  iso.newFile(false)
      .can(1, 0x7E8, bytesOf({0x03, 0x11, 0x22, 0x33, 0xAA, 0xAA, 0xAA, 0xAA}))
      .can(1, 0x7E8, bytesOf({0x10, 0x0A, 1, 2, 3, 4, 5, 6}))
      .can(1, 0x7E8, bytesOf({0x21, 7, 8, 9, 10, 0xAA, 0xAA, 0xAA}))
      .endFile();
  put("tp_mux", "isotp", iso.bytes);

  Records fast;
  fast.can(1, 0x0DF80503, bytesOf({0x40, 0x0C, 1, 2, 3, 4, 5, 6}), true)
      .can(1, 0x0DF80503, bytesOf({0x41, 7, 8, 9, 10, 11, 12, 0xFF}), true);
  put("tp_mux", "fastpacket", fast.bytes);

  Records j1939;
  j1939  // BAM of PGN 0xFF10 (21 bytes, 3 packets), then RTS/CTS of PGN 0xEF00 to 0x42
      .can(2, 0x1CECFF00, bytesOf({0x20, 21, 0, 3, 0xFF, 0x10, 0xFF, 0x00}), true)
      .can(2, 0x1CEBFF00, bytesOf({1, 1, 2, 3, 4, 5, 6, 7}), true)
      .can(2, 0x1CEBFF00, bytesOf({2, 8, 9, 10, 11, 12, 13, 14}), true)
      .can(2, 0x1CEBFF00, bytesOf({3, 15, 16, 17, 18, 19, 20, 21}), true)
      .can(2, 0x1CEC4200, bytesOf({0x10, 9, 0, 2, 0xFF, 0x00, 0xEF, 0x00}), true)
      .can(2, 0x1CEC0042, bytesOf({0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}), true)
      .can(2, 0x1CEB4200, bytesOf({1, 1, 2, 3, 4, 5, 6, 7}), true)
      .can(2, 0x1CEB4200, bytesOf({2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true);
  put("tp_mux", "j1939", j1939.bytes);

  Records mux;  // a carrier (single ISO-TP frame) holding a frame for channel 2 and an error record
  const std::string inner = muxRecord(1, 0x123, bytesOf({1, 2, 3, 4, 5, 6, 7, 8}));
  const std::string payload = inner + bytesOf({0x07, 0x02});
  mux.can(1, 0x600, std::string(1, static_cast<char>(payload.size())) + payload);
  put("tp_mux", "mux", mux.bytes);

  // A carrier on channel 1 whose complete message unpacks a carrier frame for channel 3, which in
  // turn unpacks a frame for the first carrier's own session key on channel 1: the MUX stage feeds
  // it back into the layer while the layer is still handling the frame that completed that session.
  // The frame fed back completes a message there (a single frame), fails (a consecutive frame out
  // of sequence) or opens a new one (a first frame).
  Records reentry;
  const std::string backToChannel1[] = {bytesOf({0x02, 0x07, 0x02}), bytesOf({0x25, 1, 2}),
                                        bytesOf({0x10, 0x09, 1})};
  for (const std::string& data : backToChannel1) {
    const std::string inner = muxRecord(1, 0x600, data);  // channel 3 index 1 -> channel 1
    std::string single = std::string(1, static_cast<char>(inner.size())) + inner;
    single.resize(8, '\xAA');
    const std::string outer = muxRecord(2, 0x601, single);  // channel 1 index 2 -> channel 3
    reentry.can(1, 0x600, bytesOf({0x10, static_cast<int>(outer.size())}) + outer.substr(0, 6))
        .can(1, 0x600,
             bytesOf({0x21}) + outer.substr(6, 7) + std::string(13 - outer.size(), '\xAA'));
  }
  put("tp_mux", "regress-mux-reentry", reentry.bytes);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A record line as the output record writes it: checksum of the body, space, body.
std::string recordLine(const std::string& body) {
  char crc[16];
  std::snprintf(
      crc, sizeof crc, "%08lx ",
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return crc + body + "\n";
}

void fail(const char* what) {
  std::fprintf(stderr, "record seeds: %s\n", what);
  std::exit(1);
}

// Records of a device folder as the output record writes them, naming files that fuzz_record.cpp
// puts in its folder: a finished run, a run that died with T, R and M lines pending, a compacted
// record (S, F, K) alone and with a run that died after it, an older record (layouts unsorted, no
// S); and records that once made the next open change files that were not its own.
void recordSeeds() {
  char pattern[] = "/tmp/busconv-record-seeds-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("no scratch folder");
  const std::string dir = pattern;
  const std::string path = dir + "/" + kOutputIndexName;
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) fail("cannot open the scratch folder");
  const InputKey k11{"K", 1, 1};
  const InputKey k12{"K", 1, 2};
  const InputKey k13{"K", 1, 3};
  const InputKey k21{"K", 2, 1};
  const InputKey k22{"K", 2, 2};
  const InputIdentity id{1, 2, 3, 4};
  OutputIndex index;
  const auto open = [&] {
    if (!index.open(systemStoreFs(), folder, dir, false)) fail("cannot open the record");
  };
  const auto ok = [](bool done) {
    if (!done) fail("a record operation failed");
  };

  // Two runs: the second appends to a.csv and makes b.csv.
  open();
  ok(index.noteFile("a.csv", true) && index.noteFile("m/c.csv", true));
  ok(index.commit(k11, id, 100, {{"a.csv", 4, 8}, {"m/c.csv", 4, 10}}));
  ok(index.commit(k12, id, 200, {{"a.csv", 8, 12}}));
  ok(index.close());
  open();
  ok(index.noteFile("a.csv", false) && index.noteFile("b.csv", true));
  ok(index.commit(k21, id, 300, {{"a.csv", 12, 16}, {"b.csv", 4, 8}}));
  ok(index.close());
  const std::string run = fileBytes(path);
  put("record", "run", run);

  // A run that takes k11's rows out of a.csv, writes x.csv and gives it b.csv's name once b.csv
  // holds nothing, notes m/d.csv, and dies.
  open();
  ok(index.noteFile("a.csv", false) && index.removeSegment("a.csv", k11));
  ok(index.noteFile("x.csv", true));
  ok(index.commit(k22, id, 400, {{"x.csv", 4, 10}}));
  ok(index.dropFile("b.csv") && index.noteFile("b.csv", false) && index.moveFile("x.csv", "b.csv"));
  ok(index.noteFile("m/d.csv", false));
  put("record", "pending", fileBytes(path));
  ok(index.close());

  // Mostly history past the compaction size: the next open writes it afresh (S, F and K).
  open();
  ok(index.noteFile("m/d.csv", true));
  for (int i = 0; i < 1500; ++i) ok(index.commit(k13, id, 500 + i, {{"m/d.csv", 4, 10}}));
  ok(index.close());
  open();
  ok(index.close());
  const std::string compacted = fileBytes(path);
  if (compacted.compare(9, 2, "S ") != 0) fail("the record was not compacted");
  put("record", "compacted", compacted);
  open();
  ok(index.noteFile("a.csv", false) && index.noteFile("x.csv", true));
  ok(index.commit(k13, id, 600, {{"a.csv", 16, 20}, {"x.csv", 4, 9}}));
  ok(index.noteFile("m/c.csv", false));
  put("record", "compacted-pending", fileBytes(path));
  ok(index.close());
  ::close(folder);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());

  // As an older version wrote it: the layouts first, not sorted, then the commits, then a run that
  // died.
  put("record", "older",
      recordLine("F m/c.csv 4 1 K 1 1 10") + recordLine("F a.csv 4 2 K 1 1 8 K 1 2 12") +
          recordLine("F b.csv 4 1 K 2 1 8") + recordLine("K K 1 1 1 2 3 4 100") +
          recordLine("K K 1 2 1 2 3 4 200") + recordLine("K K 2 1 1 2 3 4 300") +
          recordLine("T b.csv 0") + recordLine("C K 2 1 1 2 3 4 300 1 b.csv 8 12"));

  // 48 bytes of garbage before the second run's commit: the record was read up to there, the
  // finished run looked unfinished, and a.csv was cut back and b.csv removed.
  std::string garbage;
  for (int i = 0; i < 48; ++i) garbage.push_back(static_cast<char>(i % 3 == 0 ? 0 : 0xA0 + i));
  const std::size_t commit = run.find(" C K 2 1 ");
  if (commit == std::string::npos) fail("no second commit");
  put("record", "regress-garbage-in-middle",
      run.substr(0, commit - 8) + garbage + run.substr(commit - 8));
  // A pending note of a file beside the device folder: the next open removed it.
  put("record", "regress-path-outside", run + recordLine("T ../outside.csv 1"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  root = argv[1];
  mdfSeeds();
  put("mdf", "regress-zero-byte-records.mf4", zeroByteRecordGroup());
  put("mdf", "regress-high-record-ids.mf4", highRecordIds());
  put("mdf", "regress-repeated-channel-names.mf4", repeatedChannelNames());
  containerSeeds();
  dbcSeeds();
  passwordsSeeds();
  tpSeeds();
  recordSeeds();
  return 0;
}
