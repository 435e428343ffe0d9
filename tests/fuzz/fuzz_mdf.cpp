// Fuzz target: MDF bus-log reading. Opens the input as a bus-log file, reads its file information
// and walks every frame record.

#include <cstddef>
#include <cstdint>

#include "input/bus_frame.h"
#include "input/file_info.h"
#include "input/mdf_bus_log_reader.h"
#include "tests/fuzz/fuzz_support.h"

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
  return 0;
}
