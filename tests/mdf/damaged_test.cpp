// Damaged and unsupported files: every failure is an exception with a message through the log
// hook, never a crash, a hang or a huge allocation (the sanitizer aborts on one).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "input/mdf/mdf_reader.h"
#include "tests/mdf/mdf_bytes.h"

using mdfbytes::Data;
using mdfbytes::File;

namespace {

struct Base {
  std::string file;
  std::uint64_t dg = 0, cg = 0, vlsdCg = 0, cnTime = 0, cnParent = 0, cnId = 0, dt = 0, dz = 0,
                dl = 0, cc = 0, name = 0;
};

// One unsorted data group (1-byte ids) with a frame group whose structure has a linear-converted
// ID member and VLSD data bytes in a VLSD group; the stream lies in a DL of one DT and one DZ.
Base buildBase() {
  Base b;
  File f;
  std::string stream;
  std::uint64_t offset = 0;
  for (int k = 0; k < 6; ++k) {
    std::string p(static_cast<std::size_t>(k), static_cast<char>('a' + k));
    stream += Data().u8(2).u32(p.size()).raw(p).b;
    stream += Data().u8(1).f64(k).u32(0x700 + k).u64(offset).b;
    offset += 4 + p.size();
  }
  std::size_t cut = stream.size() / 2;
  b.dt = f.dt(stream.substr(0, cut));
  b.dz = f.dz("DT", stream.substr(cut));
  b.dl = f.dl(0, {b.dt, b.dz}, {0, cut});
  b.cc = f.cc(1, {0.0, 1.0});
  File::Cn bytesCn;
  bytesCn.name = f.tx("Frame.DataBytes");
  bytesCn.type = 1;
  bytesCn.dataType = 10;
  bytesCn.byteOffset = 12;
  bytesCn.bitCount = 64;
  auto cnBytes = f.cn(bytesCn);
  File::Cn id;
  id.next = cnBytes;
  id.name = f.tx("Frame.ID");
  id.byteOffset = 8;
  id.bitCount = 32;
  id.conversion = b.cc;
  b.cnId = f.cn(id);
  File::Cn parent;
  parent.composition = b.cnId;
  b.name = f.tx("Frame");
  parent.name = b.name;
  parent.dataType = 10;
  parent.byteOffset = 8;
  parent.bitCount = 12 * 8;
  b.cnParent = f.cn(parent);
  File::Cn t;
  t.next = b.cnParent;
  t.name = f.tx("Timestamp");
  t.type = 2;
  t.sync = 1;
  t.dataType = 4;
  t.bitCount = 64;
  b.cnTime = f.cn(t);
  b.vlsdCg = f.cg(0, 0, 0, 2, 6, 0x01, 0, 0);
  b.cg = f.cg(b.vlsdCg, b.cnTime, f.tx("Frame"), 1, 6, 0x06, 20, 0);
  b.dg = f.dg(0, b.cg, b.dl, 1);
  b.file = f.finish(b.dg, f.standardHistory(), f.md("<HDcomment><TX>base</TX></HDcomment>"));
  // VLSD data link of the DataBytes channel (link 5, at +64) -> the VLSD group.
  std::size_t at = b.file.find("##CN") + 64;
  for (int i = 0; i < 8; ++i) b.file[at + i] = static_cast<char>(b.vlsdCg >> (8 * i));
  return b;
}

void put64(std::string& file, std::uint64_t pos, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) file[pos + i] = static_cast<char>(v >> (8 * i));
}

struct Outcome {
  bool opened = false;
  bool threw = false;
  std::vector<std::string> messages;  // warnings and errors from the library
  std::string frameBytes;             // all DataBytes values, joined
};

