#pragma once
// Helpers for the configuration tests: a scratch folder that is also the working folder, an argv
// built from texts, and a collector of log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/support/scratch_dir.h"

namespace cfgtest {

// A fresh folder below the temporary directory (path ends in '/'), made the working folder while
// the object lives.
class ScratchCwd {
 public:
  ScratchCwd() {
    char old[PATH_MAX];
    if (getcwd(old, sizeof old) != nullptr) oldCwd_ = old;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~ScratchCwd() {
    if (!oldCwd_.empty() && chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }
  ScratchCwd(const ScratchCwd&) = delete;
  ScratchCwd& operator=(const ScratchCwd&) = delete;

  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + name, std::ios::binary) << text;
    return path_ + name;
  }
  std::string mkdir(const std::string& name) const {
    std::string cmd = "mkdir -p '" + path_ + name + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return path_ + name;
  }

 private:
  testsupport::ScratchDir scratch_{"bc-config-"};  // removed after the destructor's chdir back
  const std::string path_ = scratch_.path() + "/";
  std::string oldCwd_;
};

// argv with the program name in front.
struct Args {
  explicit Args(std::vector<std::string> args) : texts(std::move(args)) {
    texts.insert(texts.begin(), "busconv");
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
};

// Collects the message text of every log line; restores the logger afterwards.
class LogLines {
 public:
  LogLines() : savedLevel_(logOutputLevel), savedOutput_(logDefaultOutput) {
    logSetOutput(kLogMaskMessage, this, &LogLines::collect);
  }
  ~LogLines() {
    logSetOutputLevel(savedLevel_);
    logSetOutput(savedOutput_.mask, savedOutput_.arg, savedOutput_.callback);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  static long collect(LogMessage* line, void* arg) {
    static_cast<LogLines*>(arg)->lines_.emplace_back(line->msgBegin, line->pos);
    return 0;
  }
  int savedLevel_;
  LogOutput savedOutput_;
  std::vector<std::string> lines_;
};

}  // namespace cfgtest
