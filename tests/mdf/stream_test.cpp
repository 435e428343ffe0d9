// Record streams against the observers: every value of every record read through cursors, in
// any order of advancing them and with queues so small that cursors leave the shared pass, is
// the value the observers give for that sample.

#include <gtest/gtest.h>

#include <zlib.h>
#include <map>
#include <sstream>

#include "input/mdf/mdf_reader.h"
#include "input/mdf/mdf_stream.h"
#include "tests/mdf/mdf_bytes.h"
#include "tests/support/mdf_writer.h"

namespace {

// Every channel's value of one record: engineering value and bytes, as text.
using Record = std::vector<std::string>;
// Per channel group (file order), its records.
using Groups = std::vector<std::vector<Record>>;

std::string show(bool valid, double value, const std::uint8_t* bytes, std::size_t size) {
  std::ostringstream s;
  s.precision(17);
  s << valid << ':' << value << ':';
  for (std::size_t i = 0; i < size; ++i) s << static_cast<int>(bytes[i]) << ',';
  return s.str();
}

Groups byObservers(const std::string& file) {
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  reader.ReadEverythingButData();
  Groups out;
  for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
    mdf::ChannelObserverList observers;
    mdf::CreateChannelObserverForDataGroup(*dg, observers);
    reader.ReadData(*dg);
    for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->NofSamples() == 0 || (cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      std::vector<Record> records(cg->NofSamples());
      for (const auto& o : observers) {
        if (&o->ChannelGroup() != cg) continue;
        for (std::uint64_t i = 0; i < cg->NofSamples(); ++i) {
          double v = 0;
          o->GetEngValue(i, v);
          const std::uint8_t* b = nullptr;
          std::size_t n = 0;
          const bool valid = o->GetBytes(i, b, n);
          records[i].push_back(show(valid, v, b, n));
        }
      }
      out.push_back(std::move(records));
    }
  }
  return out;
}

// A cursor for every channel group with records (value groups left out), with a reader for each
// of its channels.
struct OpenGroup {
  mdf::RecordCursor* cursor;
  std::vector<mdf::ChannelReader> channels;
};

std::vector<OpenGroup> openGroups(mdf::MdfReader& reader, mdf::RecordStream& stream) {
  std::vector<OpenGroup> open;
  for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
    stream.Prepare(*dg);
    for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->NofSamples() == 0 || (cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      OpenGroup o{&stream.Open(*cg), {}};
      for (mdf::IChannel* cn : cg->Channels()) o.channels.emplace_back(*o.cursor, *cn);
      open.push_back(std::move(o));
    }
  }
  return open;
}

// The cursor's current record.
Record currentRecord(const OpenGroup& o) {
  Record r;
  for (const mdf::ChannelReader& c : o.channels) {
    const std::uint8_t* b = nullptr;
    std::size_t n = 0;
    const bool valid = c.Bytes(b, n);
    r.push_back(show(valid, c.EngValue<double>(), b, n));
  }
  return r;
}

// The cursors advanced in a pseudo-random order (seed), each record read at once.
Groups byCursors(const std::string& file, std::uint64_t queueBudget, std::uint32_t seed,
                 bool* damaged, std::uint64_t keptBudget = mdf::RecordStream::kKeptValueBudget,
                 std::uint64_t* keptPeak = nullptr, std::uint64_t* queuedPeak = nullptr) {
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  reader.ReadEverythingButData();
  mdf::RecordStream stream(reader, 255, queueBudget, keptBudget);
  const std::vector<OpenGroup> open = openGroups(reader, stream);
  std::vector<bool> live(open.size(), true);
  Groups out(open.size());
  std::size_t left = open.size();
  std::uint32_t state = seed;
  while (left > 0) {
    state = state * 1103515245u + 12345u;
    const std::size_t k = (state >> 8) % open.size();
    if (!live[k]) continue;
    if (!open[k].cursor->Next()) {
      live[k] = false;
      --left;
      continue;
    }
    out[k].push_back(currentRecord(open[k]));
  }
  *damaged = stream.Damaged();
  if (keptPeak != nullptr) *keptPeak = stream.KeptValuePeak();
  if (queuedPeak != nullptr) *queuedPeak = stream.QueuedPeak();
  return out;
}

std::vector<MdfLogFrame> traffic() {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 400; ++i) {
    const double t = i * 0.01;
    std::string payload(static_cast<std::size_t>(1 + i % 8), static_cast<char>(i));
    frames.push_back(
        mdfCanFrame(t, 1, 0x100 + static_cast<std::uint32_t>(i % 7), i % 5 == 0, payload));
    if (i % 3 == 0)
      frames.push_back(mdfLinFrame(t, 2, static_cast<std::uint32_t>(i % 60), payload));
    if (i % 97 == 5) {  // sparse groups: remote and error frames
      MdfLogFrame remote = mdfCanFrame(t, 1, 0x7DF, false, "");
      remote.kind = FrameKind::CanRemoteFrame;
      remote.dlc = 8;
      frames.push_back(remote);
    }
    if (i == 350) {
      MdfLogFrame error;
      error.kind = FrameKind::CanErrorFrame;
      error.time = t;
      error.errorType = 3;
      frames.push_back(error);
    }
  }
  return frames;
}

struct Layout {
  const char* name;
  bool sorted;
  MdfPayloadStorage payload;
  bool compress;
  bool transpose;
  std::size_t blockSize;
};

const Layout kLayouts[] = {
    {"sorted, fixed", true, MdfPayloadStorage::Fixed, false, false, 0},
    {"sorted, signal data, compressed lists", true, MdfPayloadStorage::Vlsd, true, false, 700},
    {"unsorted, fixed, data lists", false, MdfPayloadStorage::Fixed, false, false, 333},
    {"unsorted, value groups", false, MdfPayloadStorage::Vlsd, false, false, 0},
    {"unsorted, value groups, compressed lists", false, MdfPayloadStorage::Vlsd, true, false, 1000},
    {"unsorted, value groups, transposed", false, MdfPayloadStorage::Vlsd, true, true, 0},
};

