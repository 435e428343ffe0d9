// Fuzz target: the output record of a device folder. The input is written as the record
// (.busconv-index) of a scratch device folder that also holds CSV files of known bytes (some
// named by the seed records, some not, and the replacement copy of one), next to a file beside
// the folder. An OutputIndex opens it (reading it, and finishing what it shows of a run that did
// not end), looks up every file the input names and a few inputs, writes one more run and closes.
// Then no file may have changed that the record does not prove to be its own, else abort():
// - a damaged record leaves every file, and the record itself, as they were, and knows nothing;
// - otherwise only a file that a T, M or R line of the run left pending names (or its replacement
//   copy) may have been cut back, removed or renamed;
// - the file beside the folder never changes.
// Each input runs twice: as it is, and with the checksum of every line made to hold (so that the
// mutations reach the records' fields, the paths of a run left pending among them).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/store/record.h"
#include "platform/store_fs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct KnownFile {
  const char* path;  // relative to the device folder
  const char* bytes;
};

const KnownFile kFiles[] = {
    {"a.csv", "t,V\n1,2\n3,4\n5,6\n"},  {"b.csv", "t,W\n7,8\n9,10\n"},
    {"m/c.csv", "t,X\n11,12\n13,14\n"}, {"m/d.csv", "t,Y\n15,16\n"},
    {"x.csv", "t,Z\n17,18\n"},          {"a.csv.busconv-new", "t,V\n3,4\n"},
};
const char kOutsideBytes[] = "beside the device folder\n";

std::string& rootDir() {
  static std::string path;
  return path;
}
std::string deviceDir() {
  return rootDir() + "/dev";
}
std::string outsidePath() {
  return rootDir() + "/outside.csv";
}

void removeRoot() {
  std::error_code ec;
  std::filesystem::remove_all(rootDir(), ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// The bytes of a file, or nothing when it is not there (or not a file).
std::optional<std::string> readFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX undone where it is well formed; other bytes as they are.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The file a path names: empty components ("a//b", "a/") dropped.
std::string normal(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view body) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t space = body.find(' ', begin);
    fields.push_back(body.substr(begin, space == std::string_view::npos ? space : space - begin));
    if (space == std::string_view::npos) return fields;
    begin = space + 1;
  }
}

// The body of a whole line ("<8 hex digits> <body>") whose checksum holds, or nothing.
std::optional<std::string_view> checkedBody(std::string_view line) {
  if (line.size() < 9 || line[8] != ' ') return std::nullopt;
  std::uint32_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    const int v = hexValue(line[static_cast<std::size_t>(i)]);
    if (v < 0) return std::nullopt;
    crc = crc * 16 + static_cast<std::uint32_t>(v);
  }
  const std::string_view body = line.substr(9);
  const auto computed = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  if (computed != crc) return std::nullopt;
  return body;
}

// What the record may change: the files that a T, M or R line whose checksum holds names after
// the last E line (the run it leaves pending). Read more loosely than the index does, so that the
// set is never smaller than what the index acts on.
std::set<std::string> pendingFiles(std::string_view record) {
  std::set<std::string> pending;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = record.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::optional<std::string_view> body = checkedBody(record.substr(pos, end - pos));
    pos = end + 1;
    if (!body) continue;
    if (*body == "E") {
      pending.clear();
      continue;
    }
    const std::vector<std::string_view> f = fieldsOf(*body);
    if (f.size() < 2 || (f[0] != "T" && f[0] != "M" && f[0] != "R")) continue;
    pending.insert(normal(unescape(f[1])));
    if (f[0] == "M" && f.size() > 2) pending.insert(normal(unescape(f[2])));
  }
  return pending;
}

// Every field of the input's lines that could name a file (for lookups), at most 256.
std::vector<std::string> namedPaths(std::string_view record) {
  std::vector<std::string> paths;
  for (const KnownFile& file : kFiles) paths.emplace_back(file.path);
  std::size_t pos = 0;
  while (pos < record.size() && paths.size() < 256) {
    std::size_t end = record.find('\n', pos);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view line = record.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 11) continue;
    for (const std::string_view field : fieldsOf(line.substr(9))) {
      if (field.find(".csv") != std::string_view::npos && paths.size() < 256) {
        paths.push_back(unescape(field));
      }
    }
  }
  return paths;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_record: %s\n", what);
  std::abort();
}

