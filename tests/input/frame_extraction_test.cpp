#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "tests/input/mdf_test_support.h"
#include "tests/mdf/mdf_bytes.h"

namespace {

constexpr std::uint64_t kStartNs = 1710408413123456789ull;

double absoluteTime(double relative) {
  return static_cast<double>(kStartNs) * 1e-9 + relative;
}

MdfLogFrame can(double t, std::uint32_t id, std::uint8_t dlc, std::string data) {
  MdfLogFrame f;
  f.kind = FrameKind::CanDataFrame;
  f.time = t;
  f.busChannel = 1;
  f.id = id;
  f.dlc = dlc;
  f.data = std::move(data);
  return f;
}

MdfLogFrame lin(FrameKind kind, double t, std::uint32_t id, std::uint8_t received,
                std::string data) {
  MdfLogFrame f;
  f.kind = kind;
  f.time = t;
  f.busChannel = 3;
  f.id = id;
  f.linReceivedDataByteCount = received;
  f.data = std::move(data);
  return f;
}

std::string bytesOf(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + 31 * i);
  return s;
}

MdfLogOptions baseOptions() {
  MdfLogOptions o;
  o.startTimeNs = kStartNs;
  return o;
}

std::string describe(const BusFrame& f) {
  std::ostringstream s;
  s.precision(17);
  s << "kind " << static_cast<int>(f.kind) << " t " << f.time << " ch " << int(f.busChannel)
    << " id 0x" << std::hex << f.id << std::dec << " data " << f.data.size() << " bytes";
  return s.str();
}

// The record a frame of the writer must become.
BusFrame expectedRecord(const MdfLogFrame& in) {
  BusFrame f;
  f.time = absoluteTime(in.time);
  f.busChannel = in.busChannel;
  f.kind = in.kind;
  switch (in.kind) {
    case FrameKind::CanDataFrame:
    case FrameKind::CanRemoteFrame:
      f.id = in.id | (in.ide ? 0x80000000u : 0u);
      f.can.ide = in.ide;
      f.can.dir = in.dir;
      f.can.dlc = in.dlc;
      if (in.kind == FrameKind::CanDataFrame) {
        f.can.edl = in.edl;
        f.can.brs = in.brs;
        f.can.esi = in.esi;
        f.data = in.data;
      } else {
        f.can.remote = true;
      }
      f.data.resize(static_cast<std::size_t>(canDlcToLength(in.dlc)), '\0');
      break;
    case FrameKind::CanErrorFrame:
      f.canError.errorType = in.errorType <= 5 ? in.errorType : 0;
      break;
    case FrameKind::LinFrame:
    case FrameKind::LinChecksumError:
      f.id = in.id;
      f.lin.dir = in.dir;
      f.lin.receivedDataByteCount = in.linReceivedDataByteCount;
      if (in.kind == FrameKind::LinChecksumError) {
        f.lin.checksum = in.linChecksum;
        f.lin.checksumModel = in.linChecksumModel;
      }
      f.data = in.data;
      f.data.resize(in.linReceivedDataByteCount, '\0');
      break;
    case FrameKind::LinReceiveError:
    case FrameKind::LinTransmissionError:
      f.id = in.id;
      break;
    case FrameKind::LinSyncError:
    case FrameKind::None:
      break;
  }
  return f;
}

