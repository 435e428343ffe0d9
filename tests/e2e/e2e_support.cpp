/*
 * Runs the converter binary as a child process and offers file, folder-tree and text helpers for
 * checking what it wrote. runBusconv forks, points the child's standard output and error at fresh
 * temporary files, then execs the binary in the given folder. The parent waits for the child,
 * reads both files back into the result and deletes them. readTree maps every file below a root by
 * relative path; listTree and the line helpers build on it. writeLog turns seconds into the
 * options that writeMdfLogFile needs and creates the folders first.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e {

RunResult runBusconv(const std::string& cwd, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv) {
  RunResult result;
  // mkstemp rewrites the trailing XXXXXX in place, so the names must be writable arrays, not
  // literals.
  char outName[] = "/tmp/busconv_e2e_out_XXXXXX";
  char errName[] = "/tmp/busconv_e2e_err_XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");

  std::vector<std::string> argStore;
  argStore.push_back(BUSCONV_BIN);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argStore, which therefore must not change or go away before
  // execv.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The codes 250 (chdir failed) and 251 (execv failed) set these setup failures apart from the
    // binary's own results; _exit skips the parent's exit handlers.
    if (chdir(cwd.c_str()) != 0) _exit(250);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // putenv keeps the pointer itself, so the strings of extraEnv must live until execv.
    for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    execv(argv[0], argv.data());
    _exit(251);
  }
  int status = 0;
  // A wait cut short by a signal is retried until the child's status arrives.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(outFd);
  close(errFd);
  // A child ended by a signal leaves exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = readFile(outName);
  result.err = readFile(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads the same as an empty one.
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void makeDirs(const std::string& path) {
  fs::create_directories(path);
}

std::map<std::string, std::string> readTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // The error_code form stops the walk at the first error instead of throwing, so a missing root
  // gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The record of a device folder (.busconv-index) is the program's bookkeeping, not output.
    if (it->is_regular_file() && it->path().filename() != ".busconv-index") {
      tree[fs::relative(it->path(), root).string()] = readFile(it->path().string());
    }
  }
  return tree;
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : readTree(root)) names.push_back(name);
  return names;
}

std::string firstLines(const std::string& text, int count) {
  std::size_t pos = 0;
  // For "a\nb\nc" and count 2, pos becomes 2, then 4, giving "a\nb\n"; with fewer lines than
  // count, pos reaches npos and the whole text is returned.
  for (int i = 0; i < count && pos != std::string::npos; ++i) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  return pos == std::string::npos ? text : text.substr(0, pos);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line end adds no empty line, but "a\n\nb" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string summaryValue(const std::string& out, const std::string& block,
                         const std::string& label) {
  const std::size_t at = out.find(block + "\n");
  if (at == std::string::npos) return "";
  const std::vector<std::string> lines = splitLines(out.substr(at + block.size() + 1));
  const std::string prefix = "- " + label + ": ";
  for (const std::string& line : lines) {
    // Only the run of "- " lines right after the title is searched, so a label in a later block is
    // not found.
    if (line.rfind("- ", 0) != 0) break;
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

MdfLogFrame canFrame(double time, std::uint8_t channel, std::uint32_t id, bool extended,
                     const std::string& data) {
  return mdfCanFrame(time, channel, id, extended, data);
}

MdfLogFrame linFrame(double time, std::uint8_t channel, std::uint32_t id, const std::string& data) {
  return mdfLinFrame(time, channel, id, data);
}

void writeLog(const std::string& path, const std::string& serial, std::uint32_t session,
              std::uint32_t split, std::uint64_t startSeconds,
              const std::vector<MdfLogFrame>& frames) {
  MdfLogOptions opt;
  opt.serialNumber = serial;
  opt.session = session;
  opt.split = split;
  // The log's start is given in nanoseconds.
  opt.startTimeNs = startSeconds * 1000000000ull;
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  if (!writeMdfLogFile(path, opt, frames)) throw std::runtime_error("cannot write " + path);
}

}  // namespace e2e
