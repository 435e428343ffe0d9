// Record streams in every storage form: unsorted groups with 1-, 2-, 4- and 8-byte record ids,
// data split over DL lists at arbitrary byte positions, DZ (deflate and transposed) under HL,
// VLSD values in a VLSD channel group and in SD blocks, MLSD values (4.20), compositions.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "input/mdf/mdf_reader.h"
#include "tests/mdf/mdf_bytes.h"

using mdfbytes::Data;
using mdfbytes::File;

namespace {

enum class Storage { SingleDt, SplitDl, HlDeflate, HlTransposedMixed };

std::string payload(int k) {
  std::string p;
  for (int j = 0; j <= k; ++j) p += static_cast<char>(0x10 * k + j);
  return p;
}

std::string rid(std::uint64_t id, int size) {
  Data d;
  for (int i = 0; i < size; ++i) d.u8(id >> (8 * i));
  return d.b;
}

// Channels of a CAN-like group: Timestamp, then the structure CAN_DataFrame (bytes 8..20) with
// members ID (bytes 8-11, 29 bits), DLC (byte 12, 4 bits) and DataBytes (VLSD, offset in 13-20).
std::uint64_t canChannels(File& f, std::uint64_t dataBytesLink, std::uint8_t dataBytesType = 1) {
  File::Cn bytesCn;
  bytesCn.name = f.tx("CAN_DataFrame.DataBytes");
  bytesCn.type = dataBytesType;
  bytesCn.dataType = 10;
  bytesCn.byteOffset = 13;
  bytesCn.bitCount = 64;
  bytesCn.data = dataBytesLink;
  auto bytesPos = f.cn(bytesCn);
  File::Cn dlc;
  dlc.next = bytesPos;
  dlc.name = f.tx("CAN_DataFrame.DLC");
  dlc.byteOffset = 12;
  dlc.bitCount = 4;
  auto dlcPos = f.cn(dlc);
  File::Cn id;
  id.next = dlcPos;
  id.name = f.tx("CAN_DataFrame.ID");
  id.byteOffset = 8;
  id.bitCount = 29;
  auto idPos = f.cn(id);
  File::Cn parent;
  parent.composition = idPos;
  parent.name = f.tx("CAN_DataFrame");
  parent.dataType = 10;
  parent.byteOffset = 8;
  parent.bitCount = 13 * 8;
  auto parentPos = f.cn(parent);
  File::Cn t;
  t.next = parentPos;
  t.name = f.tx("Timestamp");
  t.type = 2;
  t.sync = 1;
  t.dataType = 4;
  t.bitCount = 64;
  return f.cn(t);
}

std::string canRecord(int k, std::uint64_t offset) {
  Data d;
  d.f64(k * 0.5).u32(0x100 + k).u8(static_cast<std::uint8_t>(k + 1)).u64(offset);
  return d.b;
}

std::uint64_t writeStream(File& f, const std::string& stream, Storage storage) {
  switch (storage) {
    case Storage::SingleDt:
      return f.dt(stream);
    case Storage::SplitDl: {
      // Cut every 7 bytes: ids, length prefixes and records all straddle blocks; two DL blocks.
      std::vector<std::uint64_t> blocks;
      for (std::size_t i = 0; i < stream.size(); i += 7)
        blocks.push_back(f.dt(stream.substr(i, 7)));
      std::size_t half = blocks.size() / 2;
      std::vector<std::uint64_t> second(blocks.begin() + half, blocks.end());
      std::vector<std::uint64_t> first(blocks.begin(), blocks.begin() + half);
      std::vector<std::uint64_t> off2, off1;
      for (std::size_t i = 0; i < second.size(); ++i) off2.push_back((half + i) * 7);
      for (std::size_t i = 0; i < first.size(); ++i) off1.push_back(i * 7);
      auto dl2 = f.dl(0, second, off2);
      return f.dl(dl2, first, off1);
    }
    case Storage::HlDeflate: {
      std::size_t cut = stream.size() / 3;
      auto a = f.dz("DT", stream.substr(0, cut));
      auto b = f.dz("DT", stream.substr(cut));
      return f.hl(f.dl(0, {a, b}, {0, cut}), 0);
    }
    case Storage::HlTransposedMixed: {
      // Transposed with 5 columns (a leftover tail that stays in place), then a plain DT.
      std::size_t cut = stream.size() / 2 + 3;
      auto a = f.dz("DT", stream.substr(0, cut), 1, 5);
      auto b = f.dt(stream.substr(cut));
      return f.hl(f.dl(0, {a, b}, {0, cut}), 1);
    }
  }
  return 0;
}

struct Read {
  std::unique_ptr<mdf::MdfReader> reader;
  mdf::ChannelObserverList observers;
  std::map<std::string, const mdf::IChannelObserver*> byName;
};

void readAll(const std::string& file, Read& r) {
  r.reader = std::make_unique<mdf::MdfReader>(mdfbytes::streamOf(file));
  ASSERT_NE(r.reader->GetFile(), nullptr);
  ASSERT_TRUE(r.reader->ReadEverythingButData());
  for (mdf::IDataGroup* dg : r.reader->GetHeader()->DataGroups()) {
    mdf::CreateChannelObserverForDataGroup(*dg, r.observers);
    ASSERT_TRUE(r.reader->ReadData(*dg));
  }
  for (const auto& o : r.observers) r.byName[o->Name()] = o.get();
}

void expectCanFrames(Read& r, int count) {
  ASSERT_TRUE(r.byName.count("CAN_DataFrame.DataBytes"));
  for (int k = 0; k < count; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    double t = -1;
    std::uint32_t id = 0;
    std::uint8_t dlc = 0;
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(r.byName["Timestamp"]->GetEngValue(k, t));
    EXPECT_TRUE(r.byName["CAN_DataFrame.ID"]->GetEngValue(k, id));
    EXPECT_TRUE(r.byName["CAN_DataFrame.DLC"]->GetEngValue(k, dlc));
    EXPECT_TRUE(r.byName["CAN_DataFrame.DataBytes"]->GetChannelValue(k, data));
    EXPECT_EQ(t, k * 0.5);
    EXPECT_EQ(id, 0x100u + k);
    EXPECT_EQ(dlc, k + 1);
    EXPECT_EQ(std::string(data.begin(), data.end()), payload(k));
  }
}

class UnsortedStorage : public ::testing::TestWithParam<std::tuple<int, Storage>> {};

TEST_P(UnsortedStorage, SplitsInterleavedRecordsOfAllGroups) {
  const int idSize = std::get<0>(GetParam());
  const Storage storage = std::get<1>(GetParam());
  // Record ids that need the whole id width when it is wider than one byte.
  const std::uint64_t idA = idSize >= 2 ? 0x0101 * (idSize >= 4 ? 0x10001ull : 1) : 1;
  const std::uint64_t idVlsd = 2, idOther = idSize == 8 ? 0x0102030405060708ull : 3;

  File f;
  std::string stream;
  std::uint64_t vlsdOffset = 0;
  const int frames = 4;
  for (int k = 0; k < frames; ++k) {
    std::string p = payload(k);
    stream += rid(idVlsd, idSize) + Data().u32(p.size()).raw(p).b;
    stream += rid(idA, idSize) + canRecord(k, vlsdOffset);
    stream += rid(idOther, idSize) + Data().u16(7000 + k).b;
    vlsdOffset += 4 + p.size();
  }
  auto data = writeStream(f, stream, storage);
  // The VLSD channel's data link points at the VLSD group, written later: the link is patched
  // below (link 5 of the CN block, at +24 + 5 * 8).
  auto first = canChannels(f, 0);
  File::Cn other;
  other.name = f.tx("Other.Value");
  other.bitCount = 16;
  auto cgOther = f.cg(0, f.cn(other), f.tx("Other"), idOther, frames, 0, 2, 0);
  auto cgVlsd = f.cg(cgOther, 0, 0, idVlsd, frames, 0x01, 0, 0);
  auto cgA = f.cg(cgVlsd, first, f.tx("CAN_DataFrame"), idA, frames, 0x06, 21, 0);
  auto dg = f.dg(0, cgA, data, static_cast<std::uint8_t>(idSize));
  std::string file = f.finish(dg, f.standardHistory(), 0);
  // The DataBytes CN is the first CN written.
  std::size_t bytesCn = file.find("##CN");
  std::uint64_t link = cgVlsd;
  for (int i = 0; i < 8; ++i) file[bytesCn + 64 + i] = static_cast<char>(link >> (8 * i));

  Read r;
  readAll(file, r);
  expectCanFrames(r, frames);
  for (int k = 0; k < frames; ++k) {
    std::uint16_t v = 0;
    EXPECT_TRUE(r.byName["Other.Value"]->GetEngValue(k, v));
    EXPECT_EQ(v, 7000 + k);
  }
  // Members get their own observers and follow their parent in the channel list.
  std::vector<std::string> names;
  for (mdf::IChannel* cn : r.reader->GetHeader()->DataGroups()[0]->ChannelGroups()[0]->Channels())
    names.push_back(cn->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Timestamp", "CAN_DataFrame", "CAN_DataFrame.ID",
                                             "CAN_DataFrame.DLC", "CAN_DataFrame.DataBytes"}));
}