TEST(RecordStream, CursorsGiveTheObserversValuesInAnyOrderWithAnyQueueBound) {
  const std::vector<MdfLogFrame> frames = traffic();
  for (const Layout& layout : kLayouts) {
    MdfLogOptions o;
    o.sorted = layout.sorted;
    o.payload = layout.payload;
    o.compress = layout.compress;
    o.transpose = layout.transpose;
    o.blockSize = layout.blockSize;
    const std::string file = writeMdfLog(o, frames);
    const Groups want = byObservers(file);
    ASSERT_EQ(want.size(), 4u) << layout.name;
    for (std::uint64_t budget :
         {std::uint64_t{0}, std::uint64_t{200}, mdf::RecordStream::kQueueBudget}) {
      for (std::uint32_t seed : {1u, 7u, 99u}) {
        bool damaged = true;
        const Groups got = byCursors(file, budget, seed, &damaged);
        EXPECT_EQ(got, want) << layout.name << ", queue bound " << budget << ", seed " << seed;
        EXPECT_FALSE(damaged) << layout.name;
      }
    }
  }
}

TEST(RecordStream, ValuesReferencedOutOfOrderAreFound) {
  // An unsorted group whose records refer to their values in reverse order, one value shared by
  // two records, one offset inside a value and one beyond the stream.
  mdfbytes::File f;
  std::string stream;
  const std::string values[] = {"a", "bb", "ccc", "dddd"};
  std::uint64_t offsets[4];
  std::uint64_t at = 0;
  for (int k = 0; k < 4; ++k) {
    stream += mdfbytes::Data().u8(2).u32(values[k].size()).raw(values[k]).b;
    offsets[k] = at;
    at += 4 + values[k].size();
  }
  const std::uint64_t refs[] = {offsets[3], offsets[2],     offsets[0],
                                offsets[0], offsets[1] + 1, at + 10};
  for (std::uint64_t r : refs) stream += mdfbytes::Data().u8(1).u64(r).b;
  mdfbytes::File::Cn bytesCn;
  bytesCn.name = f.tx("Frame.DataBytes");
  bytesCn.type = 1;
  bytesCn.dataType = 10;
  bytesCn.bitCount = 64;
  const std::uint64_t cn = f.cn(bytesCn);
  const std::uint64_t vlsd = f.cg(0, 0, 0, 2, 4, 0x01, 0, 0);
  const std::uint64_t cg = f.cg(vlsd, cn, f.tx("Frame"), 1, 6, 0, 8, 0);
  std::string file = f.finish(f.dg(0, cg, f.dt(stream), 1), f.standardHistory(), 0);
  const std::size_t link = file.find("##CN") + 64;  // data link of the channel -> value group
  for (int i = 0; i < 8; ++i) file[link + i] = static_cast<char>(vlsd >> (8 * i));
  bool damaged = true;
  const Groups got = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged);
  EXPECT_EQ(got, byObservers(file));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 6u);
  EXPECT_EQ(got[0][0][0], "1:0:100,100,100,100,");  // "dddd"
  EXPECT_EQ(got[0][5][0], "0:0:");                  // beyond the stream
  EXPECT_FALSE(damaged);
}

// Values referenced in shuffled order, in a value group (plain and compressed) and in signal-data
// streams that are not held in memory (plain and compressed): the values a lookup ahead passes are
// kept for the lookups behind it, in pages, never beyond their budget (none, just below, at and
// just above room for three pages); the values are those read when nothing is kept. Beyond the
// budget the values are looked up a window of records at a time (no window below room for 256
// records of values as long as the limit: 256 * (255 + 20) bytes).
TEST(RecordStream, ShuffledValuesAreKeptWithinTheirBudget) {
  // Values of 104 to 203 bytes (about nine pages of them, some across two pages), now and then
  // an empty one, and now and then one longer than the value limit (255), which is never kept
  // and breaks the run of its page.
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 4000; ++i) {
    const std::size_t size = i % 97 == 5   ? 300
                             : i % 89 == 7 ? 0
                                           : static_cast<std::size_t>(100 + i % 100);
    frames.push_back(
        mdfCanFrame(i * 0.001, 1, 0x100, false, std::string(size, static_cast<char>(i))));
  }
  const std::uint64_t page = 64 * 1024;  // a page of kept values
  struct Case {
    const char* name;
    bool sorted;
    bool compress;
  };
  for (const Case& c : {Case{"value group", false, false}, Case{"value group, DZ", false, true},
                        Case{"signal data", true, false}, Case{"signal data, DZ", true, true}}) {
    SCOPED_TRACE(c.name);
    MdfLogOptions o;
    o.payload = MdfPayloadStorage::Vlsd;
    o.sorted = c.sorted;
    o.compress = c.compress;
    o.valueOrder = [](std::size_t n) {
      std::vector<std::size_t> order(n);
      std::uint32_t state = 11;
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      for (std::size_t i = n; i > 1; --i) {
        state = state * 1103515245u + 12345u;
        std::swap(order[i - 1], order[(state >> 8) % i]);
      }
      return order;
    };
    const std::string file = writeMdfLog(o, frames);
    // The reading that keeps nothing (the observers give the long values whole, the cursors
    // up to the limit).
    bool damaged = true;
    std::uint64_t peak = 1;
    const Groups want = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, 0, &peak);
    EXPECT_EQ(peak, 0u);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(want[0].size(), frames.size());
    EXPECT_EQ(want[0][4], byObservers(file)[0][4]);
    for (std::uint64_t budget :
         {std::uint64_t{70399}, std::uint64_t{70400}, std::uint64_t{70401}, 3 * page - 1, 3 * page,
          3 * page + 1, mdf::RecordStream::kKeptValueBudget}) {
      EXPECT_TRUE(byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, budget, &peak) ==
                  want)
          << budget;
      EXPECT_FALSE(damaged);
      // As many pages as fit are held (then the windows, within the same budget).
      if (budget < mdf::RecordStream::kKeptValueBudget) {
        EXPECT_GE(peak, budget / page * page) << budget;
        EXPECT_LE(peak, budget);
      } else {
        EXPECT_GT(peak, 3 * page);
      }
    }
  }
}

