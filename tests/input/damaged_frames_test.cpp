// Damaged bus-log files: the frames before the damage go out, the iterator reports the damage
// and the records lost; unfinished files whose counts come from the data are no damage.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/input/mdf_test_support.h"
#include "tests/mdf/mdf_bytes.h"

namespace {

struct Read {
  bool opened = false;
  std::vector<BusFrame> frames;
  bool damaged = false;
  std::uint64_t lost = 0;
};

Read readFrames(const std::string& bytes) {
  Read r;
  OpenedMdf file(bytes);
  FrameIterator* it = file.handle ? mdfReaderReadFrames(file.handle) : nullptr;
  r.opened = it != nullptr;
  for (BusFrame* f = frameIteratorNext(it); f != nullptr; f = frameIteratorNext(it))
    r.frames.push_back(*f);
  r.damaged = frameIteratorDamaged(it, &r.lost);
  frameIteratorDestroy(it);
  return r;
}

std::vector<MdfLogFrame> rising(int count) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < count; ++i) {
    const std::string payload(static_cast<std::size_t>(1 + i % 8), static_cast<char>('a' + i % 26));
    frames.push_back(
        mdfCanFrame(0.01 * i, 1, 0x100 + static_cast<std::uint32_t>(i), false, payload));
  }
  return frames;
}

bool sameFrame(const BusFrame& a, const BusFrame& b) {
  return a.time == b.time && a.id == b.id && a.kind == b.kind && a.data == b.data;
}

// Position of the last block with this id.
std::size_t lastBlock(const std::string& bytes, const char* id) {
  const std::string tag = std::string("##") + id;
  std::size_t at = std::string::npos;
  for (std::size_t p = bytes.find(tag); p != std::string::npos; p = bytes.find(tag, p + 1))
    if (p % 8 == 0) at = p;
  return at;
}

TEST(DamagedFrames, ACutFileKeepsEveryRecordBeforeTheCut) {
  struct Layout {
    const char* name;
    bool sorted;
    MdfPayloadStorage payload;
    bool compress;
  };
  const Layout layouts[] = {
      {"sorted", true, MdfPayloadStorage::Fixed, false},
      {"unsorted", false, MdfPayloadStorage::Fixed, false},
      {"unsorted, value groups", false, MdfPayloadStorage::Vlsd, false},
      {"unsorted, value groups, compressed", false, MdfPayloadStorage::Vlsd, true},
  };
  const int count = 120;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    MdfLogOptions o;
    o.sorted = layout.sorted;
    o.payload = layout.payload;
    o.compress = layout.compress;
    const std::string file = writeMdfLog(o, rising(count));
    const Read intact = readFrames(file);
    ASSERT_EQ(intact.frames.size(), static_cast<std::size_t>(count));
    EXPECT_FALSE(intact.damaged);
    const std::size_t data = lastBlock(file, layout.compress ? "DZ" : "DT");
    ASSERT_NE(data, std::string::npos);
    ASSERT_GT(data, lastBlock(file, "CN"));  // the data come last: a cut leaves the tree whole
    std::size_t most = 0;
    for (std::size_t cut = data + 24; cut < file.size(); cut += 37) {
      const Read r = readFrames(file.substr(0, cut));
      ASSERT_TRUE(r.opened) << cut;
      EXPECT_TRUE(r.damaged) << cut;
      EXPECT_EQ(r.frames.size() + r.lost, static_cast<std::size_t>(count)) << cut;
      for (std::size_t i = 0; i < r.frames.size(); ++i)
        ASSERT_TRUE(sameFrame(r.frames[i], intact.frames[i])) << cut << " frame " << i;
      most = std::max(most, r.frames.size());
    }
    if (!layout.compress) {
      EXPECT_GT(most, static_cast<std::size_t>(count) * 3 / 4);
    }
  }
}