// Reads everything the way the bus-log reader does, touching every value.
Outcome attempt(const std::string& file) {
  Outcome out;
  mdf::MdfLogStream::SetLogFunction1(
      [&](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
        if (s >= mdf::MdfLogSeverity::kWarning) out.messages.push_back(text);
      });
  try {
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    out.opened = reader.GetFile() != nullptr;
    if (out.opened) {
      reader.ReadEverythingButData();
      for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
        mdf::ChannelObserverList observers;
        mdf::CreateChannelObserverForDataGroup(*dg, observers);
        reader.ReadData(*dg);
        for (const auto& o : observers) {
          std::vector<double> values;
          o->GetEngSamples(values);
          for (std::uint64_t i = 0; i < o->NofSamples(); ++i) {
            std::vector<std::uint8_t> bytes;
            o->GetChannelValue(i, bytes);
            if (o->Name() == "Frame.DataBytes")
              out.frameBytes.append(bytes.begin(), bytes.end()).append("|");
          }
        }
      }
    }
  } catch (const std::exception&) {
    out.threw = true;
  }
  mdf::MdfLogStream::ResetLogFunction();
  return out;
}

TEST(DamagedFiles, TheIntactBaseFileReads) {
  Outcome o = attempt(buildBase().file);
  EXPECT_TRUE(o.opened);
  EXPECT_FALSE(o.threw);
  EXPECT_TRUE(o.messages.empty());
  EXPECT_EQ(o.frameBytes, "|b|cc|ddd|eeee|fffff|");
}

TEST(DamagedFiles, EveryTruncationFailsCleanly) {
  const std::string file = buildBase().file;
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    Outcome o = attempt(file.substr(0, cut));
    if (cut < 64) {
      EXPECT_FALSE(o.opened) << cut;
    } else {
      // Every block is reached, so losing any byte of the last one is noticed.
      EXPECT_TRUE(o.threw) << cut;
      EXPECT_FALSE(o.messages.empty()) << cut;
    }
  }
}

TEST(DamagedFiles, BrokenLinksLengthsAndCountsThrowWithAMessage) {
  const Base b = buildBase();
  struct Case {
    const char* what;
    std::uint64_t pos;
    std::uint64_t value;
  };
  const std::uint64_t huge = 1ull << 63;
  const Case cases[] = {
      {"first data group beyond the end", 64 + 24, b.file.size() + 8},
      {"link into the identification block", 64 + 24, 8},
      {"data group next link to itself", b.dg + 24, b.dg},
      {"channel group next link to itself", b.cg + 24, b.cg},
      {"channel list looping back", b.cnParent + 24, b.cnTime},
      {"structure member pointing at its parent", b.cnParent + 32, b.cnParent},
      {"channel name link at a data block", b.cnTime + 40, b.dt},
      {"block length 2^63", b.dt + 8, huge},
      {"link count 2^61", b.cg + 16, 1ull << 61},
      {"cycle count far beyond the data", b.cg + 80, 1ull << 60},
      {"VLSD group count far beyond the data", b.vlsdCg + 80, 1ull << 40},
      {"compressed block claims 2^40 bytes", b.dz + 32, 1ull << 40},
      {"compressed block claims one byte more", b.dz + 32, 0},  // patched below
      {"data list listing itself", b.dl + 32, b.dl},
      {"record id size 3", b.dg + 56, 3},
      {"conversion references itself", b.cc + 16, 5},  // patched below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = b.file;
    std::string what = c.what;
    if (what == "compressed block claims one byte more") {
      std::uint64_t orig = 0;
      for (int i = 0; i < 8; ++i)
        orig |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(file[b.dz + 32 + i]))
                << (8 * i);
      put64(file, b.dz + 32, orig + 1);
    } else if (what == "record id size 3") {
      file[b.dg + 56] = 3;
    } else if (what == "conversion references itself") {
      // Turn the linear conversion (4 links, data: type at +0, reference count at +4, value count
      // at +6) into value-to-text with one reference, the block itself. The fifth link takes the
      // place of the first data bytes; the old values become spare data.
      put64(file, b.cc + 16, 5);
      put64(file, b.cc + 56, b.cc);
      file[b.cc + 64] = 7;  // conversion type
      file[b.cc + 68] = 1;  // reference count
      file[b.cc + 69] = 0;
      file[b.cc + 70] = 0;  // value count
      file[b.cc + 71] = 0;
    } else {
      put64(file, c.pos, c.value);
    }
    Outcome o = attempt(file);
    EXPECT_TRUE(o.threw);
    EXPECT_FALSE(o.messages.empty());
  }
}

