// The timed comparison over a set written by bench_generate. In one run, each stage best of N:
//   (a) baseline: every byte of the log files read into memory through the file stream
//   (b) frame extraction alone: the MDF bus-log reader over each file (opened as busconv opens
//       it: the whole file in a read buffer), every frame handed out
//   (c) the whole conversion: the busconv binary on the set, into an empty temporary folder; once
//       as by default (the whole file in a read buffer) and once with -b 0 (no read buffer)
//   (d) dbcLoad of the large DBC file
//   (e) the whole conversion with -d (delete what was converted) on a fresh copy of the logs,
//       whose ratio to (c) is the price of putting every input's rows on disk before deleting it
//   (f) frame extraction of a written file whose payloads are stored in frame order, and of the
//       same frames with the payloads shuffled, for signal-data streams and value groups, plain,
//       in lists and compressed (skipped with --only, but --only=f runs it alone)
// and prints wall-clock and processor times, peak memory, throughput and the ratios (b)/(a) and
// (c)/(a). Stages (a) to (c) run again on the realistic-database set below <folder>/realistic
// when bench_generate wrote one. Every stage runs in a process of its own, so that its peak
// resident size (which includes the few MiB of a started process) can be told apart. The frame
// counts of (b) are checked against the set's manifest and the exit code of (c) must be 0, so a
// fast but wrong stage does not pass unnoticed.
//
// Usage: bench_run <folder> <busconv binary> [--reps=N] [--only=a|b|c|d|f] [--order-frames=N,...]
// --only runs one stage alone (for a profiler) and prints its best times. --order-frames gives the
// frame counts of the files of (f) (default 200000).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoding/dbc_loader.h"
#include "decoding/message_db.h"
#include "input/mdf_bus_log_reader.h"
#include "platform/buffered_stream.h"
#include "platform/stream.h"
#include "tests/support/mdf_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The databases of each set, each named for its bus and channel.
const std::vector<std::string> kBusDbcFiles = {"can1-vehicle.dbc", "can2-j1939.dbc",
                                               "can3-chassis.dbc", "lin1-body.dbc"};
const std::vector<std::string> kRealisticDbcFiles = {"can1-powertrain.dbc", "can2-j1939.dbc"};

struct Times {
  double wall = 0.0;  // seconds
  double cpu = 0.0;   // seconds of processor time (user + system)
};

