// Record streams at the edges of their fields and limits: offset fields of few bytes, record ids
// at the ends of the small table, values at the value limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input/mdf/mdf_reader.h"
#include "input/mdf/mdf_stream.h"
#include "input/mdf/mdf_stream_internal.h"
#include "tests/mdf/held_buffer.h"
#include "tests/mdf/mdf_bytes.h"
#include "tests/support/mdf_writer.h"

namespace {

// The payload bytes of every record of the group named `group`, read through a cursor (the
// value limit `limit`) from a plain stream buffer or from one that holds the file in memory; "-"
// for a record whose value is not found.
std::vector<std::string> payloadsFrom(const std::string& file, const std::string& group,
                                      const std::string& channel, std::size_t limit, bool held) {
  mdf::MdfReader reader(held ? std::make_shared<HeldBuffer>(file) : mdfbytes::streamOf(file));
  EXPECT_TRUE(reader.ReadEverythingButData());
  mdf::RecordStream stream(reader, limit);
  std::vector<std::string> out;
  for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
    stream.Prepare(*dg);
    for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->Name() != group) continue;
      mdf::RecordCursor& cursor = stream.Open(*cg);
      const mdf::IChannel* cn = nullptr;
      for (const mdf::IChannel* c : cg->Channels())
        if (c->Name() == channel) cn = c;
      EXPECT_NE(cn, nullptr) << channel;
      if (cn == nullptr) return out;
      mdf::ChannelReader reader(cursor, *cn);
      while (cursor.Next()) {
        const std::uint8_t* b = nullptr;
        std::size_t n = 0;
        out.push_back(reader.Bytes(b, n) ? std::string(reinterpret_cast<const char*>(b), n)
                                         : std::string("-"));
      }
      EXPECT_FALSE(stream.Damaged());
    }
  }
  return out;
}

// The same, read both ways: the values do not depend on where the file is held.
std::vector<std::string> payloads(const std::string& file, const std::string& group,
                                  const std::string& channel, std::size_t limit = 255) {
  const std::vector<std::string> plain = payloadsFrom(file, group, channel, limit, false);
  EXPECT_EQ(payloadsFrom(file, group, channel, limit, true), plain) << "held in memory";
  return plain;
}

// Offset fields of one to eight bytes (the rest of the 8-byte field holds other bits): every byte
// of the field is part of the offset, in value groups and in signal data. With one byte the
// values (under 256 bytes in all) still reach offsets above 127.
TEST(RecordStreamBoundary, ValueOffsetsOfEveryFieldWidth) {
  std::vector<MdfLogFrame> frames;
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    std::string data(static_cast<std::size_t>(1 + i % 8), static_cast<char>('a' + i));
    frames.push_back(mdfCanFrame(i * 0.01, 1, 0x100, false, data));
    want.push_back(data);
  }
  for (bool sorted : {false, true}) {
    for (int bytes : {1, 2, 3, 7, 8}) {
      SCOPED_TRACE(std::string(sorted ? "signal data" : "value group") + ", offset bytes " +
                   std::to_string(bytes));
      MdfLogOptions o;
      o.sorted = sorted;
      o.payload = MdfPayloadStorage::Vlsd;
      o.vlsdOffsetBytes = bytes;
      // Values in reverse order: each record's offset names a value other than the next one.
      o.valueOrder = [](std::size_t n) {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
        return order;
      };
      EXPECT_EQ(payloads(writeMdfLog(o, frames), "CAN_DataFrame", "CAN_DataFrame.DataBytes"), want);
    }
  }
}

