#pragma once
// Shared pieces of the fuzz targets: the input as a stream, and a log that formats every message
// (so the formatting runs on hostile text too) but prints nothing.

#include <cstddef>
#include <cstdint>

#include "platform/log.h"
#include "platform/stream.h"

namespace fuzz {

// A memory stream holding a copy of data, positioned at its start.
inline StreamPtr streamOf(const std::uint8_t* data, std::size_t size) {
  StreamPtr stream(memoryStreamCreate());
  if (stream && size > 0) streamWrite(stream.get(), data, size);
  if (stream) streamSeek(stream.get(), 0, 0);
  return stream;
}

// Every log level on, every line dropped. Call once per process.
inline void quietLog() {
  logSetOutputLevel(kLogVerbose);
  logSetOutput(kLogMaskAll, nullptr, [](LogMessage*, void*) -> long { return 0; });
}

}  // namespace fuzz