TEST(DamagedFiles, UnknownRecordIdStopsTheGroup) {
  Base b = buildBase();
  // The first record of the DT is a VLSD record with id 2; make it id 9.
  b.file[b.dt + 24] = 9;
  Outcome o = attempt(b.file);
  EXPECT_TRUE(o.threw);
  ASSERT_FALSE(o.messages.empty());
  EXPECT_NE(o.messages.back().find("unknown record id 9"), std::string::npos);
}

TEST(DamagedFiles, RecordsWithoutBytesTogetherStayWithinTheFileSize) {
  // Four data groups, each with one channel group of zero-byte records and no data block. Each
  // count alone is below the file size; the file is refused once their sum exceeds it (a few
  // hundred such groups in a 64 KiB file used to ask for 18 million records).
  auto build = [](std::uint64_t cycles) {
    File f;
    std::uint64_t first = 0;
    for (int k = 0; k < 4; ++k) first = f.dg(first, f.cg(0, 0, 0, 0, cycles, 0, 0, 0), 0, 0);
    return f.finish(first, f.standardHistory(), 0);
  };
  const std::uint64_t size = build(0).size();
  const Outcome fits = attempt(build(size / 4));
  EXPECT_TRUE(fits.opened);
  EXPECT_FALSE(fits.threw);
  const Outcome beyond = attempt(build(size / 2));
  EXPECT_TRUE(beyond.threw);
  ASSERT_FALSE(beyond.messages.empty());
  EXPECT_NE(beyond.messages.back().find("record count beyond what the file can hold"),
            std::string::npos);
  // At the bound: a sum of exactly the file size is taken, one more is not.
  auto buildSum = [](std::uint64_t sum) {
    File f;
    const std::uint64_t first = f.dg(f.dg(0, f.cg(0, 0, 0, 0, sum / 2, 0, 0, 0), 0, 0),
                                     f.cg(0, 0, 0, 0, sum - sum / 2, 0, 0, 0), 0, 0);
    return f.finish(first, f.standardHistory(), 0);
  };
  const std::uint64_t two = buildSum(0).size();
  EXPECT_FALSE(attempt(buildSum(two)).threw);
  EXPECT_TRUE(attempt(buildSum(two + 1)).threw);
}

// A compressed block cannot give more than 1032 times its stored bytes (plus a little): a larger
// declared length is refused when the block is met; at the bound it is taken, and what the block
// really gives is checked when it is read.
TEST(DamagedFiles, CompressedBlockClaimsAreBoundedByWhatDeflateCanGive) {
  const std::string records(64, '\x11');
  for (const std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    File f;
    File::Cn v;
    v.name = f.tx("Value");
    const std::uint64_t cg = f.cg(0, f.cn(v), f.tx("Group"), 0, 64, 0, 1, 0);
    const std::uint64_t dz = f.dz("DT", records);
    std::string file =
        f.finish(f.dg(0, cg, f.hl(f.dl(0, {dz}, {0}), 0), 0), f.standardHistory(), 0);
    std::uint64_t stored = 0;
    for (int i = 0; i < 8; ++i)
      stored |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(file[dz + 40 + i])) << (8 * i);
    put64(file, dz + 32, 1032 * stored + 1024 + extra);  // the declared original length
    const Outcome o = attempt(file);
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(all.find("claims more data than deflate can give") != std::string::npos, extra == 1)
        << all;
    if (extra == 0) {
      EXPECT_NE(all.find("inflates to 64 bytes instead of"), std::string::npos) << all;
    }
  }
}

TEST(DamagedFiles, ABadVlsdOffsetMakesOnlyThatSampleInvalid) {
  Base b = buildBase();
  // Second frame record: id (1) + Timestamp (8) + ID (4) -> offset at +13 from the record start.
  // Records in the DT: [VLSD k=0: 1+4+0][frame k=0: 21][VLSD k=1: 1+4+1][frame k=1].
  std::uint64_t frame1 = b.dt + 24 + 5 + 21 + 6;
  put64(b.file, frame1 + 13, 1ull << 40);
  Outcome o = attempt(b.file);
  EXPECT_FALSE(o.threw);
  EXPECT_EQ(o.frameBytes, "||cc|ddd|eeee|fffff|");
}

