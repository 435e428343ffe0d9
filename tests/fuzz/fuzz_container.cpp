// Fuzz target: compressed and encrypted containers. Unwraps nested containers level by level (as
// the input reader does, at most 16 levels) and reads the innermost content to its end. Every
// encrypted level is keyed with the password "fuzz"; a level asking for more than 8 PBKDF2
// iterations is not opened, so that the key derivation does not eat the fuzzing time (the seed
// containers use 1 or 2 iterations).

#include <cstddef>
#include <cstdint>

#include "input/container.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kMaxLevels = 16;
constexpr std::uint32_t kMaxIterations = 8;
constexpr char kPassword[] = "fuzz";

// The PBKDF2 iteration count of an encrypted container (file bytes 32 to 35, big-endian).
bool smallIterationCount(Stream* stream) {
  std::uint8_t field[4];
  if (streamSeek(stream, 32, 0) != 32 || streamRead(stream, field, sizeof field) != 4) return true;
  std::uint32_t iterations = (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) |
                             (std::uint32_t{field[2]} << 8) | field[3];
  return iterations <= kMaxIterations;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StreamPtr current = fuzz::streamOf(data, size);
  ContainerHeader header{};
  for (int level = 0; level < kMaxLevels && containerReadHeader(current.get(), &header); ++level) {
    Stream* opened = nullptr;
    if (header.kind == static_cast<std::uint8_t>(ContainerKind::Compressed)) {
      opened = containerOpenCompressed(current.get(), &header);
    } else if (header.kind == static_cast<std::uint8_t>(ContainerKind::Encrypted)) {
      if (!smallIterationCount(current.get())) return 0;
      opened = containerOpenEncrypted(current.get(), &header, kPassword, sizeof kPassword - 1);
    }
    if (opened == nullptr) return 0;
    current.reset(opened);
  }
  std::uint8_t buffer[4096];
  streamSeek(current.get(), 0, 0);
  while (streamRead(current.get(), buffer, sizeof buffer) > 0) {
  }
  return 0;
}