// Values just below, at and just above the value limit (10 bytes) are cut to the limit wherever
// they come from: the value group passed just before its record, a value looked up ahead or
// behind, signal data in memory or compressed.
TEST(RecordStreamBoundary, ValuesAreCutAtTheValueLimit) {
  constexpr std::size_t kLimit = 10;
  std::vector<MdfLogFrame> frames;
  std::vector<std::string> want;
  for (std::size_t size : {kLimit - 1, kLimit, kLimit + 1, std::size_t{40}, kLimit}) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data += static_cast<char>('A' + (i + size) % 26);
    frames.push_back(mdfCanFrame(frames.size() * 0.01, 1, 0x100, false, data));
    want.push_back(data.substr(0, kLimit));
  }
  for (bool sorted : {false, true}) {
    for (bool compress : {false, true}) {
      for (bool reversed : {false, true}) {
        SCOPED_TRACE(std::string(sorted ? "signal data" : "value group") +
                     (compress ? ", compressed" : "") + (reversed ? ", reversed" : ""));
        MdfLogOptions o;
        o.sorted = sorted;
        o.compress = compress;
        o.payload = MdfPayloadStorage::Vlsd;
        if (reversed) {
          o.valueOrder = [](std::size_t n) {
            std::vector<std::size_t> order(n);
            for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
            return order;
          };
        }
        EXPECT_EQ(
            payloads(writeMdfLog(o, frames), "CAN_DataFrame", "CAN_DataFrame.DataBytes", kLimit),
            want);
      }
    }
  }
}

// Messages of warning level and above while it lives.
struct Warnings {
  std::vector<std::string> texts;
  Warnings() {
    mdf::MdfLogStream::SetLogFunction1(
        [this](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
          if (s >= mdf::MdfLogSeverity::kWarning) texts.push_back(text);
        });
  }
  ~Warnings() { mdf::MdfLogStream::ResetLogFunction(); }
};

// An unsorted data group (1-byte ids) of a group "Frame" (id 1) whose records (recordBytes long)
// refer to values of a value group (id 2) by a 64-bit offset starting at bitOffset, the data
// being `stream`.
std::string valueGroupFile(const std::string& stream, std::uint64_t records, std::uint64_t values,
                           std::uint8_t bitOffset = 0, std::uint32_t recordBytes = 8) {
  mdfbytes::File f;
  mdfbytes::File::Cn bytesCn;
  bytesCn.name = f.tx("Frame.DataBytes");
  bytesCn.type = 1;
  bytesCn.dataType = 10;
  bytesCn.bitOffset = bitOffset;
  bytesCn.bitCount = 64;
  const std::uint64_t cn = f.cn(bytesCn);
  const std::uint64_t vlsd = f.cg(0, 0, 0, 2, values, 0x01, 0, 0);
  const std::uint64_t cg = f.cg(vlsd, cn, f.tx("Frame"), 1, records, 0, recordBytes, 0);
  std::string file = f.finish(f.dg(0, cg, f.dt(stream), 1), f.standardHistory(), 0);
  const std::size_t link = file.find("##CN") + 64;  // data link of the channel -> value group
  for (int i = 0; i < 8; ++i) file[link + i] = static_cast<char>(vlsd >> (8 * i));
  return file;
}

std::string value(const std::string& bytes) {
  return mdfbytes::Data().u8(2).u32(bytes.size()).raw(bytes).b;
}
std::string record(std::uint64_t offset) {
  return mdfbytes::Data().u8(1).u64(offset).b;
}

// Values "a" and "bb", then two records referring to them, then `tail`.
std::string valuesThenRecords(const std::string& tail) {
  return valueGroupFile(value("a") + value("bb") + record(0) + record(5) + tail, 2, 2);
}

// The bytes of the records' values, read through a cursor ("-": not found).
std::vector<std::string> frameValues(const std::string& file, bool* damaged,
                                     std::vector<std::string>* warningTexts = nullptr) {
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  EXPECT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::IChannelGroup* cg = dg->ChannelGroups()[0];
  Warnings warnings;
  mdf::RecordStream stream(reader, 255);
  stream.Prepare(*dg);
  mdf::RecordCursor& cursor = stream.Open(*cg);
  mdf::ChannelReader value(cursor, *cg->Channels()[0]);
  std::vector<std::string> got;
  while (cursor.Next()) {
    const std::uint8_t* b = nullptr;
    std::size_t n = 0;
    got.push_back(value.Bytes(b, n) ? std::string(reinterpret_cast<const char*>(b), n) : "-");
  }
  *damaged = stream.Damaged();
  if (warningTexts != nullptr) *warningTexts = warnings.texts;
  return got;
}