TEST(DamagedFiles, FixtureCutAtManyPlacesNeverCrashes) {
  std::ifstream in(std::string(BUSCONV_FIXTURES_DIR) + "/mdf/can-basic.mf4", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  ASSERT_GT(file.size(), 1000u);
  for (std::size_t cut = 64; cut < file.size(); cut += 97) {
    Outcome o = attempt(file.substr(0, cut));
    EXPECT_TRUE(o.threw) << cut;
  }
  // Trailing garbage after a complete file is harmless.
  Outcome o = attempt(file + std::string(100, '\x5A'));
  EXPECT_FALSE(o.threw);
}

TEST(UnsupportedFiles, ColumnStorageAndNewCompressionAreRefusedWithAMessage) {
  for (const char* id : {"LD", "DV"}) {
    SCOPED_TRACE(id);
    File f;
    auto data = f.block(id, {}, std::string(16, '\0'));
    File::Cn c;
    c.name = f.tx("x");
    auto cg = f.cg(0, f.cn(c), 0, 0, 1, 0, 1, 0);
    auto dg = f.dg(0, cg, data, 0);
    Outcome o = attempt(f.finish(dg, f.standardHistory(), 0));
    EXPECT_TRUE(o.threw);
    ASSERT_FALSE(o.messages.empty());
    EXPECT_NE(o.messages.front().find("column-oriented storage"), std::string::npos);
  }
  {
    File f;
    auto dz = f.dz("DT", std::string(8, '\x01'), 0);
    std::string& raw = f.raw();
    raw[dz + 26] = 2;  // zip type 2 (zstandard, 4.30)
    File::Cn c;
    c.name = f.tx("x");
    auto cg = f.cg(0, f.cn(c), 0, 0, 8, 0, 1, 0);
    auto dg = f.dg(0, cg, dz, 0);
    Outcome o = attempt(f.finish(dg, f.standardHistory(), 0));
    EXPECT_TRUE(o.threw);
    ASSERT_FALSE(o.messages.empty());
    EXPECT_NE(o.messages.front().find("compression type 2"), std::string::npos);
  }
}

TEST(UnsupportedFiles, ArrayChannelIsReportedAndTheRestOfTheGroupReads) {
  File f;
  // CA: array type 0, CN template, 1 dimension of 2 elements, byte offset base 1.
  auto ca = f.block("CA", {0}, Data().u8(0).u8(0).u16(1).u32(0).u32(1).u32(0).u64(2).b);
  File::Cn plain;
  plain.name = f.tx("plain");
  plain.byteOffset = 2;
  auto plainCn = f.cn(plain);
  File::Cn array;
  array.next = plainCn;
  array.name = f.tx("array");
  array.composition = ca;
  auto arrayCn = f.cn(array);
  auto cg = f.cg(0, arrayCn, 0, 0, 1, 0, 3, 0);
  auto dg = f.dg(0, cg, f.dt(mdfbytes::bytes({5, 6, 7})), 0);
  std::vector<std::string> messages;
  mdf::MdfLogStream::SetLogFunction1([&](const mdf::MdfLocation&, mdf::MdfLogSeverity,
                                         const std::string& text) { messages.push_back(text); });
  mdf::MdfReader reader(mdfbytes::streamOf(f.finish(dg, f.standardHistory(), 0)));
  ASSERT_TRUE(reader.ReadEverythingButData());
  mdf::ChannelObserverList obs;
  mdf::CreateChannelObserverForDataGroup(*reader.GetHeader()->DataGroups()[0], obs);
  ASSERT_TRUE(reader.ReadData(*reader.GetHeader()->DataGroups()[0]));
  mdf::MdfLogStream::ResetLogFunction();
  ASSERT_EQ(obs.size(), 2u);
  int value = -1;
  EXPECT_FALSE(obs[0]->GetEngValue(0, value));
  EXPECT_TRUE(obs[1]->GetEngValue(0, value));
  EXPECT_EQ(value, 7);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.front().find("channel arrays"), std::string::npos);
}

