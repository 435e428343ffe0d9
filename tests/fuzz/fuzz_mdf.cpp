// Fuzz target: MDF bus-log reading. Opens the input as a bus-log file, reads its file information
// and walks every frame record. Then walks the records of every channel group once more through
// record cursors with small budgets (a queue of 2000 bytes, room for about one page of kept
// values or a window of 256 records), the cursors advanced in turn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input/bus_frame.h"
#include "input/file_info.h"
#include "input/mdf/mdf_reader.h"
#include "input/mdf/mdf_stream.h"
#include "input/mdf_bus_log_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void walkCursors(const std::uint8_t* data, std::size_t size) {
  mdf::MdfReader file(std::make_shared<std::stringbuf>(
      std::string(reinterpret_cast<const char*>(data), size), std::ios::in));
  if (!file.ReadEverythingButData() || file.GetHeader() == nullptr) return;
  mdf::RecordStream records(file, 255, 2000, 70400);
  struct Open {
    mdf::RecordCursor* cursor;
    std::vector<mdf::ChannelReader> channels;
  };
  std::vector<Open> open;
  for (mdf::IDataGroup* dg : file.GetHeader()->DataGroups()) {
    try {
      records.Prepare(*dg);
      for (mdf::IChannelGroup* cg : dg->ChannelGroups()) {
        if (cg->NofSamples() == 0 || (cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
        Open o{&records.Open(*cg), {}};
        for (mdf::IChannel* cn : cg->Channels()) o.channels.emplace_back(*o.cursor, *cn);
        open.push_back(std::move(o));
      }
    } catch (const mdf::MdfException&) {
    }
  }
  std::size_t bytes = 0;
  for (bool any = true; any;) {
    any = false;
    for (Open& o : open) {
      if (!o.cursor->Next()) continue;
      any = true;
      for (const mdf::ChannelReader& c : o.channels) {
        const std::uint8_t* b = nullptr;
        std::size_t n = 0;
        if (c.Bytes(b, n)) bytes += n;
      }
    }
  }
  (void)bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  mdfLogInstall();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StreamPtr stream = fuzz::streamOf(data, size);
  MdfReaderHandle* reader = mdfReaderCreate(stream.get());
  if (reader == nullptr) return 0;
  FileInfo info;
  mdfReaderReadFileInfo(reader, &info);
  if (FrameIterator* frames = mdfReaderReadFrames(reader)) {
    std::size_t bytes = 0;
    while (BusFrame* frame = frameIteratorNext(frames)) bytes += frame->data.size();
    frameIteratorDestroy(frames);
    (void)bytes;
  }
  mdfReaderDestroy(reader);
  try {
    walkCursors(data, size);
  } catch (const mdf::MdfException&) {
  }
  return 0;
}