std::string storageCaseName(const ::testing::TestParamInfo<std::tuple<int, Storage>>& info) {
  static const char* names[] = {"Dt", "SplitDl", "HlDeflate", "HlTransposedMixed"};
  return "Id" + std::to_string(std::get<0>(info.param)) + "_" +
         names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(IdSizesAndBlocks, UnsortedStorage,
                         ::testing::Combine(::testing::Values(1, 2, 4, 8),
                                            ::testing::Values(Storage::SingleDt, Storage::SplitDl,
                                                              Storage::HlDeflate,
                                                              Storage::HlTransposedMixed)),
                         storageCaseName);

// A sorted group (no record ids): whole records go from the blocks straight into the group's
// store. Records cut by block boundaries, deflated blocks among plain ones, records past the
// cycle count and a cut last record read as through the record splitter, with its warnings.
TEST(SortedStorage, RecordsWithoutIdsInEveryStorage) {
  struct Case {
    Storage storage;
    int cycles;
    int written;
    bool cutTail;
    std::vector<const char*> warnings;  // texts of the warnings, in order
  };
  const Case cases[] = {
      {Storage::SingleDt, 6, 6, false, {}},
      {Storage::SplitDl, 6, 6, false, {}},
      {Storage::HlDeflate, 6, 6, false, {}},
      {Storage::HlTransposedMixed, 6, 6, false, {}},
      {Storage::SingleDt, 4, 6, false, {"2 records beyond its record count are ignored"}},
      {Storage::SplitDl, 4, 6, false, {"2 records beyond its record count are ignored"}},
      {Storage::SingleDt, 6, 6, true, {"ends inside a record (5 bytes left)"}},
      {Storage::SplitDl,
       5,
       6,
       true,
       {"ends inside a record (5 bytes left)", "1 records beyond its record count are ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("storage " + std::to_string(static_cast<int>(c.storage)) + ", " +
                 std::to_string(c.cycles) + " of " + std::to_string(c.written) +
                 (c.cutTail ? ", cut tail" : ""));
    std::string stream;
    for (int k = 0; k < c.written; ++k) stream += canRecord(k, 0);
    if (c.cutTail) stream += "\x01\x02\x03\x04\x05";
    File f;
    auto data = writeStream(f, stream, c.storage);
    auto cg = f.cg(0, canChannels(f, 0, 0), f.tx("CAN_DataFrame"), 0, c.cycles, 0x06, 21, 0);
    auto dg = f.dg(0, cg, data, 0);
    std::vector<std::string> warnings;
    mdf::MdfLogStream::SetLogFunction1(
        [&](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
          if (s >= mdf::MdfLogSeverity::kWarning) warnings.push_back(text);
        });
    Read r;
    readAll(f.finish(dg, f.standardHistory(), 0), r);
    mdf::MdfLogStream::ResetLogFunction();
    ASSERT_TRUE(r.byName.count("CAN_DataFrame.ID"));
    std::vector<double> times;
    std::vector<std::uint32_t> ids;
    r.byName["Timestamp"]->GetEngSamples(times);
    r.byName["CAN_DataFrame.ID"]->GetEngSamples(ids);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.cycles));
    for (int k = 0; k < c.cycles; ++k) {
      EXPECT_EQ(times[k], k * 0.5);
      EXPECT_EQ(ids[k], 0x100u + k);
    }
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
  }
}