TEST(NotMdf, ShortOrForeignStreamsGiveNoFile) {
  for (const std::string& text :
       {std::string(), std::string(63, 'M'),
        std::string("MDF     3.30    ") + std::string(48, '\0'), std::string(200, 'x')}) {
    mdf::MdfReader reader(mdfbytes::streamOf(text));
    EXPECT_EQ(reader.GetFile(), nullptr);
    EXPECT_THROW(reader.ReadEverythingButData(), mdf::MdfException);
  }
}

}  // namespace

namespace {

// Overwrites bytes of intact files at pseudo-random places (fixed seed): whatever the reader
// makes of them, it must neither crash nor trip the sanitizers, and a failure always comes
// with a message.
TEST(DamagedFiles, ScrambledBytesNeverCrash) {
  std::ifstream in(std::string(BUSCONV_FIXTURES_DIR) + "/mdf/lin.mf4", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string files[] = {buildBase().file, ss.str()};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const std::string& original : files) {
    for (int round = 0; round < 1500; ++round) {
      std::string file = original;
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; ++e) {
        std::size_t at = 64 + next() % (file.size() - 64);
        switch (next() % 3) {
          case 0:
            file[at] = static_cast<char>(next());
            break;
          case 1:
            file[at] ^= static_cast<char>(1u << (next() % 8));
            break;
          default:
            if (at + 8 <= file.size()) put64(file, at, next() % (file.size() * 2));
        }
      }
      Outcome o = attempt(file);
      if (o.threw) {
        EXPECT_FALSE(o.messages.empty()) << round;
      }
    }
  }
}

// Record ids must fit the record id size: the largest id of each size is taken, one more is
// refused with a message.
TEST(DamagedFiles, RecordIdsAtTheEdgeOfTheirSize) {
  struct Case {
    std::uint8_t idSize;
    std::uint64_t id;
    bool fits;
  };
  const Case cases[] = {
      {1, 0xFF, true},          {1, 0x100, false},          {2, 0xFFFF, true}, {2, 0x10000, false},
      {4, 0xFFFFFFFFull, true}, {4, 0x100000000ull, false}, {8, ~0ull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.idSize) + "-byte id " + std::to_string(c.id));
    File f;
    const std::uint64_t cg = f.cg(0, 0, f.tx("Group"), c.id, 0, 0, 2, 0);
    const Outcome o = attempt(f.finish(f.dg(0, cg, 0, c.idSize), f.standardHistory(), 0));
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(all.find("record id does not fit the record id size") == std::string::npos, c.fits)
        << all;
  }
}

// Without record ids a data group holds the records of one channel group only: one is taken, a
// second or third is refused.
TEST(DamagedFiles, SeveralChannelGroupsWithoutRecordIdsAreRefused) {
  for (int groups : {1, 2, 3}) {
    SCOPED_TRACE(groups);
    File f;
    std::uint64_t first = 0;
    for (int k = 0; k < groups; ++k) first = f.cg(first, 0, 0, 0, 0, 0, 1, 0);
    const Outcome o = attempt(f.finish(f.dg(0, first, 0, 0), f.standardHistory(), 0));
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(o.threw, groups > 1) << all;
    EXPECT_EQ(all.find("several channel groups without record ids") != std::string::npos,
              groups > 1)
        << all;
  }
}

