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
};