// The data of a value group ending inside a value, in each of its parts (the id, the length
// field, the bytes), or with a whole value more: the records go out, the stream is not damaged,
// and a cut value is reported with its exact size.
TEST(RecordStreamBoundary, ValueGroupDataEndingInsideAValue) {
  struct Case {
    const char* name;
    std::string tail;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"nothing more", "", nullptr},
      {"the id alone", mdfbytes::bytes({2}), "ends inside a record (1 bytes left)"},
      {"id and three length bytes", mdfbytes::bytes({2, 3, 0, 0}),
       "ends inside a record (4 bytes left)"},
      {"id and length", mdfbytes::bytes({2, 3, 0, 0, 0}), "ends inside a record (5 bytes left)"},
      {"all but the last byte", mdfbytes::bytes({2, 3, 0, 0, 0, 'x', 'y'}),
       "ends inside a record (7 bytes left)"},
      {"a whole value", mdfbytes::bytes({2, 3, 0, 0, 0, 'x', 'y', 'z'}), nullptr},
      // Cut after more than one chunk of the check for zero fill: its first bytes are not zero.
      {"a long value cut", mdfbytes::Data().u8(2).u32(6000).zeros(5000).b,
       "ends inside a record (5005 bytes left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool damaged = true;
    std::vector<std::string> texts;
    const std::vector<std::string> got = frameValues(valuesThenRecords(c.tail), &damaged, &texts);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb"}));
    EXPECT_FALSE(damaged);
    if (c.warning == nullptr) {
      EXPECT_TRUE(texts.empty()) << ::testing::PrintToString(texts);
    } else {
      ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
      EXPECT_NE(texts[0].find(c.warning), std::string::npos) << texts[0];
    }
  }
}
// A value group keeps the high half of its byte count where other groups keep their invalidation
// bytes: a value group has none, whatever that field holds, and its values are found.
TEST(RecordStreamBoundary, ValueGroupWithTheHighHalfOfItsByteCountSet) {
  std::string file = valuesThenRecords("");
  const std::size_t vlsd = file.find("##CG");  // the value group is written first
  ASSERT_NE(vlsd, std::string::npos);
  file[vlsd + 100] = 1;  // the invalidation bytes field: 4 GiB more values
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  const mdf::IDataGroup& dg = *reader.GetHeader()->DataGroups()[0];
  ASSERT_EQ(dg.ChannelGroups().size(), 2u);
  EXPECT_EQ(dg.ChannelGroups()[1]->NofInvalidBytes(), 0u);
  bool damaged = true;
  EXPECT_EQ(frameValues(file, &damaged), (std::vector<std::string>{"a", "bb"}));
  EXPECT_FALSE(damaged);
}

// Records that refer to values further on, the last value ending the data exactly, or the data
// going on after it with a record or a cut one: every value is found.
TEST(RecordStreamBoundary, ValuesLookedUpAheadUpToTheEndOfTheData) {
  // Offsets: "a" at 0, "bb" at 5, "ccc" at 11.
  const std::string ahead = record(11) + record(5) + value("a") + record(0) + value("bb");
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t records;
  };
  const Case cases[] = {
      {"last value ends the data", ahead + value("ccc"), 3},
      {"a record after the last value", ahead + value("ccc") + record(0), 4},
      {"a cut record after the last value", ahead + value("ccc") + record(0).substr(0, 8), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool damaged = true;
    std::vector<std::string> want = {"ccc", "bb", "a"};
    if (c.records == 4) want.push_back("a");
    EXPECT_EQ(frameValues(valueGroupFile(c.stream, c.records, 3), &damaged), want);
    EXPECT_FALSE(damaged);
  }
}

