#pragma once
// Helpers for whole-program tests: a scratch folder, running the busconv binary in it, and
// reading back the CSV tree it writes.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/mdf_writer.h"
#include "tests/support/scratch_dir.h"

namespace e2e {

using testsupport::ScratchDir;

struct RunResult {
  int exitCode = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs the binary with the arguments in the working folder cwd. extraEnv entries ("NAME=value")
// are added to the environment of the child.
RunResult runBusconv(const std::string& cwd, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {});

// Whole file as bytes ("" when it cannot be read) and writing one (with its folders).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
void makeDirs(const std::string& path);

// Every regular file below root, by path relative to root, with its contents; the record of each
// device folder (".busconv-index") is left out.
std::map<std::string, std::string> readTree(const std::string& root);
// The relative paths of readTree, in order.
std::vector<std::string> listTree(const std::string& root);

// The first lines of a text (all when it has fewer).
std::string firstLines(const std::string& text, int count);
// The lines of a text (without their line ends).
std::vector<std::string> splitLines(const std::string& text);

// The value of a summary line "- <label>: <value>" that follows the block title, or "" when
// absent. For example summaryValue(out, "Writer summary", "Files").
std::string summaryValue(const std::string& out, const std::string& block,
                         const std::string& label);

// Bytes from a list of values 0..255.
std::string bytes(std::initializer_list<int> values);
// A CAN data frame or a LIN frame at `time` seconds after the file's start.
MdfLogFrame canFrame(double time, std::uint8_t channel, std::uint32_t id, bool extended,
                     const std::string& data);
MdfLogFrame linFrame(double time, std::uint8_t channel, std::uint32_t id, const std::string& data);
// Writes a bus-log file (folders included) for a device, session and split that starts at
// `startSeconds` (seconds since 1970, UTC).
void writeLog(const std::string& path, const std::string& serial, std::uint32_t session,
              std::uint32_t split, std::uint64_t startSeconds,
              const std::vector<MdfLogFrame>& frames);

}  // namespace e2e