// A cursor whose values are looked up behind the one before often enough (one lookup in 32)
// reads its records ahead into its own queue, to ask for their values early; the values stay
// those of the observers. A signal-data stream (every value looked up) with one pair of values
// swapped at the end of every k values: one lookup in k goes back.
TEST(RecordStream, CursorsReadAheadOnlyWhenValuesGoBackOften) {
  for (std::size_t k : {33u, 32u, 31u}) {
    SCOPED_TRACE(k);
    std::vector<MdfLogFrame> frames;
    for (int i = 0; i < 33 * 31 * 2; ++i)
      frames.push_back(
          mdfCanFrame(i * 0.001, 1, 0x100, false,
                      std::string(static_cast<std::size_t>(1 + i % 8), static_cast<char>(i))));
    MdfLogOptions o;
    o.payload = MdfPayloadStorage::Vlsd;
    o.valueOrder = [k](std::size_t n) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      for (std::size_t end = k; end <= n; end += k) std::swap(order[end - 2], order[end - 1]);
      return order;
    };
    const std::string file = writeMdfLog(o, frames);
    bool damaged = true;
    std::uint64_t kept = 0, queued = 0;
    const Groups got = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged,
                                 mdf::RecordStream::kKeptValueBudget, &kept, &queued);
    EXPECT_EQ(got, byObservers(file));
    EXPECT_FALSE(damaged);
    // Reading ahead queues 32 records at once (each with its size and the state of its one
    // variable-length value); their values are looked up when they are read.
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    reader.ReadEverythingButData();
    const mdf::IChannelGroup& cg = *reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0];
    const std::uint64_t entry = 4 + cg.NofDataBytes() + cg.NofInvalidBytes() + 5;
    EXPECT_EQ(queued, k <= 32 ? 32 * entry : 0);
  }
}

// Shuffled values in a value group shared by two cursors: reading ahead into a cursor's own queue
// meets the queue budget (the cursor then leaves the shared pass), with the cursors advanced in
// any order.
TEST(RecordStream, ReadingAheadLeavesTheSharedPassAtTheQueueBudget) {
  const std::vector<MdfLogFrame> frames = traffic();
  for (bool compress : {false, true}) {
    MdfLogOptions o;
    o.sorted = false;
    o.payload = MdfPayloadStorage::Vlsd;
    o.compress = compress;
    o.blockSize = compress ? 1000 : 0;
    o.valueOrder = [](std::size_t n) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
      return order;
    };
    const std::string file = writeMdfLog(o, frames);
    const Groups want = byObservers(file);
    for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{200}, std::uint64_t{2000},
                                 mdf::RecordStream::kQueueBudget}) {
      for (std::uint32_t seed : {1u, 7u}) {
        bool damaged = true;
        std::uint64_t kept = 0, queued = 0;
        EXPECT_EQ(byCursors(file, budget, seed, &damaged, mdf::RecordStream::kKeptValueBudget,
                            &kept, &queued),
                  want)
            << compress << ", queue bound " << budget << ", seed " << seed;
        EXPECT_FALSE(damaged);
        EXPECT_LE(queued, budget);
      }
    }
  }
}

// ---- record counts against the data -------------------------------------------------------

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
  std::string all() const {
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
  }
};

// One data group with one channel group (record id 1 when ids are used) of 3-byte records:
// "Value" (u16 at byte 0) and "Tag" (u8 at byte 2). The data block holds `stream`.
std::string oneGroupFile(int idSize, std::uint64_t cycles, const std::string& stream) {
  mdfbytes::File f;
  mdfbytes::File::Cn tag;
  tag.name = f.tx("Tag");
  tag.byteOffset = 2;
  mdfbytes::File::Cn value;
  value.next = f.cn(tag);
  value.name = f.tx("Value");
  value.bitCount = 16;
  const std::uint64_t cg = f.cg(0, f.cn(value), f.tx("Group"), 1, cycles, 0, 3, 0);
  const std::uint64_t dg = f.dg(0, cg, f.dt(stream), static_cast<std::uint8_t>(idSize));
  return f.finish(dg, f.standardHistory(), 0);
}

std::string oneGroupRecord(int idSize, int k) {
  mdfbytes::Data d;
  for (int i = 0; i < idSize; ++i) d.u8(i == 0 ? 1 : 0);
  return d.u16(100 * k + 1).u8(0xA0 + k).b;
}

struct CursorRun {
  std::vector<std::string> values;  // "Value/Tag" of every record delivered
  std::uint64_t lost = 0;
  bool damaged = false;
  std::vector<std::string> warnings;  // while reading the records (not while opening)
};

CursorRun readOneGroup(const std::string& file) {
  CursorRun run;
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  EXPECT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::IChannelGroup* cg = dg->ChannelGroups()[0];
  Warnings warnings;
  mdf::RecordStream stream(reader, 255);
  stream.Prepare(*dg);
  mdf::RecordCursor& cursor = stream.Open(*cg);
  mdf::ChannelReader value(cursor, *cg->Channels()[0]);
  mdf::ChannelReader tag(cursor, *cg->Channels()[1]);
  while (cursor.Next())
    run.values.push_back(std::to_string(value.EngValue<std::uint32_t>()) + "/" +
                         std::to_string(tag.EngValue<std::uint32_t>()));
  EXPECT_FALSE(cursor.Next());  // final
  run.lost = cursor.Lost();
  run.damaged = stream.Damaged();
  run.warnings = warnings.texts;
  return run;
}

