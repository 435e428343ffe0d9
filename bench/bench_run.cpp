// The timed comparison over a set written by bench_generate. In one run, each stage best of N:
//   (a) baseline: every byte of the log files read into memory through the file stream
//   (b) frame extraction alone: the MDF bus-log reader over each file (opened as busconv opens
//       it: the whole file in a read buffer), every frame handed out
//   (c) the whole conversion: the busconv binary on the set, into an empty temporary folder
//   (d) dbcLoad of the large DBC file
// and prints wall-clock and processor times, throughput and the ratios (b)/(a) and (c)/(a).
// The frame counts of (b) are checked against the set's manifest and the exit code of (c) must be
// 0, so a fast but wrong stage does not pass unnoticed.
//
// Usage: bench_run <folder> <busconv binary> [--reps=N] [--only=a|b|c|d]
// --only runs one stage alone (for a profiler) and prints its best times.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoding/dbc_loader.h"
#include "decoding/message_db.h"
#include "input/mdf_bus_log_reader.h"
#include "platform/buffered_stream.h"
#include "platform/stream.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The set's databases, each named for its bus and channel.
constexpr const char* kBusDbcFiles[] = {"can1-vehicle.dbc", "can2-j1939.dbc", "can3-chassis.dbc",
                                        "lin1-body.dbc"};

struct Times {
  double wall = 0.0;  // seconds
  double cpu = 0.0;   // seconds of processor time (user + system)
};

struct Best {
  Times best{1e300, 1e300};
  void add(const Times& t) {
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
};

double cpuSeconds() {
  return static_cast<double>(std::clock()) / static_cast<double>(CLOCKS_PER_SEC);
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct LogFile {
  std::string relative;  // below the set's folder
  std::uint64_t size = 0;
  std::uint64_t frames = 0;  // from the manifest
  std::string layout;        // from the manifest: how the file stores its records
};

// Per-file wall times of one pass over the files, summed by layout afterwards.
using FileTimes = std::vector<double>;

// Best sum per layout over the passes.
struct LayoutBest {
  std::map<std::string, double> best;
  void add(const std::vector<LogFile>& files, const FileTimes& times) {
    std::map<std::string, double> sums;
    for (std::size_t i = 0; i < files.size() && i < times.size(); ++i)
      sums[files[i].layout] += times[i];
    for (const auto& [layout, sum] : sums) {
      auto it = best.find(layout);
      if (it == best.end() || sum < it->second) best[layout] = sum;
    }
  }
};

bool fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench_run: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  return false;
}

// (a) Every byte of every file into a buffer of its own, allocated per file as busconv's read
// buffer is (a reused buffer would stay in the processor cache for small sets and make the
// baseline depend on the set's size). Answers a checksum so that the reads cannot be left out.
bool readAll(const fs::path& root, const std::vector<LogFile>& files, std::uint64_t* sum,
             FileTimes* times) {
  times->clear();
  for (const LogFile& f : files) {
    const double start = wallSeconds();
    Stream* s = fileStreamCreate((root / f.relative).c_str(), FileStreamMode::Read);
    if (s == nullptr) return fail("cannot open", f.relative);
    std::unique_ptr<char[]> buffer(new char[f.size]);
    std::uint64_t got = 0;
    while (got < f.size) {
      const std::int64_t n = streamRead(s, buffer.get() + got, f.size - got);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    streamClose(s);
    if (got != f.size) return fail("short read", f.relative);
    for (std::uint64_t i = 0; i < got; i += 4096) *sum += static_cast<unsigned char>(buffer[i]);
    times->push_back(wallSeconds() - start);
  }
  return true;
}

// (b) Frames of every file through the MDF bus-log reader.
bool extractAll(const fs::path& root, const std::vector<LogFile>& files, std::uint64_t* frames,
                std::uint64_t* payloadBytes, FileTimes* times) {
  times->clear();
  for (const LogFile& f : files) {
    const double start = wallSeconds();
    Stream* file = fileStreamCreate((root / f.relative).c_str(), FileStreamMode::Read);
    if (file == nullptr) return fail("cannot open", f.relative);
    Stream* input = bufferedStreamCreate(file, 1, f.size);
    if (input == nullptr) {
      streamClose(file);
      return fail("cannot allocate the read buffer for", f.relative);
    }
    MdfReaderHandle* handle = mdfReaderCreate(input);
    FrameIterator* it = handle != nullptr ? mdfReaderReadFrames(handle) : nullptr;
    std::uint64_t count = 0;
    while (BusFrame* frame = frameIteratorNext(it)) {
      ++count;
      *payloadBytes += frame->data.size();
    }
    frameIteratorDestroy(it);
    mdfReaderDestroy(handle);
    streamClose(input);
    if (it == nullptr) return fail("the MDF reader refused", f.relative);
    if (count != f.frames) {
      return fail("frame count differs from the manifest",
                  f.relative + ": " + std::to_string(count) + " read, " + std::to_string(f.frames) +
                      " written");
    }
    *frames += count;
    times->push_back(wallSeconds() - start);
  }
  return true;
}

// (c) One busconv run; its standard output and error go to files beside the output folder.
bool convert(const std::string& busconv, const fs::path& root, const fs::path& outDir,
             const fs::path& stdoutPath, const fs::path& stderrPath, Times* times) {
  std::error_code ec;
  fs::remove_all(outDir, ec);
  fs::create_directories(outDir, ec);
  if (ec) return fail("cannot make the output folder", outDir.string());

  std::vector<std::string> args = {busconv};
  for (const char* name : kBusDbcFiles) {
    const std::string file(name);
    args.push_back("--dbc-" + file.substr(0, file.find('-')) + "=" + file);
  }
  args.push_back("--output-directory=" + outDir.string());
  args.push_back("logs");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // busconv finds its inputs relative to the set's folder.
  const fs::path previous = fs::current_path(ec);
  fs::current_path(root, ec);
  const double start = wallSeconds();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, busconv.c_str(), &actions, nullptr, argv.data(), environ);
  int status = 0;
  struct rusage usage {};
  const bool waited = spawned == 0 && wait4(pid, &status, 0, &usage) == pid;
  const double end = wallSeconds();
  fs::current_path(previous, ec);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("cannot start", busconv + ": " + std::strerror(spawned));
  if (!waited) return fail("lost the busconv process", "");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream err(stderrPath);
    std::stringstream text;
    text << err.rdbuf();
    return fail("busconv did not exit with 0",
                "status " + std::to_string(status) + ", standard error:\n" + text.str());
  }
  times->wall = end - start;
  times->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return true;
}