void expectSameRecord(const BusFrame& got, const BusFrame& want, const std::string& where) {
  EXPECT_EQ(got.time, want.time) << where;
  EXPECT_EQ(got.busChannel, want.busChannel) << where;
  EXPECT_EQ(got.id, want.id) << where;
  EXPECT_EQ(got.kind, want.kind) << where;
  EXPECT_EQ(got.data, want.data) << where;
  switch (want.kind) {
    case FrameKind::CanDataFrame:
    case FrameKind::CanRemoteFrame:
      EXPECT_EQ(got.can.ide, want.can.ide) << where;
      EXPECT_EQ(got.can.dir, want.can.dir) << where;
      EXPECT_EQ(got.can.edl, want.can.edl) << where;
      EXPECT_EQ(got.can.esi, want.can.esi) << where;
      EXPECT_EQ(got.can.brs, want.can.brs) << where;
      EXPECT_EQ(got.can.remote, want.can.remote) << where;
      EXPECT_EQ(got.can.dlc, want.can.dlc) << where;
      break;
    case FrameKind::CanErrorFrame:
      EXPECT_EQ(got.canError.errorType, want.canError.errorType) << where;
      break;
    case FrameKind::LinFrame:
    case FrameKind::LinChecksumError:
      EXPECT_EQ(got.lin.dir, want.lin.dir) << where;
      EXPECT_EQ(got.lin.receivedDataByteCount, want.lin.receivedDataByteCount) << where;
      EXPECT_EQ(got.lin.checksum, want.lin.checksum) << where;
      EXPECT_EQ(got.lin.checksumModel, want.lin.checksumModel) << where;
      break;
    default:
      break;
  }
}

// Frames of every group, with distinct times, not in time order across groups.
std::vector<MdfLogFrame> everyGroup() {
  std::vector<MdfLogFrame> v;
  v.push_back(can(0.010, 0x7FF, 8, bytesOf(8, 1)));
  MdfLogFrame ext = can(0.030, 0x1FFFFFFF, 3, bytesOf(3, 2));
  ext.ide = true;
  ext.dir = true;
  v.push_back(ext);
  MdfLogFrame fd = can(0.050, 0x18FEF100, 13, bytesOf(32, 3));
  fd.ide = fd.edl = fd.brs = fd.esi = true;
  fd.busChannel = 2;
  v.push_back(fd);
  v.push_back(can(0.070, 0x100, 9, bytesOf(8, 4)));  // classic DLC 9: 8 bytes logged, 12 out
  v.push_back(can(0.090, 0x101, 5, bytesOf(8, 5)));  // longer than DLC: cut
  MdfLogFrame remote = can(0.020, 0x321, 4, "");
  remote.kind = FrameKind::CanRemoteFrame;
  v.push_back(remote);
  MdfLogFrame remoteExt = remote;
  remoteExt.time = 0.080;
  remoteExt.id = 0x1234567;
  remoteExt.ide = true;
  remoteExt.dlc = 0;
  v.push_back(remoteExt);
  for (std::uint8_t type : {1, 5, 6, 7}) {
    MdfLogFrame err;
    err.kind = FrameKind::CanErrorFrame;
    err.time = 0.011 + type * 0.01;
    err.busChannel = 2;
    err.id = 0x55;  // not taken for error frames
    err.errorType = type;
    v.push_back(err);
  }
  v.push_back(lin(FrameKind::LinFrame, 0.015, 0x3C, 2, bytesOf(8, 6)));
  MdfLogFrame linShort = lin(FrameKind::LinFrame, 0.025, 0x01, 4, bytesOf(2, 7));
  linShort.dir = true;
  v.push_back(linShort);
  MdfLogFrame checksum = lin(FrameKind::LinChecksumError, 0.035, 0x22, 3, bytesOf(3, 8));
  checksum.linChecksum = 0xA1;
  checksum.linChecksumModel = 1;
  v.push_back(checksum);
  MdfLogFrame receive = lin(FrameKind::LinReceiveError, 0.045, 0x1E, 1, bytesOf(1, 9));
  receive.linSpecifiedDataByteCount = 2;
  v.push_back(receive);
  MdfLogFrame transmission = lin(FrameKind::LinTransmissionError, 0.055, 0x16, 0, "");
  transmission.linSpecifiedDataByteCount = 2;
  v.push_back(transmission);
  MdfLogFrame sync = lin(FrameKind::LinSyncError, 0.065, 0, 0, "");
  sync.linBaudrate = 19200.0f;
  v.push_back(sync);
  return v;
}

void expectTimeOrdered(const std::vector<MdfLogFrame>& in, const std::vector<BusFrame>& got,
                       const std::string& variant) {
  std::vector<BusFrame> want;
  for (const auto& f : in) want.push_back(expectedRecord(f));
  std::stable_sort(want.begin(), want.end(),
                   [](const BusFrame& a, const BusFrame& b) { return a.time < b.time; });
  ASSERT_EQ(got.size(), want.size()) << variant;
  for (std::size_t i = 0; i < want.size(); ++i)
    expectSameRecord(got[i], want[i],
                     variant + ", record " + std::to_string(i) + ": " + describe(got[i]));
}

