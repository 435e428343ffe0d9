// Record streams against the observers: every value of every record read through cursors, in
// any order of advancing them and with queues so small that cursors leave the shared pass, is
// the value the observers give for that sample.

#include <gtest/gtest.h>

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

// The cursors advanced in a pseudo-random order (seed), each record read at once.
Groups byCursors(const std::string& file, std::uint64_t queueBudget, std::uint32_t seed,
                 bool* damaged) {
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  reader.ReadEverythingButData();
  mdf::RecordStream stream(reader, 255, queueBudget);
  struct Open {
    mdf::RecordCursor* cursor;
    std::vector<mdf::ChannelReader> channels;
    bool live = true;
  };
  std::vector<Open> open;
  for (mdf::IDataGroup* dg : reader.GetHeader()->DataGroups()) {
    stream.Prepare(*dg);
    for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->NofSamples() == 0 || (cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      Open o{&stream.Open(*cg), {}};
      for (mdf::IChannel* cn : cg->Channels()) o.channels.emplace_back(*o.cursor, *cn);
      open.push_back(std::move(o));
    }
  }
  Groups out(open.size());
  std::size_t live = open.size();
  std::uint32_t state = seed;
  while (live > 0) {
    state = state * 1103515245u + 12345u;
    Open& o = open[(state >> 8) % open.size()];
    if (!o.live) continue;
    if (!o.cursor->Next()) {
      o.live = false;
      --live;
      continue;
    }
    Record r;
    for (const mdf::ChannelReader& c : o.channels) {
      const std::uint8_t* b = nullptr;
      std::size_t n = 0;
      const bool valid = c.Bytes(b, n);
      r.push_back(show(valid, c.EngValue<double>(), b, n));
    }
    out[static_cast<std::size_t>(&o - open.data())].push_back(std::move(r));
  }
  *damaged = stream.Damaged();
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

}  // namespace