// Record ids at both ends of the ids kept in a table (255 and 256) and at the ends of a 2-byte id
// (0 and 65535): every record reaches the cursor of its group, records interleaved.
TEST(RecordStreamBoundary, RecordIdsAroundTheTableOfSmallIds) {
  const std::uint64_t ids[] = {0, 255, 256, 65535};
  mdfbytes::File f;
  std::uint64_t next = 0;
  for (int g = 3; g >= 0; --g) {
    mdfbytes::File::Cn value;
    value.name = f.tx("Value");
    next = f.cg(next, f.cn(value), f.tx("Group" + std::to_string(g)), ids[g], 3, 0, 1, 0);
  }
  std::string records;
  for (int k = 0; k < 3; ++k)
    for (int g = 0; g < 4; ++g) records += mdfbytes::Data().u16(ids[g]).u8(10 * g + k).b;
  const std::string file = f.finish(f.dg(0, next, f.dt(records), 2), f.standardHistory(), 0);

  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::RecordStream stream(reader, 255);
  stream.Prepare(*dg);
  std::vector<mdf::RecordCursor*> cursors;
  std::vector<mdf::ChannelReader> values;
  for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
    cursors.push_back(&stream.Open(*cg));
    values.emplace_back(*cursors.back(), *cg->Channels()[0]);
  }
  ASSERT_EQ(cursors.size(), 4u);
  for (std::size_t g = 0; g < 4; ++g) {
    SCOPED_TRACE(ids[g]);
    std::vector<int> got;
    while (cursors[g]->Next()) got.push_back(values[g].EngValue<std::uint8_t>());
    EXPECT_EQ(got, (std::vector<int>{static_cast<int>(10 * g), static_cast<int>(10 * g + 1),
                                     static_cast<int>(10 * g + 2)}));
  }
  EXPECT_FALSE(stream.Damaged());
}