TEST(MdfReaderReadFrames, EveryGroupInEveryLayout) {
  struct Variant {
    const char* name;
    bool sorted;
    MdfPayloadStorage payload;
    bool compress, transpose;
    std::size_t blockSize;
    int version, recordIdSize;
  };
  const auto fixed = MdfPayloadStorage::Fixed;
  const auto vlsd = MdfPayloadStorage::Vlsd;
  const Variant variants[] = {
      {"sorted fixed", true, fixed, false, false, 0, 411, 1},
      {"sorted VLSD (SD blocks)", true, vlsd, false, false, 0, 411, 1},
      {"unsorted fixed", false, fixed, false, false, 0, 411, 1},
      {"unsorted VLSD groups", false, vlsd, false, false, 0, 411, 1},
      {"unsorted VLSD, 2-byte ids, 4.20", false, vlsd, false, false, 0, 420, 2},
      {"unsorted fixed, 8-byte ids", false, fixed, false, false, 0, 411, 8},
      {"sorted DZ", true, fixed, true, false, 0, 411, 1},
      {"sorted VLSD DZ transposed, 4.20", true, vlsd, true, true, 0, 420, 1},
      {"unsorted VLSD DZ", false, vlsd, true, false, 0, 411, 4},
      {"unsorted fixed DZ transposed in blocks", false, fixed, true, true, 61, 411, 1},
      {"unsorted VLSD in DT blocks under DL lists", false, vlsd, false, false, 37, 411, 1},
      {"sorted VLSD in blocks", true, vlsd, false, false, 13, 420, 1},
  };
  const std::vector<MdfLogFrame> frames = everyGroup();
  for (const Variant& v : variants) {
    MdfLogOptions o = baseOptions();
    o.sorted = v.sorted;
    o.payload = v.payload;
    o.compress = v.compress;
    o.transpose = v.transpose;
    o.blockSize = v.blockSize;
    o.version = v.version;
    o.recordIdSize = v.recordIdSize;
    bool ok = false;
    std::vector<BusFrame> got = readAllFrames(writeMdfLog(o, frames), &ok);
    ASSERT_TRUE(ok) << v.name;
    expectTimeOrdered(frames, got, v.name);
  }
}

TEST(MdfReaderReadFrames, EqualTimesKeepGroupOrderThenSampleOrder) {
  std::vector<MdfLogFrame> frames = {
      lin(FrameKind::LinFrame, 1.0, 1, 0, ""), can(1.0, 0xA, 0, ""), can(1.0, 0xB, 0, ""),
      lin(FrameKind::LinFrame, 2.0, 2, 0, ""), can(1.0, 0xC, 0, ""), can(3.0, 0xD, 0, ""),
  };
  // Groups appear in the order LIN_Frame, CAN_DataFrame.
  frames.insert(frames.begin() + 1, lin(FrameKind::LinFrame, 1.0, 3, 0, ""));
  for (bool sorted : {true, false}) {
    MdfLogOptions o = baseOptions();
    o.sorted = sorted;
    std::vector<BusFrame> got = readAllFrames(writeMdfLog(o, frames));
    std::vector<std::uint32_t> ids;
    for (const auto& f : got) ids.push_back(f.id);
    // LIN 1 and 3 (1.0, first group) before CAN 0xA, 0xB (1.0); the CAN run keeps its order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 0xA, 0xB, 0xC, 2, 0xD}))
        << (sorted ? "sorted" : "unsorted");
  }
}

