#pragma once
// A stream buffer over the bytes of a file that also hands them out in place, as the whole-file
// read buffer does, so that a test can read one file both ways.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "input/mdf/mdf_reader.h"

class HeldBuffer : public std::stringbuf, public mdf::DirectSource {
 public:
  explicit HeldBuffer(const std::string& bytes)
      : std::stringbuf(bytes, std::ios::in | std::ios::binary), bytes_(bytes) {}
  const std::uint8_t* View(std::uint64_t pos, std::uint64_t n) override {
    return pos + n <= bytes_.size() ? reinterpret_cast<const std::uint8_t*>(bytes_.data()) + pos
                                    : nullptr;
  }
  std::int64_t ReadAt(std::uint64_t pos, void* dest, std::uint64_t n) override {
    const std::uint64_t k =
        std::min<std::uint64_t>(n, bytes_.size() - std::min<std::uint64_t>(pos, bytes_.size()));
    std::memcpy(dest, bytes_.data() + pos, k);
    return static_cast<std::int64_t>(k);
  }

 private:
  std::string bytes_;
};