// How many records a data group can hold: the record count, or for a data group whose data are
// shorter than its records need, the whole records its data hold (ids and the length fields of
// values counted), just below, at and just above a record boundary.
TEST(RecordStreamBoundary, RecordsHeldByTheDataOfADamagedGroup) {
  struct Case {
    std::size_t dataBytes;
    std::uint64_t held;
  };
  // 3-byte records without ids, 5 promised.
  for (const Case& c :
       {Case{0, 0}, Case{8, 2}, Case{9, 3}, Case{10, 3}, Case{14, 4}, Case{15, 5}, Case{16, 5}}) {
    SCOPED_TRACE(c.dataBytes);
    mdfbytes::File f;
    mdfbytes::File::Cn v;
    v.name = f.tx("Value");
    v.bitCount = 24;
    const std::uint64_t cg = f.cg(0, f.cn(v), f.tx("Group"), 0, 5, 0, 3, 0);
    const std::string file =
        f.finish(f.dg(0, cg, f.dt(std::string(c.dataBytes, '\x01')), 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::RecordStream stream(reader, 255);
    EXPECT_EQ(stream.RecordsHeld(*reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0]), c.held);
  }
  // A value group (1-byte ids) of ten values beside one 8-byte record: each value takes at least
  // its id and length field.
  for (const Case& c : {Case{4, 0}, Case{5, 1}, Case{14, 2}, Case{15, 3}, Case{59, 10}}) {
    SCOPED_TRACE(c.dataBytes);
    const std::string file = valueGroupFile(std::string(c.dataBytes, '\0'), 1, 10);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::RecordStream stream(reader, 255);
    EXPECT_EQ(stream.RecordsHeld(*reader.GetHeader()->DataGroups()[0]->ChannelGroups()[1]), c.held);
  }
}

// Compressed signal data read by lookups (nothing kept, the second value behind the first): a
// block that inflates to one byte more or fewer than it declares is damaged at the first lookup,
// which ends the records; with the length it declares right both values are found.
TEST(RecordStreamBoundary, CompressedValuesOfAWrongLengthLookedUpBehind) {
  const std::string stream = mdfbytes::Data().u32(1).raw("a").u32(2).raw("bb").u32(3).raw("ccc").b;
  for (std::uint64_t declared : {stream.size() - 1, stream.size(), stream.size() + 1}) {
    SCOPED_TRACE(declared);
    mdfbytes::File f;
    const std::uint64_t dz = f.dz("SD", stream);
    for (int i = 0; i < 8; ++i) f.raw()[dz + 24 + 8 + i] = static_cast<char>(declared >> (8 * i));
    mdfbytes::File::Cn bytesCn;
    bytesCn.name = f.tx("Frame.DataBytes");
    bytesCn.type = 1;
    bytesCn.dataType = 10;
    bytesCn.bitCount = 64;
    bytesCn.data = dz;
    const std::uint64_t cg = f.cg(0, f.cn(bytesCn), f.tx("Frame"), 0, 2, 0, 8, 0);
    const std::string records = mdfbytes::Data().u64(5).u64(0).b;  // "bb", then "a" behind it
    const std::string file = f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
    mdf::RecordStream values(reader, 255, mdf::RecordStream::kQueueBudget, 0);
    values.Prepare(*dg);
    mdf::RecordCursor& cursor = values.Open(*dg->ChannelGroups()[0]);
    mdf::ChannelReader value(cursor, *dg->ChannelGroups()[0]->Channels()[0]);
    std::vector<std::string> got;
    while (cursor.Next()) {
      const std::uint8_t* b = nullptr;
      std::size_t n = 0;
      got.push_back(value.Bytes(b, n) ? std::string(reinterpret_cast<const char*>(b), n) : "-");
    }
    if (declared == stream.size()) {
      EXPECT_EQ(got, (std::vector<std::string>{"bb", "a"}));
      EXPECT_FALSE(values.Damaged());
    } else {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
      EXPECT_TRUE(values.Damaged());
    }
  }
}

// Zero bytes after the last whole record, read into observers: without record ids they are a
// record cut short and reported; after records with ids, zero fill shorter than an id is not
// worth a word.
TEST(RecordStreamBoundary, ZeroBytesAfterTheLastRecordReadIntoObservers) {
  struct Case {
    int idSize;
    std::size_t zeros;
    const char* warning;  // null: none
  };
  for (const Case& c : {Case{0, 0, nullptr}, Case{0, 2, "ends inside a record (2 bytes left)"},
                        Case{2, 1, nullptr}}) {
    SCOPED_TRACE(c.idSize);
    mdfbytes::File f;
    mdfbytes::File::Cn value;
    value.name = f.tx("Value");
    value.bitCount = 24;
    std::string records;
    for (int k = 0; k < 3; ++k) {
      if (c.idSize > 0) records += mdfbytes::Data().u16(1).b;
      records += mdfbytes::Data().u16(100 + k).u8(0).b;
    }
    records += std::string(c.zeros, '\0');
    const std::uint64_t cg = f.cg(0, f.cn(value), f.tx("Group"), 1, 3, 0, 3, 0);
    const std::string file = f.finish(
        f.dg(0, cg, f.dt(records), static_cast<std::uint8_t>(c.idSize)), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
    mdf::ChannelObserverList observers;
    mdf::CreateChannelObserverForDataGroup(*dg, observers);
    Warnings warnings;
    ASSERT_TRUE(reader.ReadData(*dg));
    double v = 0;
    EXPECT_TRUE(observers[0]->GetEngValue(2, v));
    EXPECT_EQ(v, 102.0);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.texts.empty()) << ::testing::PrintToString(warnings.texts);
    } else {
      ASSERT_EQ(warnings.texts.size(), 1u) << ::testing::PrintToString(warnings.texts);
      EXPECT_NE(warnings.texts[0].find(c.warning), std::string::npos) << warnings.texts[0];
    }
  }
}

// An offset field of 64 bits that starts at bit 4 spans nine bytes: its top four bits come from
// the low half of the ninth byte, whose high half belongs to no field and is not read.
TEST(RecordStreamBoundary, OffsetFieldSpanningNineBytes) {
  std::string stream;
  stream += mdfbytes::Data().u8(2).u32(1).raw("a").b;   // offset 0
  stream += mdfbytes::Data().u8(2).u32(2).raw("bb").b;  // offset 5
  for (std::uint64_t offset : {5u, 0u}) {
    mdfbytes::Data r;
    r.u8(1).u64(offset << 4).u8(0xF0);  // other bits after the field
    stream += r.b;
  }
  bool damaged = true;
  EXPECT_EQ(frameValues(valueGroupFile(stream, 2, 2, 4, 9), &damaged),
            (std::vector<std::string>{"bb", "a"}));
  EXPECT_FALSE(damaged);
}