// The order of merging the groups one at a time, in file order, each into the records before
// it: a record of the new group goes first only when it is strictly earlier than the next record
// before it. Frames are named by their ids.
std::vector<std::uint32_t> mergedGroupByGroup(const std::vector<MdfLogFrame>& frames) {
  std::vector<FrameKind> order;
  for (const auto& f : frames)
    if (std::find(order.begin(), order.end(), f.kind) == order.end()) order.push_back(f.kind);
  std::vector<const MdfLogFrame*> merged;
  for (FrameKind kind : order) {
    std::vector<const MdfLogFrame*> before;
    before.swap(merged);
    std::size_t b = 0;
    for (const auto& f : frames) {
      if (f.kind != kind) continue;
      while (b < before.size() && !(f.time < before[b]->time)) merged.push_back(before[b++]);
      merged.push_back(&f);
    }
    merged.insert(merged.end(), before.begin() + static_cast<std::ptrdiff_t>(b), before.end());
  }
  std::vector<std::uint32_t> ids;
  for (const MdfLogFrame* f : merged) ids.push_back(f->id);
  return ids;
}

// Groups whose times go backwards, equal times across up to six groups, and times that are not
// numbers: the records come in the group-by-group merge order, whatever the storage.
TEST(MdfReaderReadFrames, GroupsMergeInGroupByGroupOrderAlsoWhenTimesGoBackwards) {
  const FrameKind kinds[] = {FrameKind::CanDataFrame,    FrameKind::LinFrame,
                             FrameKind::CanRemoteFrame,  FrameKind::LinChecksumError,
                             FrameKind::LinReceiveError, FrameKind::LinTransmissionError};
  auto frame = [](FrameKind kind, double t, std::uint32_t id) {
    MdfLogFrame f = kind == FrameKind::CanDataFrame || kind == FrameKind::CanRemoteFrame
                        ? can(t, id, 0, "")
                        : lin(kind, t, id, 0, "");
    f.kind = kind;
    return f;
  };
  // (group index into kinds, time) per frame; ids follow the list.
  using Plan = std::vector<std::pair<int, double>>;
  const double nan = std::nan("");
  std::vector<std::pair<const char*, Plan>> cases = {
      {"first group backwards", {{0, 5}, {0, 1}, {0, 3}, {1, 2}}},
      {"later group backwards", {{0, 1}, {0, 2}, {0, 3}, {1, 2.5}, {1, 0.5}, {1, 2}}},
      {"ties across three groups",
       {{2, 1}, {0, 1}, {1, 1}, {0, 2}, {2, 2}, {1, 0}, {1, 2}, {0, 1}}},
      {"not a number", {{0, 1}, {0, nan}, {0, 0.5}, {1, 0.7}, {1, nan}, {2, 0.2}, {2, 3}}},
  };
  Plan mixed;  // six groups, times from a few values in scrambled order
  std::uint32_t state = 12345;
  for (int i = 0; i < 60; ++i) {
    state = state * 1103515245u + 12345u;
    mixed.emplace_back(static_cast<int>((state >> 16) % 6), static_cast<double>((state >> 8) % 5));
  }
  cases.emplace_back("six groups, scrambled", mixed);
  Plan blocks;  // two CAN groups over several blocks of records, mostly rising with ties
  for (int i = 0; i < 1500; ++i) {
    state = state * 1103515245u + 12345u;
    blocks.emplace_back((state >> 16) % 3 == 0 ? 2 : 0,
                        i / 4 + static_cast<double>((state >> 8) % 3));
  }
  cases.emplace_back("two groups over several blocks", blocks);
  Plan mixedNan = mixed;  // the same with every fourth time not a number
  for (std::size_t i = 0; i < mixedNan.size(); i += 4) mixedNan[i].second = nan;
  cases.emplace_back("six groups, scrambled, some not a number", mixedNan);

  for (const auto& [name, plan] : cases) {
    std::vector<MdfLogFrame> frames;
    for (const auto& [group, t] : plan)
      frames.push_back(frame(kinds[group], t, static_cast<std::uint32_t>(frames.size() + 1)));
    const std::vector<std::uint32_t> want = mergedGroupByGroup(frames);
    // Groups in data groups of their own or sharing one (read in one pass, or in passes of
    // their own once their records lie far apart), plain, in lists and compressed.
    for (int layout = 0; layout < 4; ++layout) {
      MdfLogOptions o = baseOptions();
      o.sorted = layout == 0 || layout == 3;
      o.payload = layout >= 2 ? MdfPayloadStorage::Vlsd : MdfPayloadStorage::Fixed;
      o.compress = layout >= 2;
      o.blockSize = layout == 1 || layout == 3 ? 256 : 0;
      std::vector<std::uint32_t> ids;
      for (const BusFrame& f : readAllFrames(writeMdfLog(o, frames))) ids.push_back(f.id);
      EXPECT_EQ(ids, want) << name << ", layout " << layout;
    }
  }
  // The first case by hand: 2 is before 5, then the CAN group in its own order.
  EXPECT_EQ(mergedGroupByGroup({frame(kinds[0], 5, 1), frame(kinds[0], 1, 2), frame(kinds[0], 3, 3),
                                frame(kinds[1], 2, 4)}),
            (std::vector<std::uint32_t>{4, 1, 2, 3}));
}