TEST(SignalData, VlsdValuesInSdBlocksSplitAcrossAList) {
  File f;
  std::string sd;
  std::string records;
  const int frames = 5;
  for (int k = 0; k < frames; ++k) {
    records += canRecord(k, sd.size());
    std::string p = payload(k);
    sd += Data().u32(p.size()).raw(p).b;
  }
  // Three SD blocks cut at 5 and 11: the first entry's bytes and a length prefix straddle.
  auto sd1 = f.sd(sd.substr(0, 5));
  auto sd2 = f.sd(sd.substr(5, 6));
  auto sd3 = f.dz("SD", sd.substr(11));
  auto list = f.dl(0, {sd1, sd2, sd3}, {0, 5, 11});
  auto first = canChannels(f, list);
  auto cg = f.cg(0, first, f.tx("CAN_DataFrame"), 0, frames, 0x06, 21, 0);
  auto dg = f.dg(0, cg, f.dt(records), 0);
  Read r;
  readAll(f.finish(dg, f.standardHistory(), 0), r);
  expectCanFrames(r, frames);
}

TEST(SignalData, MaximumLengthValuesIn420) {
  File f(420);
  // Record: Timestamp 0-7, ID 8-11, DLC 12, DataBytes reserved 8 bytes at 13-20 (MLSD whose
  // length comes from the DLC channel).
  std::string records;
  const int frames = 3;
  for (int k = 0; k < frames; ++k) {
    std::string p = payload(k);
    p.resize(8, '\xEE');
    records += Data().f64(k * 0.5).u32(0x100 + k).u8(static_cast<std::uint8_t>(k + 1)).raw(p).b;
  }
  auto first = canChannels(f, 0, 5);
  auto cg = f.cg(0, first, f.tx("CAN_DataFrame"), 0, frames, 0x06, 21, 0);
  auto dg = f.dg(0, cg, f.dt(records), 0);
  std::string file = f.finish(dg, f.standardHistory(), 0);
  // Point the DataBytes CN (first CN written) at the DLC CN (second CN written).
  std::size_t bytesCn = file.find("##CN");
  std::uint64_t dlcCn = file.find("##CN", bytesCn + 4);
  for (int i = 0; i < 8; ++i) file[bytesCn + 64 + i] = static_cast<char>(dlcCn >> (8 * i));
  Read r;
  readAll(file, r);
  EXPECT_EQ(r.reader->GetFile()->MinorVersion(), 20);
  expectCanFrames(r, frames);
}

}  // namespace
