// Helpers shared by the platform tests: a temporary folder removed afterwards, file contents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scratch_dir.h"

namespace platform_test {

// The shared scratch folder with the path as a member, as the platform tests use it.
class TempDir {
 public:
  // Writes a file below the folder and answers its full path.
  std::string file(const std::string& name, const std::string& content) const {
    return scratch_.write(name, content);
  }

 private:
  testsupport::ScratchDir scratch_{"busconv-platform-"};

 public:
  const std::string path = scratch_.path();  // without a trailing '/'
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace platform_test