TEST(MdfReaderReadFrames, SingleGroupKeepsSampleOrder) {
  const std::vector<MdfLogFrame> frames = {can(2.0, 1, 0, ""), can(1.0, 2, 0, ""),
                                           can(1.5, 3, 0, "")};
  std::vector<BusFrame> got = readAllFrames(writeMdfLog(baseOptions(), frames));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(got[2].id, 3u);
}

TEST(MdfReaderReadFrames, UnrecognisedGroupsBecomeEmptyRecordsAtTheEnd) {
  const std::vector<MdfLogFrame> frames = {
      lin(FrameKind::LinFrame, 0.1, 1, 1, "a"),
      can(0.2, 2, 0, ""),
      lin(FrameKind::LinFrame, 0.3, 3, 1, "b"),
      lin(FrameKind::LinChecksumError, 0.4, 4, 0, ""),
      can(0.5, 5, 0, ""),
  };
  for (bool sorted : {true, false}) {
    MdfLogOptions o = baseOptions();
    o.sorted = sorted;
    o.payload = sorted ? MdfPayloadStorage::Fixed : MdfPayloadStorage::Vlsd;
    o.groups[FrameKind::LinFrame].memberPrefix = "LIN_Other";              // unknown prefix
    o.groups[FrameKind::LinChecksumError].extraChannels = {"Other.Flag"};  // two prefixes
    std::vector<BusFrame> got = readAllFrames(writeMdfLog(o, frames));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].id, 2u);
    EXPECT_EQ(got[1].id, 5u);
    for (std::size_t i = 2; i < 5; ++i) {
      EXPECT_EQ(got[i].kind, FrameKind::None);
      EXPECT_EQ(got[i].time, 0.0);
      EXPECT_EQ(got[i].id, 0u);
      EXPECT_TRUE(got[i].data.empty());
    }
  }
}