TEST(DamagedFrames, ADamagedValueLengthEndsTheFramesThere) {
  MdfLogOptions o;
  o.sorted = false;
  o.payload = MdfPayloadStorage::Vlsd;
  const int count = 177;
  std::string file = writeMdfLog(o, rising(count));
  const Read intact = readFrames(file);
  ASSERT_EQ(intact.frames.size(), static_cast<std::size_t>(count));
  // Records: values [id][U32 length][bytes] and frames [id][record bytes]; payload lengths cycle
  // 1..8, which gives the frame record size. Damage the length of the 45th value.
  const std::size_t dt = lastBlock(file, "DT");
  ASSERT_NE(dt, std::string::npos);
  std::uint64_t dataLength = 0;
  std::memcpy(&dataLength, &file[dt + 8], 8);
  dataLength -= 24;
  std::uint64_t valueBytes = 0;
  for (int i = 0; i < count; ++i) valueBytes += 5 + 1 + i % 8;
  const std::size_t frameRecord = static_cast<std::size_t>((dataLength - valueBytes) / count);
  // The first record is the first frame's value (written before the frame that refers to it).
  const std::uint8_t valueId = static_cast<std::uint8_t>(file[dt + 24]);
  int values = 0;
  std::size_t damagedAt = 0;
  for (std::size_t at = dt + 24; at < dt + 24 + dataLength;) {
    if (static_cast<std::uint8_t>(file[at]) != valueId) {
      at += frameRecord;
      continue;
    }
    if (++values == 45) {
      damagedAt = at + 1;
      break;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, &file[at + 1], 4);
    at += 5 + length;
  }
  ASSERT_NE(damagedAt, 0u);
  const std::uint32_t huge = 0x7FFFFFF0u;
  std::memcpy(&file[damagedAt], &huge, 4);
  const Read r = readFrames(file);
  ASSERT_TRUE(r.opened);
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.frames.size(), 44u);
  EXPECT_EQ(r.lost, static_cast<std::uint64_t>(count) - 44u);
  for (std::size_t i = 0; i < r.frames.size(); ++i)
    EXPECT_TRUE(sameFrame(r.frames[i], intact.frames[i])) << i;
}

TEST(DamagedFrames, AnUnfinishedFileTakesItsCountsFromTheDataAndIsNotDamaged) {
  MdfLogOptions o;
  const int count = 50;
  std::string file = writeMdfLog(o, rising(count));
  // Unfinished: cycle counts and the last data block's length are stale (flags 1 and 4).
  std::memcpy(&file[0], "UnFinMF ", 8);
  file[60] = 0x05;
  const std::size_t dt = lastBlock(file, "DT");
  ASSERT_NE(dt, std::string::npos);
  const std::uint64_t stale = 24;
  std::memcpy(&file[dt + 8], &stale, 8);
  for (std::size_t cg = file.find("##CG"); cg != std::string::npos;
       cg = file.find("##CG", cg + 1)) {
    const std::uint64_t zero = 0;
    if (cg % 8 == 0) {
      std::memcpy(&file[cg + 80], &zero, 8);
    }
  }
  const Read whole = readFrames(file);
  EXPECT_EQ(whole.frames.size(), static_cast<std::size_t>(count));
  EXPECT_FALSE(whole.damaged);
  // The same file ending inside a record: the whole records count, nothing is lost, and the
  // word on it counts every byte of the record begun (its last one is zero fill of the payload).
  mdfLogInstall();
  LogCapture log(4);
  const Read cut = readFrames(file.substr(0, file.size() - 5));
  EXPECT_EQ(cut.frames.size(), static_cast<std::size_t>(count - 1));
  EXPECT_FALSE(cut.damaged);
  EXPECT_EQ(cut.lost, 0u);
  EXPECT_TRUE(log.contains("ends inside a record (19 bytes left)"));
}