// Two cursors of one data group advanced in turn, ten records at a time: the records the first
// meets for the second wait in the queue only until they are taken, so the queue never holds
// more than about ten of them.
TEST(RecordStreamBoundary, QueuedRecordsLeaveTheQueueWhenTaken) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 500; ++i) {
    frames.push_back(mdfCanFrame(i * 0.01, 1, 0x100, false, std::string(8, static_cast<char>(i))));
    frames.push_back(mdfLinFrame(i * 0.01, 2, 5, std::string(8, static_cast<char>(i))));
  }
  MdfLogOptions o;
  o.sorted = false;
  const std::string file = writeMdfLog(o, frames);
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::RecordStream stream(reader, 255);
  stream.Prepare(*dg);
  std::vector<mdf::RecordCursor*> cursors;
  for (mdf::IChannelGroup* cg : dg->ChannelGroups())
    if (cg->NofSamples() > 0) cursors.push_back(&stream.Open(*cg));
  ASSERT_EQ(cursors.size(), 2u);
  std::uint64_t taken[2] = {0, 0};
  for (bool more = true; more;) {
    more = false;
    for (int k = 0; k < 2; ++k)
      for (int n = 0; n < 10 && cursors[k]->Next(); ++n) {
        ++taken[k];
        more = true;
      }
  }
  EXPECT_EQ(taken[0], 500u);
  EXPECT_EQ(taken[1], 500u);
  EXPECT_GT(stream.QueuedPeak(), 0u);
  EXPECT_LT(stream.QueuedPeak(), 1000u);  // records of some 30 bytes
}

// A lookup at an offset inside a value kept on the way (its bytes read as a length field there)
// whose bytes end just inside, exactly at or one byte past the end of the kept run: the byte past
// the run is the next value's first byte, read from the stream. The next value is longer than
// the value limit and so not kept; "c" beyond it is looked up first, keeping the value at 0.
TEST(RecordStreamBoundary, LookupInsideAKeptValueEndingAroundTheKeptRun) {
  constexpr std::uint32_t kLong = 0x1A1;  // 417 bytes, over the limit of 255
  struct Case {
    std::uint32_t inner;  // length field read at offset 4
    const char* want;
  };
  for (const Case& c : {Case{3, "wxy"}, Case{4, "wxyz"}, Case{5, "wxyz\xA1"}}) {
    SCOPED_TRACE(c.inner);
    // Offsets: the value of 8 bytes at 0 (run 0..12), the long one at 12, "c" at 433.
    const std::string inner = mdfbytes::Data().u32(c.inner).raw("wxyz").b;
    // In a value group (each value behind its 1-byte id), the records before the values.
    std::string group = record(433) + record(4) + value(inner) +
                        mdfbytes::Data().u8(2).u32(kLong).zeros(kLong).b + value("c");
    bool damaged = true;
    EXPECT_EQ(frameValues(valueGroupFile(group, 2, 3), &damaged),
              (std::vector<std::string>{"c", c.want}))
        << "value group";
    EXPECT_FALSE(damaged);
    // In signal data read through a stream buffer (values kept, not taken in place).
    mdfbytes::File f;
    const std::string values = mdfbytes::Data().u32(8).raw(inner).u32(kLong).zeros(kLong).b +
                               mdfbytes::Data().u32(1).raw("c").b;
    mdfbytes::File::Cn bytesCn;
    bytesCn.name = f.tx("Frame.DataBytes");
    bytesCn.type = 1;
    bytesCn.dataType = 10;
    bytesCn.bitCount = 64;
    bytesCn.data = f.sd(values);
    const std::uint64_t cg = f.cg(0, f.cn(bytesCn), f.tx("Frame"), 0, 2, 0, 8, 0);
    const std::string records = mdfbytes::Data().u64(433).u64(4).b;
    const std::string file = f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);
    EXPECT_EQ(payloadsFrom(file, "Frame", "Frame.DataBytes", 255, false),
              (std::vector<std::string>{"c", c.want}))
        << "signal data";
  }
}

}  // namespace