TEST(MdfReaderReadFrames, GroupsWithoutSamplesTakeNoRecords) {
  MdfLogOptions o = baseOptions();
  o.writeEmptyGroups = true;
  o.sorted = false;
  std::vector<BusFrame> got = readAllFrames(writeMdfLog(o, {can(0.1, 7, 1, "x")}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 7u);

  bool ok = false;
  EXPECT_TRUE(readAllFrames(writeMdfLog(o, {}), &ok).empty());
  EXPECT_TRUE(ok);  // an empty iterator, not a failure
}

TEST(MdfReaderReadFrames, ReportsUnmappedChannelsAndStillTakesTheGroup) {
  MdfLogOptions o = baseOptions();
  o.masterName = "t";
  o.groups[FrameKind::CanDataFrame].extraChannels = {"CAN_DataFrame.Extra"};
  const std::string bytes = writeMdfLog(o, {can(0.5, 0x10, 1, "z"), can(0.7, 0x11, 1, "y")});
  {
    LogCapture capture(4);
    std::vector<BusFrame> got = readAllFrames(bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, FrameKind::CanDataFrame);
    EXPECT_EQ(got[1].id, 0x11u);
    // Without "Timestamp" every record has the file start as its time.
    EXPECT_EQ(got[0].time, absoluteTime(0.0));
    EXPECT_EQ(got[1].time, absoluteTime(0.0));
    int extra = 0, master = 0;
    for (const auto& line : capture.lines) {
      if (line.text.find("Unmapped key: CAN_DataFrame.Extra") != std::string::npos) {
        ++extra;
        EXPECT_EQ(line.level, 4);
      }
      if (line.text.find("Unmapped key: t\n") != std::string::npos) ++master;
    }
    EXPECT_EQ(extra, 1);  // once per file, not per sample
    EXPECT_EQ(master, 1);
  }
  {
    LogCapture capture(5);
    readAllFrames(bytes);
    EXPECT_FALSE(capture.contains("Unmapped key"));
  }
}

TEST(MdfReaderReadFrames, ARepeatedChannelNameFillsItsFieldOnce) {
  // An 8-bit member named like the ID channel follows the real one (value 0x5A): only the first
  // channel of a name is read, so the id stays as logged, and a name repeated thousands of times
  // does not have every sample read again for each repetition.
  MdfLogOptions o = baseOptions();
  o.groups[FrameKind::CanDataFrame].extraChannels = {"CAN_DataFrame.ID"};
  const std::vector<BusFrame> got = readAllFrames(writeMdfLog(o, {can(0.5, 0x100, 1, "z")}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x100u);
}

TEST(MdfReaderReadFrames, FramesSharingOneLongValueHoldOnlyTheirPayload) {
  // 50 records whose DataBytes all point at one 20000-byte value of an SD block: each frame keeps
  // its 8 bytes and no copy of the whole value (a 281 KB file of this shape held 2.3 GB).
  mdfbytes::File f;
  const std::uint64_t sd = f.sd(mdfbytes::Data().u32(20000).raw(std::string(20000, 'p')).b);
  std::string records;
  for (int i = 0; i < 50; ++i) records += mdfbytes::Data().u8(8).u64(0).b;  // DLC, value offset
  mdfbytes::File::Cn bytes;
  bytes.name = f.tx("CAN_DataFrame.DataBytes");
  bytes.type = 1;  // variable length: the record holds the offset of the value in the SD block
  bytes.dataType = 10;
  bytes.byteOffset = 1;
  bytes.bitCount = 64;
  bytes.data = sd;
  mdfbytes::File::Cn dlc;
  dlc.next = f.cn(bytes);
  dlc.name = f.tx("CAN_DataFrame.DLC");
  const std::uint64_t cg = f.cg(0, f.cn(dlc), f.tx("CAN_DataFrame"), 0, 50, 0, 9, 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);

  OpenedMdf opened(file);
  ASSERT_NE(opened.handle, nullptr);
  FrameIterator* it = mdfReaderReadFrames(opened.handle);
  ASSERT_NE(it, nullptr);
  int count = 0;
  for (BusFrame* frame = frameIteratorNext(it); frame != nullptr; frame = frameIteratorNext(it)) {
    ++count;
    EXPECT_EQ(frame->data, "pppppppp");
    EXPECT_LE(frame->data.capacity(), 255u);
  }
  EXPECT_EQ(count, 50);
  frameIteratorDestroy(it);
}

// A LIN frame keeps as many payload bytes as its 8-bit received byte count says, up to 255: the
// count just below and at its largest value, each with a stored value one byte shorter, as long
// and longer than the count (the missing bytes are zero).
TEST(MdfReaderReadFrames, LinFramesUpToTheLargestReceivedByteCount) {
  std::string value;
  for (int i = 0; i < 300; ++i) value += static_cast<char>('A' + i % 26);
  struct Case {
    int received;
    std::size_t stored;
  };
  std::vector<Case> cases;
  for (int received : {254, 255})
    for (std::size_t stored : {std::size_t(received) - 1, std::size_t(received), std::size_t{300}})
      cases.push_back({received, stored});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " received, " + std::to_string(c.stored) + " stored");
    mdfbytes::File f;
    const std::uint64_t sd = f.sd(mdfbytes::Data().u32(c.stored).raw(value.substr(0, c.stored)).b);
    mdfbytes::File::Cn bytes;
    bytes.name = f.tx("LIN_Frame.DataBytes");
    bytes.type = 1;  // the record holds the offset of the value in the SD block
    bytes.dataType = 10;
    bytes.byteOffset = 2;
    bytes.bitCount = 64;
    bytes.data = sd;
    mdfbytes::File::Cn received;
    received.next = f.cn(bytes);
    received.name = f.tx("LIN_Frame.ReceivedDataByteCount");
    received.byteOffset = 1;
    mdfbytes::File::Cn id;
    id.next = f.cn(received);
    id.name = f.tx("LIN_Frame.ID");
    const std::uint64_t cg = f.cg(0, f.cn(id), f.tx("LIN_Frame"), 0, 1, 0, 10, 0);
    const std::string records = mdfbytes::Data().u8(0x21).u8(c.received).u64(0).b;
    bool ok = false;
    const std::vector<BusFrame> got =
        readAllFrames(f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, FrameKind::LinFrame);
    EXPECT_EQ(got[0].id, 0x21u);
    EXPECT_EQ(got[0].lin.receivedDataByteCount, c.received);
    std::string want = value.substr(0, std::min<std::size_t>(c.stored, c.received));
    want.resize(static_cast<std::size_t>(c.received), '\0');
    EXPECT_EQ(got[0].data, want);
  }
}