// A finished file whose data hold the records its count promises, more, fewer, or a last record
// cut after its id or before its last byte: the records before go out, the rest are lost, and
// the warnings name the exact number of records and bytes (none for a clean file, none for zero
// fill shorter than a record id).
TEST(RecordStream, RecordCountsAgainstTheDataAtEveryBoundary) {
  struct Case {
    const char* name;
    int idSize;
    int whole;         // whole records in the data; the count is 4
    std::string tail;  // bytes of a record begun after them
    std::vector<const char*> warnings;
  };
  const std::string cut4 = oneGroupRecord(1, 4);
  const std::string cut4NoId = oneGroupRecord(0, 4);
  const Case cases[] = {
      {"exact, no ids", 0, 4, "", {}},
      {"exact, ids", 1, 4, "", {}},
      {"one beyond, no ids", 0, 5, "", {"1 records beyond its record count are ignored"}},
      {"two beyond, ids", 1, 6, "", {"2 records beyond its record count are ignored"}},
      {"one missing", 1, 3, "", {"only 3 of 4 records present"}},
      {"id and all but the last byte",
       1,
       3,
       cut4.substr(0, 3),
       {"ends inside a record (3 bytes left)", "only 3 of 4 records present"}},
      {"the id alone",
       1,
       3,
       cut4.substr(0, 1),
       {"ends inside a record (1 bytes left)", "only 3 of 4 records present"}},
      {"no ids, all but the last byte",
       0,
       3,
       cut4NoId.substr(0, 2),
       {"ends inside a record (2 bytes left)", "only 3 of 4 records present"}},
      {"zero fill shorter than an id", 2, 3, std::string(1, '\0'), {"only 3 of 4 records present"}},
      {"zero bytes without ids",
       0,
       3,
       std::string(2, '\0'),
       {"ends inside a record (2 bytes left)", "only 3 of 4 records present"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    for (int k = 0; k < c.whole; ++k) stream += oneGroupRecord(c.idSize, k);
    const CursorRun run = readOneGroup(oneGroupFile(c.idSize, 4, stream + c.tail));
    const int delivered = std::min(c.whole, 4);
    ASSERT_EQ(run.values.size(), static_cast<std::size_t>(delivered));
    for (int k = 0; k < delivered; ++k)
      EXPECT_EQ(run.values[k], std::to_string(100 * k + 1) + "/" + std::to_string(0xA0 + k));
    EXPECT_EQ(run.lost, static_cast<std::uint64_t>(4 - delivered));
    EXPECT_EQ(run.damaged, c.whole < 4);
    ASSERT_EQ(run.warnings.size(), c.warnings.size()) << ::testing::PrintToString(run.warnings);
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_NE(run.warnings[i].find(c.warnings[i]), std::string::npos) << run.warnings[i];
  }
}

// Records without bytes: a group without ids and without record bytes has nothing but its count
// (its master is the record index); groups whose records are only their ids are counted in the
// data, also when the last record of the data is one of them, and lose what a cut takes.
TEST(RecordStream, GroupsWithoutRecordBytesDeliverExactlyTheirRecords) {
  {
    SCOPED_TRACE("no ids, no bytes");
    mdfbytes::File f;
    mdfbytes::File::Cn index;
    index.name = f.tx("Index");
    index.type = 3;  // virtual master: the record index
    index.sync = 1;
    index.bitCount = 0;
    const std::uint64_t cg = f.cg(0, f.cn(index), f.tx("Ticks"), 0, 3, 0, 0, 0);
    const std::string file = f.finish(f.dg(0, cg, 0, 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IChannelGroup* group = reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0];
    mdf::RecordStream stream(reader, 255);
    stream.Prepare(*reader.GetHeader()->DataGroups()[0]);
    mdf::RecordCursor& cursor = stream.Open(*group);
    mdf::ChannelReader ticks(cursor, *group->Channels()[0]);
    std::vector<std::uint64_t> seen;
    while (cursor.Next()) seen.push_back(ticks.EngValue<std::uint64_t>());
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(cursor.Delivered(), 3u);
    EXPECT_EQ(cursor.Lost(), 0u);
    EXPECT_FALSE(stream.Damaged());
  }
  // Ids only (group 1, 0 bytes) between records of group 2 (u16); the stream ends with an id.
  struct Case {
    const char* name;
    std::size_t cut;  // bytes taken off the end of the data
    std::uint64_t ticks, values;
    bool damaged;
  };
  const Case cases[] = {
      {"whole", 0, 3, 2, false},
      {"last id cut off", 1, 2, 2, true},
      {"last value and id cut off", 4, 2, 1, true},
  };
  const std::string whole = mdfbytes::bytes({1, 2, 0x11, 0x00, 1, 2, 0x22, 0x00, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdfbytes::File f;
    mdfbytes::File::Cn v;
    v.name = f.tx("Value");
    v.bitCount = 16;
    const std::uint64_t values = f.cg(0, f.cn(v), f.tx("Values"), 2, 2, 0, 2, 0);
    const std::uint64_t ticks = f.cg(values, 0, f.tx("Ticks"), 1, 3, 0, 0, 0);
    const std::uint64_t dg = f.dg(0, ticks, f.dt(whole.substr(0, whole.size() - c.cut)), 1);
    const std::string file = f.finish(dg, f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* group = reader.GetHeader()->DataGroups()[0];
    mdf::RecordStream stream(reader, 255);
    stream.Prepare(*group);
    mdf::RecordCursor& t = stream.Open(*group->ChannelGroups()[0]);
    mdf::RecordCursor& w = stream.Open(*group->ChannelGroups()[1]);
    mdf::ChannelReader value(w, *group->ChannelGroups()[1]->Channels()[0]);
    std::vector<std::uint32_t> got;
    while (w.Next()) got.push_back(value.EngValue<std::uint32_t>());
    while (t.Next()) {
    }
    EXPECT_EQ(t.Delivered(), c.ticks);
    EXPECT_EQ(t.Lost(), 3 - c.ticks);
    const std::vector<std::uint32_t> all = {0x11, 0x22};
    EXPECT_EQ(got, std::vector<std::uint32_t>(all.begin(), all.begin() + c.values));
    EXPECT_EQ(w.Lost(), 2 - c.values);
    EXPECT_EQ(stream.Damaged(), c.damaged);
  }
}

// ---- memory of transposed blocks ----------------------------------------------------------

// A DZ block (transposed, `columns` columns) whose original data are `length` zero bytes,
// deflated piece by piece.
std::string transposedZerosBlock(std::uint64_t length, std::uint32_t columns) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string packed;
  std::string out(1 << 16, '\0');
  for (std::uint64_t left = length;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      packed.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return mdfbytes::Data()
      .raw("DT")
      .u8(1)
      .u8(0)
      .u32(columns)
      .u64(length)
      .u64(packed.size())
      .raw(packed)
      .b;
}

// Data groups of 64-byte records (one u8 channel) without ids, each in one transposed block of
// the given original length, under an HL list.
std::string transposedGroupsFile(const std::vector<std::uint64_t>& lengths) {
  mdfbytes::File f;
  std::uint64_t next = 0;
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) {
    const std::uint64_t dz = f.block("DZ", {}, transposedZerosBlock(*it, 1));
    const std::uint64_t hl = f.hl(f.dl(0, {dz}, {0}), 1);
    mdfbytes::File::Cn v;
    v.name = f.tx("Value");
    const std::uint64_t cg = f.cg(0, f.cn(v), f.tx("Zeros"), 0, *it / 64, 0, 64, 0);
    next = f.dg(next, cg, hl, 0);
  }
  return f.finish(next, f.standardHistory(), 0);
}

// A transposed block can only be read whole, from a copy: it is charged twice its length against
// what a file may hold at once (256 MiB).
TEST(RecordStream, TransposedBlocksAreChargedTwiceTheirLengthAgainstTheFile) {
  constexpr std::uint64_t kHalf = 128ull << 20;  // twice this is all a file may hold
  struct Case {
    std::uint64_t length;
    bool read;
  };
  for (const Case& c : {Case{kHalf - 64, true}, Case{kHalf, true}, Case{kHalf + 64, false}}) {
    SCOPED_TRACE(c.length);
    const std::string file = transposedGroupsFile({c.length});
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
    Warnings warnings;
    mdf::RecordStream stream(reader, 255);
    stream.Prepare(*dg);
    mdf::RecordCursor& cursor = stream.Open(*dg->ChannelGroups()[0]);
    EXPECT_EQ(cursor.Next(), c.read);
    EXPECT_EQ(stream.Damaged(), !c.read);
    EXPECT_EQ(warnings.all().find("exceeds what can be held") != std::string::npos, !c.read)
        << warnings.all();
  }
  // What a file holds counts: a group of 121 MiB (242 MiB charged) alone could be read, but not
  // while one of 8 MiB (16 MiB charged) is held.
  const std::string file = transposedGroupsFile({8ull << 20, 121ull << 20});
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  const auto groups = reader.GetHeader()->DataGroups();
  mdf::RecordStream stream(reader, 255);
  mdf::RecordCursor& first = stream.Open(*groups[0]->ChannelGroups()[0]);
  mdf::RecordCursor& second = stream.Open(*groups[1]->ChannelGroups()[0]);
  EXPECT_TRUE(first.Next());
  EXPECT_FALSE(second.Next());
  EXPECT_TRUE(stream.Damaged());
  EXPECT_TRUE(first.Next());
}

// A record is held whole while it is the current one: records up to 64 MiB (data and
// invalidation bytes) can be opened, longer ones are refused.
TEST(RecordStream, RecordsUpToTheLongestHeldAreOpened) {
  constexpr std::uint32_t kLongest = 64u << 20;
  struct Case {
    std::uint32_t dataBytes, invalBytes;
    bool opens;
  };
  for (const Case& c :
       {Case{kLongest - 2, 1, true}, Case{kLongest - 1, 1, true}, Case{kLongest, 1, false}}) {
    SCOPED_TRACE(c.dataBytes);
    mdfbytes::File f;
    mdfbytes::File::Cn v;
    v.name = f.tx("Value");
    const std::uint64_t cg = f.cg(0, f.cn(v), f.tx("Long"), 0, 0, 0, c.dataBytes, c.invalBytes);
    const std::string file = f.finish(f.dg(0, cg, 0, 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::RecordStream stream(reader, 255);
    mdf::IChannelGroup* group = reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0];
    if (c.opens) {
      EXPECT_NO_THROW(stream.Open(*group));
    } else {
      EXPECT_THROW(stream.Open(*group), std::exception);
    }
  }
}

}  // namespace

namespace {

// A sorted group "Frame" whose only channel refers to values of a signal-data stream, one record
// per offset, the stream stored as the layout says.
std::string signalDataFile(const std::string& stream, const std::vector<std::uint64_t>& refs,
                           int layout) {
  mdfbytes::File f;
  std::string records;
  for (std::uint64_t r : refs) records += mdfbytes::Data().u64(r).b;
  std::uint64_t data = 0;
  if (layout == 0) {
    data = f.sd(stream);
  } else if (layout == 1) {
    data = f.hl(f.dl(0, {f.dz("SD", stream)}, {0}), 0);
  } else {  // 3-byte blocks: every entry straddles blocks
    std::vector<std::uint64_t> blocks, offsets;
    for (std::size_t at = 0; at < stream.size(); at += 3) {
      blocks.push_back(f.sd(stream.substr(at, 3)));
      offsets.push_back(at);
    }
    data = f.dl(0, blocks, offsets);
  }
  mdfbytes::File::Cn bytesCn;
  bytesCn.name = f.tx("Frame.DataBytes");
  bytesCn.type = 1;
  bytesCn.dataType = 10;
  bytesCn.bitCount = 64;
  bytesCn.data = data;
  const std::uint64_t cg = f.cg(0, f.cn(bytesCn), f.tx("Frame"), 0, refs.size(), 0, 8, 0);
  return f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);
}

TEST(RecordStream, SignalDataValuesAtTheEdgesOfTheStream) {
  // Values a, bb, a long one, "last", then a length field that claims far more than the stream
  // holds (the last four bytes of the stream).
  const std::string longValue(300, 'L');
  std::string stream;
  std::vector<std::uint64_t> at;
  for (const std::string& v :
       {std::string("a"), std::string("bb"), longValue, std::string("last")}) {
    at.push_back(stream.size());
    stream += mdfbytes::Data().u32(v.size()).raw(v).b;
  }
  const std::uint64_t bad = stream.size();
  stream += mdfbytes::Data().u32(0xFFFFFFFFu).b;
  const std::uint64_t total = stream.size();
  const std::vector<std::uint64_t> refs = {at[3],     bad,       at[0], at[2], total - 3, total,
                                           total + 1, at[1] + 1, at[3], at[1], bad,       at[0]};
  for (int layout : {0, 1, 2}) {
    const std::string file = signalDataFile(stream, refs, layout);
    bool damaged = true;
    const Groups got = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), refs.size());
    EXPECT_EQ(got[0][0][0], "1:0:108,97,115,116,") << layout;  // "last"
    EXPECT_EQ(got[0][1][0], "0:0:") << layout;                 // runs past the stream: not found
    EXPECT_EQ(got[0][2][0], "1:0:97,") << layout;              // found after the broken value
    EXPECT_EQ(std::count(got[0][3][0].begin(), got[0][3][0].end(), ','), 255) << layout;
    for (int k : {4, 5, 6}) EXPECT_EQ(got[0][static_cast<std::size_t>(k)][0], "0:0:") << layout;
    EXPECT_EQ(got[0][9][0], "1:0:98,98,") << layout;
    EXPECT_EQ(got[0][10][0], "0:0:") << layout;
    EXPECT_EQ(got[0][11][0], "1:0:97,") << layout;
    EXPECT_FALSE(damaged);
  }
}

// Unsorted CAN and LIN records: all CAN records are read before the first LIN one, so the LIN
// records met on the way wait in the queue.
Groups canFirst(const std::string& file, std::uint64_t budget, std::uint64_t* peak) {
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  reader.ReadEverythingButData();
  mdf::RecordStream stream(reader, 255, budget);
  Groups out;
  for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
    stream.Prepare(*dg);
    std::vector<mdf::RecordCursor*> cursors;
    std::vector<std::vector<mdf::ChannelReader>> channels;
    for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->NofSamples() == 0 || (cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      cursors.push_back(&stream.Open(*cg));
      channels.emplace_back();
      for (mdf::IChannel* cn : cg->Channels()) channels.back().emplace_back(*cursors.back(), *cn);
    }
    for (std::size_t g = 0; g < cursors.size(); ++g) {
      out.emplace_back();
      while (cursors[g]->Next()) {
        Record r;
        for (const mdf::ChannelReader& c : channels[g]) {
          const std::uint8_t* b = nullptr;
          std::size_t n = 0;
          const bool valid = c.Bytes(b, n);
          r.push_back(show(valid, c.EngValue<double>(), b, n));
        }
        out.back().push_back(std::move(r));
      }
    }
  }
  *peak = stream.QueuedPeak();
  return out;
}

TEST(RecordStream, QueuesHoldMoreThanAChunkButNeverMoreThanTheBudget) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < 3000; ++i) {
    frames.push_back(mdfCanFrame(i * 0.01, 1, 0x100, false, std::string(8, static_cast<char>(i))));
    frames.push_back(mdfLinFrame(i * 0.01, 2, 5, std::string(1 + i % 8, static_cast<char>(i))));
  }
  for (MdfPayloadStorage payload : {MdfPayloadStorage::Fixed, MdfPayloadStorage::Vlsd}) {
    MdfLogOptions o;
    o.sorted = false;
    o.payload = payload;
    const std::string file = writeMdfLog(o, frames);
    const Groups want = byObservers(file);
    std::uint64_t all = 0;
    ASSERT_EQ(canFirst(file, mdf::RecordStream::kQueueBudget, &all), want);
    ASSERT_GT(all, 64u * 1024);  // the LIN records of the whole file, in several chunks
    // Just below, at and just above what the LIN records need: the same records, the queue never
    // above the budget (below it, the LIN cursor leaves the shared pass at its last record).
    for (std::uint64_t budget : {all - 1, all, all + 1}) {
      std::uint64_t peak = 0;
      EXPECT_EQ(canFirst(file, budget, &peak), want) << budget;
      EXPECT_LE(peak, budget);
      EXPECT_GT(peak, budget - 300);
      if (budget >= all) {
        EXPECT_EQ(peak, all);
      }
    }
    std::uint64_t none = 1;
    EXPECT_EQ(canFirst(file, 0, &none), want);
    EXPECT_EQ(none, 0u);
  }
}

}  // namespace