// The keys of a window of values come out ascending whatever their spread: below, at and above
// the count from which they are first put into buckets (16384), spread over all 64 bits, small
// enough for one bucket each, all in one bucket, all equal, and descending.
TEST(RecordStreamBoundary, WindowKeysAreSortedAtEverySize) {
  for (const std::size_t n :
       {std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{70000}}) {
    for (int pattern = 0; pattern < 5; ++pattern) {
      SCOPED_TRACE(std::to_string(n) + " keys, pattern " + std::to_string(pattern));
      std::vector<std::uint64_t> keys(n);
      std::uint64_t state = 88172645463325252ull + n;
      for (std::size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        switch (pattern) {
          case 0:
            keys[i] = state;
            break;
          case 1:
            keys[i] = state % 4096;
            break;
          case 2:
            keys[i] = (std::uint64_t{0x5A5} << 40) | (state & 0xFFFFFFFFFFull);
            break;
          case 3:
            keys[i] = 77;
            break;
          default:
            keys[i] = ~std::uint64_t{0} - i;
            break;
        }
      }
      std::vector<std::uint64_t> want = keys;
      std::sort(want.begin(), want.end());
      mdf::detail::sortWindowKeys(keys);
      EXPECT_TRUE(keys == want);
    }
  }
}

// A value reader of compressed signal data that turns to keeping nothing (its lookups then come in
// offset order) holds no more than a reader in order does (kInOrderPages inflated pages), at
// once and while it goes on; before, its lookups in random order had kept many more. Nothing is
// kept as values (no budget for them), so every lookup reads the stream.
TEST(RecordStreamBoundary, AValueReaderKeepingNothingHoldsOnlyAFewPages) {
  using mdf::detail::PieceReader;
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 3000; ++i)
    frames.push_back(
        mdfCanFrame(i * 0.001, 1, 0x100, false,
                    std::string(static_cast<std::size_t>(64 + i % 128), static_cast<char>(i))));
  std::vector<std::size_t> order(frames.size());  // stored value j is frame order[j]'s
  std::uint32_t state = 5;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = order.size(); i > 1; --i) {
    state = state * 1103515245u + 12345u;
    std::swap(order[i - 1], order[(state >> 8) % i]);
  }
  MdfLogOptions o;
  o.payload = MdfPayloadStorage::Vlsd;
  o.compress = true;
  o.blockSize = 20000;
  o.valueOrder = [&order](std::size_t) { return order; };
  const std::string file = writeMdfLog(o, frames);
  std::vector<std::uint64_t> offsets;  // of the stored values
  std::uint64_t at = 0;
  for (const std::size_t f : order) {
    offsets.push_back(at);
    at += 4 + frames[f].data.size();
  }

  mdf::MdfReader reader(mdfbytes::streamOf(file));
  reader.ReadEverythingButData();
  const mdf::detail::ChannelImpl* bytes = nullptr;
  for (mdf::IChannel* cn : reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0]->Channels())
    if (cn->Name() == "CAN_DataFrame.DataBytes")
      bytes = dynamic_cast<const mdf::detail::ChannelImpl*>(cn);
  ASSERT_NE(bytes, nullptr);
  mdf::detail::StreamSet set(reader, 255, mdf::RecordStream::kQueueBudget);
  set.budget.valueLimit = 0;
  mdf::detail::ValueReader values(set, bytes->sdPieces);
  const std::uint64_t few = PieceReader::kInOrderPages * PieceReader::kPageBytes;
  std::vector<std::uint8_t> out;
  auto check = [&](std::size_t j) {
    ASSERT_TRUE(values.read(offsets[j], out)) << j;
    EXPECT_EQ(std::string(out.begin(), out.end()), frames[order[j]].data) << j;
  };
  for (std::size_t k = 0; k < order.size(); k += 7) check(order[k]);  // in random order
  EXPECT_GT(values.pieces().pagesHeld(), few);
  values.keepNothing();
  EXPECT_LE(values.pieces().pagesHeld(), few);
  for (std::size_t j = 0; j < order.size(); j += 3) {
    check(j);
    ASSERT_LE(values.pieces().pagesHeld(), few) << j;
  }
}