// Offsets of the CG blocks of a file written by the writer.
std::vector<std::size_t> channelGroupBlocks(const std::string& bytes) {
  std::vector<std::size_t> at;
  for (std::size_t p = bytes.find("##CG"); p != std::string::npos; p = bytes.find("##CG", p + 8))
    if (p % 8 == 0) at.push_back(p);
  return at;
}

TEST(MdfReaderReadFrames, CycleCountFarBeyondTheDataFailsCleanly) {
  for (bool sorted : {true, false}) {
    MdfLogOptions o = baseOptions();
    o.sorted = sorted;
    std::string bytes = writeMdfLog(o, {can(0.1, 1, 1, "a"), can(0.2, 2, 1, "b")});
    const std::vector<std::size_t> groups = channelGroupBlocks(bytes);
    ASSERT_FALSE(groups.empty());
    const std::uint64_t huge = 1ull << 40;
    std::memcpy(&bytes[groups[0] + 80], &huge, 8);  // cycle count of the CAN group
    bool ok = true;
    std::vector<BusFrame> got = readAllFrames(bytes, &ok);
    EXPECT_LE(got.size(), 2u) << (sorted ? "sorted" : "unsorted");
  }
}

}  // namespace

namespace {

TEST(MdfReaderReadFrames, TheIteratorOutlivesTheHandleAndDamagedDataIsReported) {
  MdfLogOptions o = baseOptions();
  o.compress = true;
  std::string bytes = writeMdfLog(o, {can(0.1, 1, 1, "a"), can(0.2, 2, 1, "b")});
  {
    OpenedMdf file(bytes);
    ASSERT_NE(file.handle, nullptr);
    FrameIterator* it = mdfReaderReadFrames(file.handle);
    ASSERT_NE(it, nullptr);
    mdfReaderDestroy(file.handle);
    file.handle = nullptr;
    BusFrame* first = frameIteratorNext(it);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->data, "a");
    ASSERT_NE(frameIteratorNext(it), nullptr);
    EXPECT_EQ(frameIteratorNext(it), nullptr);
    std::uint64_t lost = 99;
    EXPECT_FALSE(frameIteratorDamaged(it, &lost));
    EXPECT_EQ(lost, 0u);
    frameIteratorDestroy(it);
  }
  const std::size_t dz = bytes.find("##DZ");
  ASSERT_NE(dz, std::string::npos);
  for (std::size_t i = dz + 50; i < dz + 60; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  LogCapture capture(5);
  mdfLogInstall();
  OpenedMdf file(bytes);
  ASSERT_NE(file.handle, nullptr);  // the block tree is intact
  FrameIterator* it = mdfReaderReadFrames(file.handle);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(frameIteratorNext(it), nullptr);  // the block breaks before its first record
  std::uint64_t lost = 0;
  EXPECT_TRUE(frameIteratorDamaged(it, &lost));
  EXPECT_EQ(lost, 2u);
  frameIteratorDestroy(it);
  EXPECT_FALSE(capture.lines.empty());  // the library says why
  mdf::MdfLogStream::ResetLogFunction();
}

}  // namespace