// Unfinished files as a logger leaves them (record counts 0, the last DT block of the file with
// a stale length) in the layouts that matter: several data groups whose blocks are followed by
// zero fill before the next block (with record ids, the fill would read as record id 0), a last
// block followed by a data list, value groups, compressed blocks only, and a last block that
// claims more bytes than the file holds. Every frame of the finished file comes out, nothing is
// damaged or lost, and nothing but the note on the file is logged; the finished file logs
// nothing at all (no word on its record counts).
TEST(DamagedFrames, UnfinishedFilesInEveryLayoutGiveEveryFrame) {
  struct Layout {
    const char* name;
    bool sorted;
    int idSize;
    MdfPayloadStorage payload;
    std::size_t blockSize;
    bool compress;
    std::uint64_t staleLength;
  };
  const auto fixed = MdfPayloadStorage::Fixed;
  const auto vlsd = MdfPayloadStorage::Vlsd;
  const Layout layouts[] = {
      {"sorted, several groups", true, 0, fixed, 0, false, 24},
      {"sorted, several groups with ids", true, 1, fixed, 0, false, 24},
      {"sorted, several groups with 2-byte ids, signal data", true, 2, vlsd, 0, false, 24},
      {"unsorted, value groups", false, 1, vlsd, 0, false, 24},
      {"unsorted, data lists (fill before the list)", false, 1, fixed, 210, false, 24},
      {"unsorted, value groups, compressed", false, 1, vlsd, 300, true, 24},
      {"sorted with ids, last block runs past the end", true, 1, fixed, 0, false, 1ull << 40},
      {"unsorted, last block runs past the end", false, 1, fixed, 0, false, 1ull << 40},
      {"unsorted, last block runs over the data list after it", false, 1, fixed, 210, false,
       1ull << 40},
      {"sorted with ids, length not stale at all", true, 1, fixed, 0, false, 0},
  };
  std::vector<MdfLogFrame> frames = rising(61);
  for (int i = 0; i < 61; i += 3) frames.push_back(mdfLinFrame(0.01 * i + 0.005, 2, 7, "\x01\x02"));
  MdfLogFrame remote = mdfCanFrame(0.3, 1, 0x7DF, false, "");
  remote.kind = FrameKind::CanRemoteFrame;
  frames.push_back(remote);
  mdfLogInstall();
  // The lines logged while reading, but for the report of the LIN channels without a field.
  auto readLogged = [](const std::string& file, std::vector<std::string>& lines) {
    LogCapture log(3);
    Read r = readFrames(file);
    for (const LogCapture::Line& line : log.lines)
      if (line.text.find("Unmapped key: LIN_Frame.Checksum") == std::string::npos)
        lines.push_back(line.text);
    return r;
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    MdfLogOptions o;
    o.sorted = layout.sorted;
    o.sortedRecordIdSize = layout.sorted ? layout.idSize : 0;
    o.recordIdSize = layout.sorted ? 1 : layout.idSize;
    o.payload = layout.payload;
    o.blockSize = layout.blockSize;
    o.compress = layout.compress;
    const std::string finished = writeMdfLog(o, frames);
    std::vector<std::string> lines;
    const Read want = readLogged(finished, lines);
    ASSERT_EQ(want.frames.size(), frames.size());
    ASSERT_FALSE(want.damaged);
    EXPECT_EQ(lines, std::vector<std::string>{});
    o.unfinished = true;
    o.staleLength = layout.staleLength;
    std::string file = writeMdfLog(o, frames);
    if (layout.staleLength == 0) {  // the last block's length as written
      const std::size_t dt = lastBlock(file, "DT");
      std::memcpy(&file[dt + 8], &finished[dt + 8], 8);
    }
    ASSERT_EQ(file.size(), finished.size());
    lines.clear();
    const Read got = readLogged(file, lines);
    ASSERT_EQ(got.frames.size(), want.frames.size());
    for (std::size_t i = 0; i < got.frames.size(); ++i)
      EXPECT_TRUE(sameFrame(got.frames[i], want.frames[i])) << "frame " << i;
    EXPECT_FALSE(got.damaged);
    EXPECT_EQ(got.lost, 0u);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("file is not finalized"), std::string::npos) << lines[0];
  }
}

TEST(DamagedFrames, UnknownRecordIdsAndBrokenBlocksKeepTheRecordsBefore) {
  MdfLogOptions o;
  o.sorted = false;
  const int count = 60;
  const std::string file = writeMdfLog(o, rising(count));
  const Read intact = readFrames(file);
  const std::size_t dt = lastBlock(file, "DT");
  ASSERT_NE(dt, std::string::npos);
  const std::size_t record = (file.size() - dt - 24) / count;  // id + record bytes, one group
  std::string bad = file;
  bad[dt + 24 + 30 * record] = 0x55;  // the 31st record's id
  const Read r = readFrames(bad);
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.frames.size(), 30u);
  EXPECT_EQ(r.lost, 30u);
  for (std::size_t i = 0; i < r.frames.size(); ++i)
    EXPECT_TRUE(sameFrame(r.frames[i], intact.frames[i])) << i;
}

// Record counts that do not match the records of their groups, while the data hold as many bytes
// as the counts need: a group whose count promises one, two or three records more than it has
// ends early with that many lost, and the file is damaged.
TEST(DamagedFrames, ACountPromisingMoreRecordsThanItsGroupHasIsDamage) {
  for (std::uint64_t missing : {0, 1, 2, 3}) {
    SCOPED_TRACE(missing);
    // Groups of 1-byte ids and 1-byte records: CAN id 1 (four records stored), LIN id 2 (four).
    mdfbytes::File f;
    mdfbytes::File::Cn lin;
    lin.name = f.tx("LIN_Frame.ID");
    mdfbytes::File::Cn can;
    can.name = f.tx("CAN_DataFrame.ID");
    const std::uint64_t linGroup = f.cg(0, f.cn(lin), f.tx("LIN_Frame"), 2, 4 - missing, 0, 1, 0);
    const std::uint64_t canGroup =
        f.cg(linGroup, f.cn(can), f.tx("CAN_DataFrame"), 1, 4 + missing, 0, 1, 0);
    std::string records;
    for (int k = 0; k < 4; ++k) records += mdfbytes::Data().u8(1).u8(0x10 + k).u8(2).u8(0x20 + k).b;
    const Read r =
        readFrames(f.finish(f.dg(0, canGroup, f.dt(records), 1), f.standardHistory(), 0));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.damaged, missing > 0);
    EXPECT_EQ(r.lost, missing);
    EXPECT_EQ(r.frames.size(), 8 - missing);
  }
}

}  // namespace