// The texts read from a file may add up to twice its size and 1 MiB more, so that overlapping
// text blocks cannot make reading quadratic. Three text blocks (a group's and two channels'
// names) overlap, each running to the end of the file: their lengths add up to one byte below,
// exactly or one byte above that budget.
TEST(DamagedFiles, OverlappingTextsUpToTheirBudget) {
  for (int above : {-1, 0, 1}) {
    SCOPED_TRACE(above);
    File f;
    File::Cn second;
    second.byteOffset = 1;
    const std::uint64_t cnSecond = f.cn(second);
    File::Cn first;
    first.next = cnSecond;
    const std::uint64_t cnFirst = f.cn(first);
    const std::uint64_t cg = f.cg(0, cnFirst, 0, 0, 0, 0, 2, 0);
    std::string file = f.finish(f.dg(0, cg, 0, 0), 0, 0);
    while (file.size() % 8) file += '\0';
    // Three headers 24 bytes apart, then zeros: the blocks' data sections hold 48 + t, 24 + t
    // and t bytes, in a file of p + 72 + t bytes.
    const std::uint64_t p = file.size();
    const std::uint64_t t = (1u << 20) + 2 * p + 72 + above;
    const std::uint64_t size = p + 72 + t;
    for (int k = 0; k < 3; ++k) file += Data().raw("##TX").zeros(4).u64(size - p - 24 * k).u64(0).b;
    file.append(t, '\0');
    ASSERT_EQ(file.size(), size);
    ASSERT_EQ(48 + t + 24 + t + t, 2 * size + (1u << 20) + above);
    put64(file, cg + 40, p);  // the name links
    put64(file, cnFirst + 40, p + 24);
    put64(file, cnSecond + 40, p + 48);
    const Outcome o = attempt(file);
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(o.threw, above > 0) << all;
    EXPECT_EQ(all.find("text blocks overlap or exceed the file") != std::string::npos, above > 0)
        << all;
  }
}

// Channel structures nest up to 17 levels (the group's own channels and 16 levels of members); a
// structure 18 levels deep is refused.
TEST(DamagedFiles, ChannelStructuresUpToTheDeepestNesting) {
  for (const int levels : {16, 17, 18}) {
    SCOPED_TRACE(levels);
    File f;
    std::uint64_t cn = 0;
    for (int k = 0; k < levels; ++k) {
      File::Cn c;
      c.composition = cn;
      c.name = f.tx("Level" + std::to_string(levels - 1 - k));
      cn = f.cn(c);
    }
    const std::uint64_t cg = f.cg(0, cn, f.tx("Group"), 0, 1, 0, 1, 0);
    const Outcome o =
        attempt(f.finish(f.dg(0, cg, f.dt(Data().u8(1).b), 0), f.standardHistory(), 0));
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(o.threw, levels > 17) << all;
    EXPECT_EQ(all.find("channel structures nest too deeply") != std::string::npos, levels > 17)
        << all;
  }
}

// Conversions referring to conversions: a chain of nine (the deepest taken) is evaluated through
// to its end, a chain of ten is refused.
TEST(DamagedFiles, ConversionChainsUpToTheDeepestTaken) {
  for (const int length : {9, 10}) {
    SCOPED_TRACE(length);
    File f;
    // The innermost adds 100; each one around it maps the value 1 to the one inside.
    std::uint64_t cc = f.cc(1, {100.0, 1.0});
    for (int k = 1; k < length; ++k) cc = f.cc(7, {1.0}, {cc, 0});
    File::Cn c;
    c.name = f.tx("Value");
    c.conversion = cc;
    const std::uint64_t cg = f.cg(0, f.cn(c), f.tx("Group"), 0, 1, 0, 1, 0);
    const std::string file = f.finish(f.dg(0, cg, f.dt(Data().u8(1).b), 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    const Outcome o = attempt(file);
    std::string all;
    for (const std::string& m : o.messages) all += m + "\n";
    EXPECT_EQ(all.find("references nest too deeply") != std::string::npos, length == 10) << all;
    if (length == 9) {
      ASSERT_TRUE(reader.ReadEverythingButData());
      mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
      mdf::ChannelObserverList observers;
      mdf::CreateChannelObserverForDataGroup(*dg, observers);
      ASSERT_TRUE(reader.ReadData(*dg));
      ASSERT_EQ(observers.size(), 1u);
      double v = 0;
      EXPECT_TRUE(observers[0]->GetEngValue(0, v));
      EXPECT_EQ(v, 101.0);
    }
  }
}

}  // namespace
