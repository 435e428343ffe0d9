// Fuzz target: the passwords file. Loads the input as a passwords file named by option and looks
// up the passwords of a few devices.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/passwords.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// One scratch file per process, rewritten for every input.
std::string& scratchPath() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/busconv-fuzz-passwords-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) std::abort();
  close(fd);
  scratchPath() = pattern;
  std::atexit([] { std::remove(scratchPath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  PasswordStore store;
  if (passwordsLoad(&store, scratchPath(), true) != PasswordsLoadResult::Loaded) return 0;
  for (std::uint32_t serial : {0x00000000u, 0x1A2B3C4Du, 0xFFFFFFFFu}) {
    if (const std::string* password = passwordLookup(store, serial)) (void)password->size();
  }
  passwordStoreClear(&store);
  return 0;
}
