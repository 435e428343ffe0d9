#pragma once
// What the converter knows about the input file being converted.

#include <cstdint>
#include <string>

struct FileInfo {
  std::string inputPath;     // path relative to the input root
  std::string outputPath;    // output-relative path without the file's extension
  std::string serialNumber;  // device serial number text
  double startTime = 0.0;    // seconds since 1970, whole microseconds
  std::uint32_t session = 0;
  std::uint32_t split = 0;
  // The opened input as the output's record knows it (filled by the input reader, not from the
  // file): its path as the system names it, and what that path named when it was opened.
  std::string inputFullPath;
  std::uint64_t inputDevice = 0;
  std::uint64_t inputInode = 0;
  std::uint64_t inputSize = 0;
  std::int64_t inputMtimeNs = 0;
  std::int64_t openedNs = 0;  // when it was opened (nanoseconds since 1970)
  // Set by the input reader before the end-file event of an input that failed part way (a stage
  // refused a record, memory ran out, the input could not be closed): none of its rows may stay
  // in the output. A damaged input's readable rows are not abandoned.
  bool abandoned = false;
};