struct Best {
  Times best{1e300, 1e300};
  double peakMib = 0.0;  // largest peak resident size of a run
  void add(const Times& t) {
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
  void addPeak(const struct rusage& usage) {
    peakMib = std::max(peakMib, static_cast<double>(usage.ru_maxrss) / 1024.0);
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
// readBuffer: bytes of the read buffer as busconv's -b takes them (-1: the whole file; 0: none,
// the file read directly).
bool extractAll(const fs::path& root, const std::vector<LogFile>& files, std::uint64_t* frames,
                std::uint64_t* payloadBytes, FileTimes* times, std::int64_t readBuffer = -1) {
  times->clear();
  for (const LogFile& f : files) {
    const double start = wallSeconds();
    Stream* file = fileStreamCreate((root / f.relative).c_str(), FileStreamMode::Read);
    if (file == nullptr) return fail("cannot open", f.relative);
    const std::uint64_t bufferBytes =
        readBuffer < 0 ? f.size : static_cast<std::uint64_t>(readBuffer);
    Stream* input = bufferBytes > 0 ? bufferedStreamCreate(file, 1, bufferBytes) : file;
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
bool convert(const std::string& busconv, const fs::path& root,
             const std::vector<std::string>& dbcFiles, const fs::path& outDir,
             const fs::path& stdoutPath, const fs::path& stderrPath, Times* times,
             struct rusage* usage, const std::vector<std::string>& extraArgs = {}) {
  std::error_code ec;
  fs::remove_all(outDir, ec);
  fs::create_directories(outDir, ec);
  if (ec) return fail("cannot make the output folder", outDir.string());

  std::vector<std::string> args = {busconv};
  for (const std::string& file : dbcFiles) {
    args.push_back("--dbc-" + file.substr(0, file.find('-')) + "=" + file);
  }
  args.push_back("--output-directory=" + outDir.string());
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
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
  const bool waited = spawned == 0 && wait4(pid, &status, 0, usage) == pid;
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
  times->cpu = static_cast<double>(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) +
               static_cast<double>(usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e6;
  return true;
}

// (d) The large DBC file into a database.
bool loadDbc(const fs::path& path, std::size_t* messages) {
  Stream* s = fileStreamCreate(path.c_str(), FileStreamMode::Read);
  if (s == nullptr) return fail("cannot open", path.string());
  MessageDb* db = dbcLoad(s);
  streamClose(s);
  if (db == nullptr) return fail("dbcLoad failed on", path.string());
  *messages = db->messages.size();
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

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAllFrom(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What a stage run in a child process answers through a pipe; fileCount per-file times follow.
struct ChildReport {
  std::uint8_t ok = 0;
  Times times;
  std::uint64_t count = 0;  // frames, or messages of a DBC
  std::uint64_t payload = 0;
  std::uint64_t sum = 0;
  std::uint64_t fileCount = 0;
};

// Runs work(report, fileTimes) in a child process of its own and answers its report, its
// per-file times and the child's resource usage (peak resident size).
template <typename Work>
bool inChild(Work work, ChildReport* report, FileTimes* fileTimes, struct rusage* usage) {
  int fds[2];
  if (pipe(fds) != 0) return fail("cannot make a pipe", std::strerror(errno));
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return fail("cannot fork", std::strerror(errno));
  }
  if (pid == 0) {
    close(fds[0]);
    ChildReport r;
    FileTimes times;
    const double w = wallSeconds(), p = cpuSeconds();
    r.ok = work(&r, &times) ? 1 : 0;
    r.times = {wallSeconds() - w, cpuSeconds() - p};
    r.fileCount = times.size();
    const bool sent = writeAll(fds[1], &r, sizeof r) &&
                      writeAll(fds[1], times.data(), times.size() * sizeof(double));
    std::fflush(nullptr);
    _exit(sent && r.ok ? 0 : 1);
  }
  close(fds[1]);
  bool got = readAllFrom(fds[0], report, sizeof *report);
  if (got) {
    fileTimes->assign(report->fileCount, 0.0);
    got = readAllFrom(fds[0], fileTimes->data(), fileTimes->size() * sizeof(double));
  }
  close(fds[0]);
  int status = 0;
  *usage = {};
  const bool waited = wait4(pid, &status, 0, usage) == pid;
  return got && report->ok != 0 && waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// (f) Frame extraction of one file whose variable-length payloads are stored in frame order, and
// of the same frames with the payloads shuffled (records refer to them in any order), for each
// value layout and frame count, and for each way busconv reads a file (-b): the whole file in the
// read buffer, a small read buffer, and no read buffer (the file read directly).
constexpr std::int64_t kOrderModes[] = {-1, 65536, 0};
constexpr std::size_t kOrderModeCount = sizeof kOrderModes / sizeof kOrderModes[0];

struct OrderResult {
  std::string layout;
  std::size_t frames = 0;
  std::uint64_t bytes = 0;  // of the shuffled file
  Best inOrder[kOrderModeCount], shuffled[kOrderModeCount];
};

struct OrderLayout {
  const char* name;
  bool sorted;  // signal-data stream; else a value group
  bool compress;
  std::size_t blockSize;
};

constexpr OrderLayout kOrderLayouts[] = {
    {"signal data", true, false, 0},      {"signal data, DZ", true, true, 4u << 20},
    {"value group, DT", false, false, 0}, {"value group, DL", false, false, 1u << 20},
    {"value group, DZ", false, true, 0},  {"value group, DZ list", false, true, 4u << 20},
};

bool writeOrderFiles(const fs::path& tmp, const std::vector<std::size_t>& sizes,
                     std::vector<OrderResult>* results, std::vector<LogFile>* files) {
  const auto shuffle = [](std::size_t n) {
    std::vector<std::size_t> order(n);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    for (std::size_t i = n; i > 1; --i) {
      state = state * 1103515245u + 12345u;
      std::swap(order[i - 1], order[((state >> 8) | (std::size_t{state} << 24)) % i]);
    }
    return order;
  };
  for (std::size_t count : sizes) {
    std::vector<MdfLogFrame> frames;
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::string payload(1 + (seed >> 16) % 8, static_cast<char>(i));
      frames.push_back(mdfCanFrame(static_cast<double>(i) * 0.0005, 1, 0x100 + (seed >> 8) % 16,
                                   false, payload));
    }
    for (const OrderLayout& layout : kOrderLayouts) {
      MdfLogOptions o;
      o.payload = MdfPayloadStorage::Vlsd;
      o.sorted = layout.sorted;
      o.compress = layout.compress;
      o.blockSize = layout.blockSize;
      OrderResult result;
      result.layout = layout.name;
      result.frames = count;
      for (bool shuffled : {false, true}) {
        o.valueOrder =
            shuffled ? std::function<std::vector<std::size_t>(std::size_t)>(shuffle) : nullptr;
        LogFile f;
        f.relative = "order" + std::to_string(results->size()) + (shuffled ? "s" : "i") + ".mf4";
        f.frames = frames.size();
        if (!writeMdfLogFile((tmp / f.relative).string(), o, frames))
          return fail("cannot write", f.relative);
        f.size = fs::file_size(tmp / f.relative);
        result.bytes = f.size;
        files->push_back(f);
      }
      results->push_back(result);
    }
  }
  return true;
}

bool runOrder(const fs::path& tmp, int reps, const std::vector<std::size_t>& sizes,
              std::vector<OrderResult>* results) {
  std::vector<LogFile> files;
  if (!writeOrderFiles(tmp, sizes, results, &files)) return false;
  // The in-order and the shuffled file of a layout in turn in each repetition, so that a change
  // of the machine's load hits both alike.
  for (std::size_t k = 0; k + 1 < files.size(); k += 2) {
    OrderResult& result = (*results)[k / 2];
    for (std::size_t mode = 0; mode < kOrderModeCount; ++mode) {
      for (int r = 0; r < reps; ++r) {
        for (std::size_t s = 0; s < 2; ++s) {
          ChildReport report;
          FileTimes unused;
          struct rusage usage {};
          const auto work = [&](ChildReport* out, FileTimes* times) {
            return extractAll(tmp, {files[k + s]}, &out->count, &out->payload, times,
                              kOrderModes[mode]);
          };
          if (!inChild(work, &report, &unused, &usage)) return false;
          Best& best = s == 0 ? result.inOrder[mode] : result.shuffled[mode];
          best.add(report.times);
          best.addPeak(usage);
        }
      }
    }
    std::error_code ec;
    fs::remove(tmp / files[k].relative, ec);
    fs::remove(tmp / files[k + 1].relative, ec);
  }
  return true;
}

void printOrder(const std::vector<OrderResult>& order) {
  std::printf(
      "\n(f) frame extraction, payloads in frame order and shuffled, per read buffer (-b; wall "
      "clock, peak memory of the shuffled file, ratio shuffled / in order):\n");
  for (const OrderResult& r : order) {
    std::printf("  %8zu frames %6.1f MiB %-20s", r.frames, static_cast<double>(r.bytes) / 1048576.0,
                r.layout.c_str());
    for (std::size_t mode = 0; mode < kOrderModeCount; ++mode)
      std::printf("  -b %-5" PRId64 " %6.3f/%6.3f s %5.1f MiB x%4.2f", kOrderModes[mode],
                  r.inOrder[mode].best.wall, r.shuffled[mode].best.wall, r.shuffled[mode].peakMib,
                  r.shuffled[mode].best.wall / r.inOrder[mode].best.wall);
    std::printf("\n");
  }
}

// Stages (a) to (c) of one set of logs, best of the runs.
struct SetResult {
  std::string title;
  std::vector<LogFile> files;
  double mib = 0.0;
  Best a, b, c, e;
  Best c0;  // (c) with -b 0: the file read directly, without the whole-file buffer
  LayoutBest aByLayout, bByLayout;
  std::uint64_t frames = 0, payload = 0;
  std::uint64_t csvFiles = 0, csvBytes = 0;
  std::string summary;  // busconv's standard output of the last run
};

bool runSet(const fs::path& root, const std::vector<std::string>& dbcFiles,
            const std::string& busconv, const fs::path& tmp, int reps, char only, SetResult* set) {
  for (const std::string& name : dbcFiles) {
    // The databases busconv is given must load, or the conversion would decode nothing.
    std::size_t messages = 0;
    if (!loadDbc(root / name, &messages)) return false;
  }
  if (!readManifest(root, &set->files)) return false;
  std::uint64_t totalBytes = 0;
  for (const auto& f : set->files) totalBytes += f.size;
  set->mib = static_cast<double>(totalBytes) / 1048576.0;
  const std::vector<LogFile>& files = set->files;

  // One untimed pass so that every stage starts from the same (warm) page cache.
  std::uint64_t sum = 0;
  FileTimes fileTimes;
  if (!readAll(root, files, &sum, &fileTimes)) return false;

  auto runs = [&](char stage) { return only == 0 || only == stage ? reps : 0; };
  ChildReport report;
  struct rusage usage {};
  for (int r = 0; r < runs('a'); ++r) {
    const auto work = [&](ChildReport* out, FileTimes* times) {
      return readAll(root, files, &out->sum, times);
    };
    if (!inChild(work, &report, &fileTimes, &usage)) return false;
    set->a.add(report.times);
    set->a.addPeak(usage);
    set->aByLayout.add(files, fileTimes);
  }
  for (int r = 0; r < runs('b'); ++r) {
    const auto work = [&](ChildReport* out, FileTimes* times) {
      return extractAll(root, files, &out->count, &out->payload, times);
    };
    if (!inChild(work, &report, &fileTimes, &usage)) return false;
    set->frames = report.count;
    set->payload = report.payload;
    set->b.add(report.times);
    set->b.addPeak(usage);
    set->bByLayout.add(files, fileTimes);
  }
  const fs::path outDir = tmp / "out";
  for (int r = 0; r < runs('c'); ++r) {
    Times t;
    if (!convert(busconv, root, dbcFiles, outDir, tmp / "stdout.txt", tmp / "stderr.txt", &t,
                 &usage)) {
      return false;
    }
    set->c.add(t);
    set->c.addPeak(usage);
    if (!convert(busconv, root, dbcFiles, outDir, tmp / "stdout.txt", tmp / "stderr.txt", &t,
                 &usage, {"-b", "0"})) {
      return false;
    }
    set->c0.add(t);
    set->c0.addPeak(usage);
  }
  // (e): the logs are copied (untimed) to a folder of their own for each run, since -d deletes
  // them; the databases are linked beside them.
  const fs::path copyRoot = tmp / "copy";
  for (int r = 0; r < (only == 0 ? reps : 0) && root.filename() != "realistic"; ++r) {
    std::error_code ec;
    fs::remove_all(copyRoot, ec);
    fs::create_directories(copyRoot, ec);
    fs::copy(root / "logs", copyRoot / "logs", fs::copy_options::recursive, ec);
    for (const std::string& name : dbcFiles) fs::create_symlink(root / name, copyRoot / name, ec);
    if (ec) return fail("cannot copy the logs", copyRoot.string());
    Times t;
    if (!convert(busconv, copyRoot, dbcFiles, outDir, tmp / "stdout.txt", tmp / "stderr.txt", &t,
                 &usage, {"-d"})) {
      return false;
    }
    set->e.add(t);
    set->e.addPeak(usage);
    fs::remove_all(copyRoot, ec);
  }
  if (runs('c')) {
    set->csvBytes = folderBytes(outDir, &set->csvFiles);
    std::ifstream out(tmp / "stdout.txt");
    std::stringstream text;
    text << out.rdbuf();
    set->summary = text.str();
  }
  return true;
}

void printSet(const SetResult& set, int reps) {
  const Best& a = set.a;
  auto row = [&](const char* name, const Best& s, bool ratio) {
    std::printf("%-34s %9.3f %9.3f %9.1f %9.1f", name, s.best.wall, s.best.cpu, s.peakMib,
                set.mib / s.best.wall);
    if (ratio) std::printf(" %9.1f %9.1f", s.best.wall / a.best.wall, s.best.cpu / a.best.cpu);
    std::printf("\n");
  };
  std::printf("%s: %zu MDF files, %.1f MiB, %" PRIu64
              " frames (%.1f MiB of payload); best of %d runs, warm page cache\n\n",
              set.title.c_str(), set.files.size(), set.mib, set.frames,
              static_cast<double>(set.payload) / 1048576.0, reps);
  std::printf("%-34s %9s %9s %9s %9s %9s %9s\n", "stage", "wall s", "cpu s", "peak MiB", "MiB/s",
              "wall/(a)", "cpu/(a)");
  row("(a) read every byte (baseline)", a, false);
  row("(b) MDF frame extraction", set.b, true);
  row("(c) whole conversion (busconv)", set.c, true);
  row("(c) the same with -b 0", set.c0, true);
  std::printf("\n(b) by file layout (wall clock, best pass):\n");
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> layoutSize;  // bytes, frames
  for (const auto& f : set.files) {
    layoutSize[f.layout].first += f.size;
    layoutSize[f.layout].second += f.frames;
  }
  for (const auto& [layout, size] : layoutSize) {
    const double lm = static_cast<double>(size.first) / 1048576.0;
    const auto ta = set.aByLayout.best.find(layout);
    const auto tb = set.bByLayout.best.find(layout);
    if (ta == set.aByLayout.best.end() || tb == set.bByLayout.best.end()) continue;
    std::printf("  %-18s %7.1f MiB %9" PRIu64
                " frames  (a) %7.3f s  (b) %7.3f s  %7.1f MiB/s"
                "  %5.0f ns/frame  (b)/(a) %6.1f\n",
                layout.c_str(), lm, size.second, ta->second, tb->second, lm / tb->second,
                tb->second * 1e9 / static_cast<double>(std::max<std::uint64_t>(size.second, 1)),
                tb->second / ta->second);
  }
  if (set.e.best.wall < 1e299) {
    row("(e) whole conversion with -d", set.e, true);
    std::printf("(e)/(c) = %.2f (wall clock): the cost of -d\n", set.e.best.wall / set.c.best.wall);
  }
  std::printf(
      "\nRatios: (b)/(a) = %.1f, (c)/(a) = %.1f, (c) default/(c) -b 0 = %.2f (wall clock)\n",
      set.b.best.wall / a.best.wall, set.c.best.wall / a.best.wall,
      set.c.best.wall / set.c0.best.wall);
  std::printf("Conversion output: %" PRIu64
              " files, %.1f MiB; busconv's summary of the last run:\n%s",
              set.csvFiles, static_cast<double>(set.csvBytes) / 1048576.0, set.summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <folder> <busconv binary> [--reps=N] [--only=a|b|c|d|f] "
                 "[--order-frames=N,...]\n",
                 argv[0]);
    return 2;
  }
  int reps = 3;
  char only = 0;  // 0: every stage
  std::vector<std::size_t> orderFrames;
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reps=", 7) == 0 && std::atoi(argv[i] + 7) > 0) {
      reps = std::atoi(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--only=", 7) == 0 && std::strlen(argv[i]) == 8 &&
               std::strchr("abcdf", argv[i][7]) != nullptr) {
      only = argv[i][7];
    } else if (std::strncmp(argv[i], "--order-frames=", 15) == 0) {
      for (const char* p = argv[i] + 15; *p != '\0';) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p || n == 0) break;
        orderFrames.push_back(static_cast<std::size_t>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  std::error_code ec;
  const fs::path root = fs::absolute(argv[1], ec);
  const std::string busconv = fs::absolute(argv[2], ec).string();
  const fs::path largeDbc = root / "large.dbc";
  const double dbcMib = static_cast<double>(fs::file_size(largeDbc, ec)) / 1048576.0;
  const fs::path tmp =
      fs::temp_directory_path(ec) / ("busconv-bench-out." + std::to_string(getpid()));
  fs::create_directories(tmp, ec);

  SetResult bench, realistic;
  bench.title = "busconv benchmark";
  realistic.title = "Realistic-database set (long names, Motorola, multiplexing, J1939)";
  const fs::path realisticRoot = root / "realistic";
  const bool haveRealistic = fs::exists(realisticRoot / "manifest.txt", ec);
  if (orderFrames.empty()) orderFrames.push_back(200000);
  bool ok = only == 'f' || runSet(root, kBusDbcFiles, busconv, tmp, reps, only, &bench);
  if (ok && haveRealistic && only != 'f')
    ok = runSet(realisticRoot, kRealisticDbcFiles, busconv, tmp, reps, only, &realistic);

  std::vector<OrderResult> order;
  if (ok && (only == 0 || only == 'f')) ok = runOrder(tmp, reps, orderFrames, &order);

  Best d;
  std::size_t dbcMessages = 0;
  for (int r = 0; ok && r < (only == 0 || only == 'd' ? reps : 0); ++r) {
    ChildReport report;
    FileTimes unused;
    struct rusage usage {};
    const auto work = [&](ChildReport* out, FileTimes*) {
      std::size_t messages = 0;
      const bool loaded = loadDbc(largeDbc, &messages);
      out->count = messages;
      return loaded;
    };
    ok = inChild(work, &report, &unused, &usage);
    dbcMessages = report.count;
    d.add(report.times);
    d.addPeak(usage);
  }
  fs::remove_all(tmp, ec);
  if (!ok) return 1;
  if (only == 'f') {
    printOrder(order);
    return 0;
  }
  if (only != 0) {
    const auto print = [&](const char* title, const Best& s) {
      std::printf("%sstage (%c) alone, best of %d: wall %.3f s, cpu %.3f s, peak %.1f MiB\n", title,
                  only, reps, s.best.wall, s.best.cpu, s.peakMib);
    };
    if (only == 'd') {
      print("", d);
    } else {
      const auto pick = [&](const SetResult& set) -> const Best& {
        return only == 'a' ? set.a : only == 'b' ? set.b : set.c;
      };
      print("benchmark set: ", pick(bench));
      if (haveRealistic) print("realistic set: ", pick(realistic));
    }
    return 0;
  }

  printSet(bench, reps);
  if (haveRealistic) {
    std::printf("\n");
    printSet(realistic, reps);
  }
  printOrder(order);
  std::printf("\n%-34s %9.3f %9.3f %9.1f %9.1f   (%.1f MiB, %zu messages)\n",
              "(d) dbcLoad of large.dbc", d.best.wall, d.best.cpu, d.peakMib, dbcMib / d.best.wall,
              dbcMib, dbcMessages);
  return 0;
}