// ---- values beyond the kept budget -------------------------------------------------------------

namespace {

// Payloads stored as variable-length values in shuffled order. halves: the first half of the
// values shuffled among themselves, then the second half.
MdfLogOptions shuffledValues(bool sorted, bool compress, bool halves = false,
                             bool transpose = false) {
  MdfLogOptions o;
  o.transpose = transpose;
  o.payload = MdfPayloadStorage::Vlsd;
  o.sorted = sorted;
  o.compress = compress;
  o.blockSize = compress ? 20000 : 0;
  o.valueOrder = [halves](std::size_t n) {
    std::vector<std::size_t> order(n);
    std::uint32_t state = 5;
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    const std::size_t half = halves ? n / 2 : 0;
    for (std::size_t from : {std::size_t{0}, half}) {
      const std::size_t to = from == 0 && halves ? half : n;
      for (std::size_t i = to; i > from + 1; --i) {
        state = state * 1103515245u + 12345u;
        std::swap(order[i - 1], order[from + (state >> 8) % (i - from)]);
      }
    }
    return order;
  };
  return o;
}

// Traffic of two groups whose payloads (64 to 191 bytes) are far more than three pages of kept
// values hold. growing: payloads of 1 to 8 bytes for the first two thirds of the frames.
std::vector<MdfLogFrame> longPayloads(int count, bool growing = false) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < count; ++i) {
    const double t = i * 0.001;
    const int size = growing && i < count * 2 / 3 ? 1 + i % 8 : 64 + i % 128;
    std::string payload(static_cast<std::size_t>(size), static_cast<char>(i));
    frames.push_back(mdfCanFrame(t, 1, 0x100 + static_cast<std::uint32_t>(i % 7), false, payload));
    if (i % 3 == 0) frames.push_back(mdfLinFrame(t, 2, static_cast<std::uint32_t>(i % 60), "ab"));
  }
  return frames;
}

