// The content bound of containers at the edges of its two caps.

#include <gtest/gtest.h>

#include <cstdint>

#include "input/container.h"

namespace {

// A small file may expand 4370 times (rounded up to a power of two): 7678 bytes give 32 MiB,
// 7679 bytes 64 MiB. The largest size whose 4370-fold still fits below 2^62 takes the 64-fold
// (2^56), one byte more gives 2^62 at once.
TEST(ContainerBoundary, ContentLimitAtTheEdgesOfItsCaps) {
  constexpr std::uint64_t kLargestExpanding = (std::uint64_t{1} << 62) / 4370;
  const struct {
    std::uint64_t fileSize;
    std::uint64_t limit;
  } cases[] = {
      {7678, std::uint64_t{1} << 25},
      {7679, std::uint64_t{1} << 26},
      {kLargestExpanding - 1, std::uint64_t{1} << 56},
      {kLargestExpanding, std::uint64_t{1} << 56},
      {kLargestExpanding + 1, std::uint64_t{1} << 62},
  };
  for (const auto& c : cases) EXPECT_EQ(containerContentLimit(c.fileSize), c.limit) << c.fileSize;
}

}  // namespace
