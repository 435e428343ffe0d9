// Logging: one line per message on standard error, written with a single write(2).
//
// Line layout: "MM-DD hh:mm:ss.mmm PPPPP TTTTT L " (33 characters: local time, process id,
// thread id, level letter), then the optional tag part, the optional source location
// "function@file:line ", then the message text. A line holds at most 510 characters.
//
// Call sites test the output level before formatting anything; use BC_LOG / BC_LOG_AT.
//
// The program writes through logWrite (BC_LOG) and logWriteAt (the MDF library's bridge) and sets
// the output level. The variants with a spec or a memory dump, logSetTagPrefix, logSetMemWidth and
// logSetOutput (which the tests use to capture lines) have no caller in the program and are kept
// as library API.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Level of a message; its letter comes from "VDIWEF". The functions below take the level as an
// int, so a level computed elsewhere (the MDF library's bridge) passes through unchanged.
enum LogLevel : int {
  kLogVerbose = 1,
  kLogDebug = 2,
  kLogInfo = 3,
  kLogWarning = 4,
  kLogError = 5,
  kLogFatal = 6,
  kLogOff = 255,  // as the output level: shows nothing (the setting at start-up)
};

// A message of level N is produced only when logOutputLevel <= N. kLogOff shows nothing.
extern int logOutputLevel;

// Bytes per memory-dump line; must be at least 1 (a smaller value skips the dump).
struct LogFormat {
  int memWidth;
};

// One message line handed to an output callback; the line is [buf, pos).
struct LogMessage {
  int level;
  const char* tag;
  char* buf;       // start of the 512-byte line buffer
  char* end;       // buf + 510: the limit of the text
  char* pos;       // current end of the text
  char* tagBegin;  // tag part, set when mask bit 2 is on
  char* tagEnd;    // before the tag part's trailing blank
  char* msgBegin;  // message text, set when mask bit 8 is on
};

using LogOutputFn = long (*)(LogMessage* line, void* arg);

// Mask bits: which parts of a line are built.
enum LogMaskBits : uint32_t {
  kLogMaskContext = 1,   // time, process id, thread id, level letter
  kLogMaskTag = 2,       // tag prefix and tag
  kLogMaskLocation = 4,  // source location (when one was given)
  kLogMaskMessage = 8,   // message text and memory dump
  kLogMaskAll = 0xFFFF,  // every part (the default output's mask)
};

struct LogOutput {
  uint32_t mask;
  void* arg;
  LogOutputFn callback;
};

struct LogSpec {
  LogFormat* format;
  LogOutput* output;
};

struct LogSourceLocation {
  const char* function;
  const char* file;
  uint32_t line;
};

struct LogMemBlock {
  const void* data;
  uint32_t size;
};

// Per-second cache of the broken-down local time. Control word: bits 0-29 count readers
// copying the cache, bit 30 (0x40000000) marks it stale, bit 31 (0x80000000) marks a
// refresher writing it.
struct LogTimeCache {
  std::atomic<uint32_t> control;
  struct timeval tv;
  struct tm tm;
};

inline constexpr uint32_t kLogTimeCacheStale = 0x40000000u;
inline constexpr uint32_t kLogTimeCacheFluid = 0x80000000u;

extern LogFormat logDefaultFormat;  // {32}
extern LogOutput logDefaultOutput;  // {kLogMaskAll, nullptr, logOutputStderr}
extern LogSpec logDefaultSpec;      // {&logDefaultFormat, &logDefaultOutput}
extern const char* logTagPrefix;    // put before every tag; kept by pointer
extern LogTimeCache logTimeCache;   // control word starts stale

// Default callback: stores '\n' at pos and writes [buf, pos + 1) to descriptor 2 in one call.
long logOutputStderr(LogMessage* line, void* arg);

// Builds one line (and one more per memory-dump chunk) and hands it to the output callback.
// Answers the result of the last callback. spec null: logDefaultSpec.
long logWriteCore(const LogSpec* spec, const LogSourceLocation* location, const LogMemBlock* mem,
                  int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));

long logWrite(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
long logWriteAt(const char* function, const char* file, uint32_t line, int level, const char* tag,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
long logWriteSpec(const LogSpec* spec, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
long logWriteAtSpec(const char* function, const char* file, uint32_t line, const LogSpec* spec,
                    int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
long logWriteMem(int level, const char* tag, const void* data, uint32_t size, const char* format,
                 ...) __attribute__((format(printf, 5, 6)));
long logWriteMemAt(const char* function, const char* file, uint32_t line, int level,
                   const char* tag, const void* data, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
long logWriteMemSpec(const LogSpec* spec, int level, const char* tag, const void* data,
                     uint32_t size, const char* format, ...) __attribute__((format(printf, 6, 7)));
long logWriteMemAtSpec(const char* function, const char* file, uint32_t line, const LogSpec* spec,
                       int level, const char* tag, const void* data, uint32_t size,
                       const char* format, ...) __attribute__((format(printf, 9, 10)));

// A value that comes from an input file (a name, a property, a DBC text, a block id), made safe
// for a log line: every byte below 0x20, 0x7F and '\\' itself is written as \xNN (two lower-case
// hex digits), so that no control byte reaches the terminal and every escape in a line is one
// made here. Well-formed UTF-8 stays as it is, except the C1 control characters U+0080 to U+009F,
// whose two bytes are escaped; bytes that do not form UTF-8 are escaped one by one. Apply it to
// the values, never to a format text.
std::string logEscape(std::string_view text);

void logSetOutputLevel(int level);
void logSetTagPrefix(const char* prefix);
void logSetMemWidth(int bytes);
void logSetOutput(uint32_t mask, void* arg, LogOutputFn callback);

// Call-site macros: the arguments of a suppressed message are not evaluated.
#define BC_LOG(level, ...)                                                  \
  do {                                                                      \
    if ((level) >= logOutputLevel) logWrite((level), nullptr, __VA_ARGS__); \
  } while (0)

#define BC_LOG_AT(function, file, line, level, ...)                          \
  do {                                                                       \
    if ((level) >= logOutputLevel)                                           \
      logWriteAt((function), (file), (line), (level), nullptr, __VA_ARGS__); \
  } while (0)