struct Layout2 {
  const char* name;
  bool sorted;
  bool compress;
  bool transpose;
};
const Layout2 kValueLayouts[] = {{"value group", false, false, false},
                                 {"value group, DZ", false, true, false},
                                 {"value group, transposed DZ", false, true, true},
                                 {"signal data", true, false, false},
                                 {"signal data, DZ", true, true, false}};

}  // namespace

// Windows of records whose values are looked up in offset order, with several cursors advanced in
// any order, queues so small that cursors leave the shared pass, and windows that end inside and
// beyond the data; payloads that grow past what the windows before let expect (a window then
// ends at the record whose value no longer fits, and the next one takes the records after it):
// every value is the observers' one.
TEST(RecordStream, WindowsOfValuesWithManyCursorsAndSmallQueues) {
  const std::uint64_t page = 64 * 1024;
  struct Run {
    bool growing;
    std::uint64_t queue;
    std::uint32_t seed;
  };
  const Run runs[] = {{false, 0, 1},
                      {false, 2000, 7},
                      {false, 1 << 20, 1},
                      {false, 1 << 20, 7},
                      {true, 1 << 20, 1}};
  for (const Layout2& layout : kValueLayouts) {
    SCOPED_TRACE(layout.name);
    std::string file;
    Groups want;
    for (const Run& run : runs) {
      SCOPED_TRACE(run.growing ? "growing payloads" : "long payloads");
      if (file.empty() || run.growing) {
        file = writeMdfLog(shuffledValues(layout.sorted, layout.compress, false, layout.transpose),
                           longPayloads(run.growing ? 6000 : 3000, run.growing));
        want = byObservers(file);
      }
      bool damaged = true;
      std::uint64_t peak = 0;
      EXPECT_TRUE(byCursors(file, run.queue, run.seed, &damaged, 3 * page, &peak) == want)
          << "queue bound " << run.queue << ", seed " << run.seed;
      EXPECT_FALSE(damaged);
      EXPECT_LE(peak, 3 * page);
    }
  }
}