// (d) The large DBC file into a database.
bool loadDbc(const fs::path& path, std::size_t* messages) {
  Stream* s = fileStreamCreate(path.c_str(), FileStreamMode::Read);
  if (s == nullptr) return fail("cannot open", path.string());
  MessageDb* db = dbcLoad(s);
  streamClose(s);
  if (db == nullptr) return fail("dbcLoad failed on", path.string());
  *messages = db->messages ? db->messages->size() : 0;
  dbDestroy(db);
  return true;
}

bool readManifest(const fs::path& root, std::vector<LogFile>* files) {
  std::ifstream in(root / "manifest.txt");
  if (!in) return fail("no manifest.txt (write the set with bench_generate first) in", root);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    LogFile f;
    if (!(fields >> f.relative >> f.frames)) continue;
    if (!(fields >> f.layout)) f.layout = "-";
    std::error_code ec;
    f.size = fs::file_size(root / f.relative, ec);
    if (ec) return fail("missing log file", f.relative);
    files->push_back(f);
  }
  if (files->empty()) return fail("empty manifest in", root);
  return true;
}

std::uint64_t folderBytes(const fs::path& dir, std::uint64_t* count) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      bytes += it->file_size(ec);
      ++*count;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <busconv binary> [--reps=N] [--only=a|b|c|d]\n",
                 argv[0]);
    return 2;
  }
  int reps = 3;
  char only = 0;  // 0: every stage
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reps=", 7) == 0 && std::atoi(argv[i] + 7) > 0) {
      reps = std::atoi(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--only=", 7) == 0 && std::strlen(argv[i]) == 8 &&
               std::strchr("abcd", argv[i][7]) != nullptr) {
      only = argv[i][7];
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  std::error_code ec;
  const fs::path root = fs::absolute(argv[1], ec);
  const std::string busconv = fs::absolute(argv[2], ec).string();
  std::vector<LogFile> files;
  if (!readManifest(root, &files)) return 1;
  std::uint64_t totalBytes = 0;
  for (const auto& f : files) totalBytes += f.size;
  const double mib = static_cast<double>(totalBytes) / 1048576.0;
  const fs::path largeDbc = root / "large.dbc";
  const double dbcMib = static_cast<double>(fs::file_size(largeDbc, ec)) / 1048576.0;

  const fs::path tmp =
      fs::temp_directory_path(ec) / ("busconv-bench-out." + std::to_string(getpid()));
  const fs::path outDir = tmp / "out";
  fs::create_directories(tmp, ec);

  // The databases busconv is given must load, or the conversion would decode nothing.
  for (const char* name : kBusDbcFiles) {
    std::size_t messages = 0;
    if (!loadDbc(root / name, &messages)) return 1;
  }

  // One untimed pass so that every stage starts from the same (warm) page cache.
  std::uint64_t sum = 0;
  FileTimes fileTimes;
  if (!readAll(root, files, &sum, &fileTimes)) return 1;

  Best a, b, c, d;
  LayoutBest aByLayout, bByLayout;
  std::uint64_t frames = 0, payload = 0;
  std::size_t dbcMessages = 0;
  bool ok = true;
  auto runs = [&](char stage) { return only == 0 || only == stage ? reps : 0; };
  for (int r = 0; r < runs('a') && ok; ++r) {
    double w = wallSeconds(), p = cpuSeconds();
    ok = readAll(root, files, &sum, &fileTimes);
    a.add({wallSeconds() - w, cpuSeconds() - p});
    aByLayout.add(files, fileTimes);
  }
  for (int r = 0; r < runs('b') && ok; ++r) {
    frames = payload = 0;
    double w = wallSeconds(), p = cpuSeconds();
    ok = extractAll(root, files, &frames, &payload, &fileTimes);
    b.add({wallSeconds() - w, cpuSeconds() - p});
    bByLayout.add(files, fileTimes);
  }
  for (int r = 0; r < runs('c') && ok; ++r) {
    Times t;
    ok = convert(busconv, root, outDir, tmp / "stdout.txt", tmp / "stderr.txt", &t);
    if (ok) c.add(t);
  }
  std::uint64_t csvFiles = 0;
  const std::uint64_t csvBytes = ok && runs('c') ? folderBytes(outDir, &csvFiles) : 0;
  std::string summary;
  if (ok && runs('c')) {
    std::ifstream out(tmp / "stdout.txt");
    std::stringstream text;
    text << out.rdbuf();
    summary = text.str();
  }
  for (int r = 0; r < runs('d') && ok; ++r) {
    double w = wallSeconds(), p = cpuSeconds();
    ok = loadDbc(largeDbc, &dbcMessages);
    d.add({wallSeconds() - w, cpuSeconds() - p});
  }
  fs::remove_all(tmp, ec);
  if (!ok) return 1;
  if (only != 0) {
    const Best& s = only == 'a' ? a : only == 'b' ? b : only == 'c' ? c : d;
    std::printf("stage (%c) alone, best of %d: wall %.3f s, cpu %.3f s\n", only, reps, s.best.wall,
                s.best.cpu);
    return 0;
  }

  auto row = [&](const char* name, const Best& s, bool ratio) {
    std::printf("%-34s %9.3f %9.3f %9.1f", name, s.best.wall, s.best.cpu, mib / s.best.wall);
    if (ratio) std::printf(" %9.1f %9.1f", s.best.wall / a.best.wall, s.best.cpu / a.best.cpu);
    std::printf("\n");
  };
  std::printf("busconv benchmark: %zu MDF files, %.1f MiB, %" PRIu64
              " frames (%.1f MiB of payload); best of %d runs, warm page cache\n\n",
              files.size(), mib, frames, static_cast<double>(payload) / 1048576.0, reps);
  std::printf("%-34s %9s %9s %9s %9s %9s\n", "stage", "wall s", "cpu s", "MiB/s", "wall/(a)",
              "cpu/(a)");
  row("(a) read every byte (baseline)", a, false);
  row("(b) MDF frame extraction", b, true);
  row("(c) whole conversion (busconv)", c, true);
  std::printf("%-34s %9.3f %9.3f %9.1f   (%.1f MiB, %zu messages)\n", "(d) dbcLoad of large.dbc",
              d.best.wall, d.best.cpu, dbcMib / d.best.wall, dbcMib, dbcMessages);
  std::printf("\n(b) by file layout (wall clock, best pass):\n");
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> layoutSize;  // bytes, frames
  for (const auto& f : files) {
    layoutSize[f.layout].first += f.size;
    layoutSize[f.layout].second += f.frames;
  }
  for (const auto& [layout, size] : layoutSize) {
    const double lm = static_cast<double>(size.first) / 1048576.0;
    const double ta = aByLayout.best[layout], tb = bByLayout.best[layout];
    std::printf("  %-18s %7.1f MiB %9" PRIu64
                " frames  (a) %7.3f s  (b) %7.3f s  %7.1f MiB/s"
                "  %5.0f ns/frame  (b)/(a) %6.1f\n",
                layout.c_str(), lm, size.second, ta, tb, lm / tb,
                tb * 1e9 / static_cast<double>(std::max<std::uint64_t>(size.second, 1)), tb / ta);
  }
  std::printf("\nRatios: (b)/(a) = %.1f, (c)/(a) = %.1f (wall clock); DBC load %.3f s\n",
              b.best.wall / a.best.wall, c.best.wall / a.best.wall, d.best.wall);
  std::printf("Conversion output: %" PRIu64
              " files, %.1f MiB; busconv's summary of the last run:\n%s",
              csvFiles, static_cast<double>(csvBytes) / 1048576.0, summary.c_str());
  return 0;
}
