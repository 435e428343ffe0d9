/*
 * Construction saves the current output level and default output, then routes message-mask output
 * to collect with this object as its argument. Destruction puts both back, and copying is deleted
 * so the saved logger is restored only once.
 */
#pragma once
// Captures the log lines of a test as "<level letter> <text>" and restores the logger afterwards.

#include <string>
#include <vector>

#include "platform/log.h"

class LogCapture {
 public:
  explicit LogCapture(int level = 1) : savedLevel_(logOutputLevel), savedOutput_(logDefaultOutput) {
    logSetOutput(kLogMaskMessage, this, &LogCapture::collect);
    logSetOutputLevel(level);
  }
  ~LogCapture() {
    logSetOutputLevel(savedLevel_);
    logSetOutput(savedOutput_.mask, savedOutput_.arg, savedOutput_.callback);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static long collect(LogMessage* line, void* arg) {
    auto* self = static_cast<LogCapture*>(arg);
    const int level = line->level;
    // Levels 1 to 6 map to V, D, I, W, E, F, so level 5 gives "E"; any other level shows as '?'.
    const char letter = level >= 1 && level <= 6 ? "VDIWEF"[level - 1] : '?';
    self->lines_.push_back(std::string(1, letter) + " " + std::string(line->msgBegin, line->pos));
    return 0;
  }

  int savedLevel_;
  LogOutput savedOutput_;
  std::vector<std::string> lines_;
};