namespace {

// The records of a one-cursor reading (the traffic's CAN group), every warning and error logged,
// and the damage flag, for a kept-value budget.
struct Reading {
  Groups groups;
  std::vector<std::string> log;
  bool damaged = false;
  bool operator==(const Reading& o) const {
    return groups == o.groups && log == o.log && damaged == o.damaged;
  }
};

Reading readWithBudget(const std::string& file, std::uint64_t budget) {
  Reading r;
  mdf::MdfLogStream::SetLogFunction1(
      [&r](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
        if (s >= mdf::MdfLogSeverity::kWarning) r.log.push_back(text);
      });
  r.groups = byCursors(file, mdf::RecordStream::kQueueBudget, 3, &r.damaged, budget);
  mdf::MdfLogStream::ResetLogFunction();
  return r;
}

// Offsets of the blocks of a type whose compressed data come from an original block of type org.
std::vector<std::size_t> dzBlocks(const std::string& file, const char* org) {
  std::vector<std::size_t> at;
  for (std::size_t p = file.find("##DZ"); p != std::string::npos; p = file.find("##DZ", p + 4))
    if (file.compare(p + 24, 2, org) == 0) at.push_back(p);
  return at;
}

}  // namespace

// Damage that windows of values meet ahead of the records: a compressed block of values or of
// records whose deflate data are broken in the middle, in the second half of the data, which the
// values of the first half (shuffled among themselves) do not reach. It is reported where the
// records meet it, once, as when every value is looked up on its own (nothing kept, no windows);
// the records before it and their values are the same.
TEST(RecordStream, DamageMetByAWindowIsReportedWhereTheRecordsMeetIt) {
  const std::vector<MdfLogFrame> frames = longPayloads(3000);
  const std::uint64_t page = 64 * 1024;
  struct Case {
    const char* name;
    bool sorted;
    const char* org;  // the original block type of the compressed block broken
  };
  for (const Case& c :
       {Case{"signal data block", true, "SD"}, Case{"value group data block", false, "DT"},
        Case{"record block", true, "DT"}}) {
    SCOPED_TRACE(c.name);
    std::string file = writeMdfLog(shuffledValues(c.sorted, true, true), frames);
    const std::vector<std::size_t> blocks = dzBlocks(file, c.org);
    ASSERT_GT(blocks.size(), 4u);
    // The middle of a block's deflate data: its bytes go wrong from there.
    const std::size_t dz = blocks[blocks.size() * 3 / 4];
    std::uint64_t packed = 0;
    for (std::size_t i = 8; i-- > 0;)
      packed = packed << 8 | static_cast<std::uint8_t>(file[dz + 40 + i]);
    for (std::size_t i = 0; i < 8; ++i) file[dz + 48 + packed / 2 + i] ^= 0x5A;
    const Reading alone = readWithBudget(file, 0);
    EXPECT_TRUE(alone.damaged);
    EXPECT_FALSE(alone.log.empty());
    const Reading windows = readWithBudget(file, 3 * page);
    EXPECT_TRUE(windows == alone) << ::testing::PrintToString(windows.log) << " against "
                                  << ::testing::PrintToString(alone.log);
  }
}

namespace {

// A file in memory that counts the seeks made to read it (each positioned read makes one).
class SeekCountingBuffer : public std::stringbuf {
 public:
  explicit SeekCountingBuffer(const std::string& bytes)
      : std::stringbuf(bytes, std::ios::in | std::ios::binary) {}
  std::uint64_t seeks = 0;

 protected:
  pos_type seekpos(pos_type at, std::ios_base::openmode which) override {
    ++seeks;
    return std::stringbuf::seekpos(at, which);
  }
};

// Payloads of `tiny` frames of one byte, then of `huge` frames of `hugeSize` bytes.
std::vector<MdfLogFrame> stepPayloads(int tiny, int huge, int hugeSize) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < tiny + huge; ++i)
    frames.push_back(mdfCanFrame(i * 0.001, 1, 0x100, false,
                                 std::string(i < tiny ? 1 : hugeSize, static_cast<char>(i))));
  return frames;
}

// Long CAN payloads, and ten times as many LIN frames of 8 bytes in between: read one group after
// the other, the LIN group's records all wait in the queue while the CAN group is read.
std::vector<MdfLogFrame> queuedGroupPayloads() {
  std::vector<MdfLogFrame> frames = longPayloads(3000);
  for (int i = 0; i < 30000; ++i)
    frames.push_back(mdfLinFrame(i * 0.0001, 2, static_cast<std::uint32_t>(i % 60),
                                 std::string(8, static_cast<char>(i))));
  std::stable_sort(frames.begin(), frames.end(),
                   [](const MdfLogFrame& a, const MdfLogFrame& b) { return a.time < b.time; });
  return frames;
}

}  // namespace

// Values in random order beyond the kept-value budget are read a window of records at a time, in
// offset order: a few forward passes over the value stream, not one positioned read per value
// (some 200 seeks against 4500 here). The groups are read one after the other, the second after
// the first has given back what its windows held. Payloads that step from one byte to 200 bytes
// in the middle make the first window far larger than those after it (whose values then need
// the room its entries took).
TEST(RecordStream, ShuffledValuesBeyondTheBudgetAreReadInFewPasses) {
  const std::uint64_t page = 64 * 1024;
  struct Case {
    const char* name;
    std::vector<MdfLogFrame> frames;
  };
  const Case cases[] = {{"long payloads", longPayloads(6000)},
                        {"payloads stepping up", stepPayloads(6000, 6000, 200)},
                        {"a group waiting in the queue", queuedGroupPayloads()}};
  for (const Case& c : cases) {
    for (const bool sorted : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sorted ? ", signal data" : ", value group"));
      const std::string file = writeMdfLog(shuffledValues(sorted, false), c.frames);
      auto buffer = std::make_shared<SeekCountingBuffer>(file);
      mdf::MdfReader reader(buffer);
      reader.ReadEverythingButData();
      mdf::RecordStream stream(reader, 255, mdf::RecordStream::kQueueBudget, 3 * page);
      buffer->seeks = 0;
      Groups got;
      for (const OpenGroup& o : openGroups(reader, stream)) {
        const std::uint64_t before = buffer->seeks;
        got.emplace_back();
        while (o.cursor->Next()) got.back().push_back(currentRecord(o));
        EXPECT_LT(buffer->seeks - before, got.back().size() / 10) << "group " << got.size();
      }
      EXPECT_FALSE(stream.Damaged());
      EXPECT_TRUE(got == byObservers(file));
    }
  }
}