// The record with the checksum of every line that has the form of one made to hold, so that a
// mutated body is read as a record too.
std::string withChecksums(std::string_view record) {
  std::string out(record);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) break;
    if (end - pos >= 9 && out[pos + 8] == ' ') {
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(out.data() + pos + 9),
                  static_cast<uInt>(end - pos - 9)));
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", crc);
      out.replace(pos, 8, hex, 8);
    }
    pos = end + 1;
  }
  return out;
}

void run(std::string_view record) {
  // A fresh device folder: the known files and the input as its record.
  std::error_code ec;
  std::filesystem::remove_all(deviceDir(), ec);
  if (::mkdir(deviceDir().c_str(), 0700) != 0 || ::mkdir((deviceDir() + "/m").c_str(), 0700) != 0) {
    std::abort();
  }
  for (const KnownFile& file : kFiles) writeFile(deviceDir() + "/" + file.path, file.bytes);
  writeFile(outsidePath(), kOutsideBytes);
  const std::string recordPath = deviceDir() + "/" + kOutputIndexName;
  writeFile(recordPath, record);
  const int folder = ::open(deviceDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) std::abort();

  const std::vector<InputKey> keys = {{"K", 1, 1}, {"K", 1, 2}, {"K", 1, 3},
                                      {"K", 2, 1}, {"K", 2, 2}, {"L", 1, 1}};
  bool damaged = false;
  {
    OutputIndex index;
    if (index.open(systemStoreFs(), folder, "dev", false)) {
      damaged = index.damaged();
      for (const std::string& path : namedPaths(record)) {
        check(!damaged || index.file(path) == nullptr, "a damaged record knows a file");
      }
      for (const InputKey& key : keys) {
        const IndexCommit* commit = index.commitOf(key);
        const std::vector<std::string> holding = index.filesHolding(key);
        check(!damaged || (commit == nullptr && holding.empty()),
              "a damaged record knows an input");
        check(commit != nullptr || holding.empty(), "files hold rows of an input never committed");
      }
      // One more run: a file noted and committed (the record only; no file is written).
      const bool noted = index.noteFile("n.csv", true);
      check(!damaged || noted, "a damaged record refuses a note");
      errno = 0;
      const bool committed = noted && index.commit(InputKey{"N", 9, 9}, InputIdentity{1, 2, 3, 4},
                                                   5, {{"n.csv", 4, 8}});
      check(!damaged || (!committed && errno == EIO), "a damaged record takes a commit");
      if (committed) check(index.file("n.csv") != nullptr, "a committed file is unknown");
      (void)index.close();
    }
  }
  ::close(folder);

  const std::set<std::string> pending = pendingFiles(record);
  for (const KnownFile& file : kFiles) {
    const std::optional<std::string> now = readFile(deviceDir() + "/" + file.path);
    if (now && *now == file.bytes) continue;
    check(!damaged, "a damaged record changed a file");
    std::string owner = file.path;
    const std::string suffix = kReplacementSuffix;
    if (owner.size() > suffix.size() &&
        owner.compare(owner.size() - suffix.size(), suffix.size(), suffix) == 0) {
      owner.resize(owner.size() - suffix.size());
    }
    check(pending.count(file.path) != 0 || pending.count(owner) != 0,
          "a file that no pending line names changed");
  }
  const std::optional<std::string> outside = readFile(outsidePath());
  check(outside && *outside == kOutsideBytes, "the file beside the device folder changed");
  if (damaged) {
    const std::optional<std::string> after = readFile(recordPath);
    check(after && *after == record, "a damaged record was written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/busconv-fuzz-record-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  rootDir() = pattern;
  std::atexit(removeRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  run(record);
  const std::string checked = withChecksums(record);
  if (checked != record) run(checked);
  return 0;
}
