// Fuzz target: the command line. The input is the argument list, one argument per NUL-terminated
// piece (at most 64), parsed into a converter configuration the way main does it, in a scratch
// working folder that holds a small DBC file for discovery. Help, version and option errors go
// to standard output, which is thrown away. The target changes its working folder before
// libFuzzer reads its arguments: give it absolute corpus and artifact paths.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/converter_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMaxArgs = 64;

const char kDbc[] =
    "VERSION \"\"\n"
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.1,0) [0|6500] \"rpm\" Vector__XXX\n";

std::string& scratchDir() {
  static std::string path;
  return path;
}

void removeScratch() {
  const std::string command = "rm -rf '" + scratchDir() + "'";
  if (std::system(command.c_str()) != 0) std::fputs("scratch folder left behind\n", stderr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/busconv-fuzz-args-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratchDir() = pattern;
  std::atexit(removeScratch);
  if (chdir(pattern.c_str()) != 0) std::abort();
  std::FILE* dbc = std::fopen("can1-engine.dbc", "wb");
  if (dbc == nullptr) std::abort();
  std::fputs(kDbc, dbc);
  std::fclose(dbc);
  std::FILE* input = std::fopen("input.mf4", "wb");
  if (input == nullptr) std::abort();
  std::fclose(input);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"busconv"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
    if (data[i] == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && args.size() < kMaxArgs) args.push_back(current);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  ConverterConfigPtr config(converterConfigCreate());
  if (config == nullptr) return 0;
  int exitCode = 129;
  appOptionsParse(config.get(), static_cast<int>(args.size()), argv.data(), &exitCode);
  std::fflush(stdout);
  return 0;
}