// Two groups whose values both lie beyond the budget, read in turns (one CAN record, then ten LIN
// records): the cursors reading windows share the budget, so neither looks its values up one by
// one while the other's window lasts (500 and 900 seeks for the 34000 records, against 3200 and
// 3400 when the first window keeps the whole budget).
TEST(RecordStream, GroupsReadInTurnsShareTheBudgetForTheirWindows) {
  const std::uint64_t page = 64 * 1024;
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "signal data" : "value group");
    const std::string file = writeMdfLog(shuffledValues(sorted, false), queuedGroupPayloads());
    auto buffer = std::make_shared<SeekCountingBuffer>(file);
    mdf::MdfReader reader(buffer);
    reader.ReadEverythingButData();
    mdf::RecordStream stream(reader, 255, mdf::RecordStream::kQueueBudget, 3 * page);
    std::vector<OpenGroup> open = openGroups(reader, stream);
    ASSERT_EQ(open.size(), 2u);
    buffer->seeks = 0;
    Groups got(2);
    std::uint64_t peak = 0;
    for (bool live[2] = {true, true}; live[0] || live[1];) {
      for (std::size_t g = 0; g < 2; ++g) {
        for (int i = 0; i < (g == 0 ? 1 : 10) && live[g]; ++i) {
          live[g] = open[g].cursor->Next();
          if (live[g]) got[g].push_back(currentRecord(open[g]));
        }
      }
      peak = std::max(peak, stream.KeptValuePeak());
    }
    EXPECT_FALSE(stream.Damaged());
    EXPECT_TRUE(got == byObservers(file));
    EXPECT_LE(peak, 3 * page);
    EXPECT_LT(buffer->seeks, (got[0].size() + got[1].size()) / 20);
  }
}

namespace {

// The order of shuffledValues: the stored place of each of n values.
std::vector<std::size_t> placesOf(const MdfLogOptions& o, std::size_t n) {
  const std::vector<std::size_t> order = o.valueOrder(n);
  std::vector<std::size_t> place(n);
  for (std::size_t j = 0; j < n; ++j) place[order[j]] = j;
  return place;
}

// Writes `to` over the one 8-byte field of the data block that holds `from`.
void patchOffset(std::string& file, std::uint64_t from, std::uint64_t to) {
  const std::size_t dt = file.find("##DT");
  ASSERT_NE(dt, std::string::npos);
  std::string was(8, '\0'), now(8, '\0');
  for (int i = 0; i < 8; ++i) {
    was[static_cast<std::size_t>(i)] = static_cast<char>(from >> (8 * i));
    now[static_cast<std::size_t>(i)] = static_cast<char>(to >> (8 * i));
  }
  const std::size_t at = file.find(was, dt);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(file.find(was, at + 1), std::string::npos);
  file.replace(at, 8, now);
}

}  // namespace

// A window needs room for at least 256 records, each charged its value (64 bytes here, a fourth
// more expected), its entry and key (20 bytes): 25600 bytes. Just below, the values are looked up
// one by one (nothing is held); at and above, a window of 256 records holds its values, entries
// and keys. The values are those read when nothing is kept.
TEST(RecordStream, AWindowNeedsRoomForItsLeastRecords) {
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "signal data" : "value group");
    const std::string file = writeMdfLog(shuffledValues(sorted, false), stepPayloads(0, 3000, 64));
    bool damaged = true;
    const Groups want = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, 0);
    ASSERT_EQ(want.size(), 1u);
    struct Case {
      std::uint64_t budget, peak;
    };
    for (const Case c : {Case{25599, 0}, Case{25600, 256 * (64 + 20)}, Case{25601, 256 * 84}}) {
      std::uint64_t peak = 0;
      EXPECT_TRUE(byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, c.budget, &peak) ==
                  want)
          << c.budget;
      EXPECT_FALSE(damaged);
      EXPECT_EQ(peak, c.peak) << c.budget;
    }
  }
}

// Windows start once the budget had no room to keep a value and at least one lookup in 32 read
// ground passed before again: signal data whose values are stored with one pair swapped at the
// end of every k values (one lookup in k goes back, past a value that was not kept), k = 31, 32,
// 33, with a budget too small for a page of kept values. Values longer than the value limit are
// never kept either, but with room in the budget they start no windows.
TEST(RecordStream, WindowsStartOnlyWhenKeptValuesMissOften) {
  struct Case {
    std::size_t k;
    int size;
    std::uint64_t budget;
    bool windows;
  };
  for (const Case c :
       {Case{31, 64, 65535, true}, Case{32, 64, 65535, true}, Case{33, 64, 65535, false},
        Case{32, 300, mdf::RecordStream::kKeptValueBudget, false}}) {
    SCOPED_TRACE("every " + std::to_string(c.k) + ", values of " + std::to_string(c.size));
    MdfLogOptions o;
    o.payload = MdfPayloadStorage::Vlsd;
    o.valueOrder = [k = c.k](std::size_t n) {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      for (std::size_t end = k; end <= n; end += k) std::swap(order[end - 2], order[end - 1]);
      return order;
    };
    const std::string file = writeMdfLog(o, stepPayloads(0, 33 * 31 * 2, c.size));
    bool damaged = true;
    std::uint64_t peak = 0;
    EXPECT_EQ(byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, c.budget, &peak),
              byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, 0));
    EXPECT_FALSE(damaged);
    EXPECT_EQ(peak > 0, c.windows) << peak;
  }
}

// Records of a window whose offsets lie beyond the value stream, below and at the first offset too
// large to be packed into a window's keys (2^42, which is looked up on its own): their values are
// not found, like when every value is looked up on its own. The offset at 2^42 lies exactly 2^42
// past another record's value.
TEST(RecordStream, WindowRecordsWithOffsetsBeyondTheValues) {
  const std::uint64_t beyond = std::uint64_t{1} << 42;
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "signal data" : "value group");
    const MdfLogOptions o = shuffledValues(sorted, false);
    std::string file = writeMdfLog(o, stepPayloads(0, 3000, 64));
    const std::vector<std::size_t> place = placesOf(o, 3000);
    patchOffset(file, 68 * place[1000], beyond - 1);
    patchOffset(file, 68 * place[1001], beyond + 68 * place[1002]);
    bool damaged = true;
    const Groups alone = byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, 0);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(alone[0].size(), 3000u);
    EXPECT_NE(alone[0][1001], alone[0][1002]);
    std::uint64_t peak = 0;
    EXPECT_TRUE(byCursors(file, mdf::RecordStream::kQueueBudget, 1, &damaged, 65535, &peak) ==
                alone);
    EXPECT_GT(peak, 0u);  // (windows)
    EXPECT_FALSE(damaged);
  }
}
