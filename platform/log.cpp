/*
 * Builds each log line in a 512-byte stack buffer and hands it to an output callback. logWriteCore
 * fills the line in a fixed order (context, then tag, then source location, then the
 * printf-formatted message), following the mask of the chosen output. A memory dump reuses the
 * same buffer: it rewrites the message part once per chunk and calls the callback again each time.
 * Every logWrite* variant only packs its location and memory block into locals and forwards to
 * logWriteCore. The globals hold the defaults that the setters change. The time cache is shared by
 * all threads through its atomic control word.
 */
#include "platform/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Only the BC_LOG macros compare against this; the logWrite* functions themselves never filter by
// level.
int logOutputLevel = kLogOff;
const char* logTagPrefix = nullptr;
LogFormat logDefaultFormat = {32};
LogOutput logDefaultOutput = {kLogMaskAll, nullptr, logOutputStderr};
LogSpec logDefaultSpec = {&logDefaultFormat, &logDefaultOutput};
// The control word starts stale, so the first line computes the local time and fills the cache.
LogTimeCache logTimeCache = {{kLogTimeCacheStale}, {0, 0}, {}};

namespace {

constexpr int kLineBufferSize = 512;
// The two spare bytes matter: pos never passes buf + 510, so the '\n' that logOutputStderr stores
// at pos and the NUL that vsnprintf writes at end both stay inside the 512 bytes.
constexpr int kLineLimit = 510;

// Copies text into the line, stopping at end.
void put(LogMessage* m, const char* text, size_t n) {
  size_t room = static_cast<size_t>(m->end - m->pos);
  if (n > room) n = room;
  std::memcpy(m->pos, text, n);
  m->pos += n;
}

void putText(LogMessage* m, const char* text) {
  if (text) put(m, text, std::strlen(text));
}

void putChar(LogMessage* m, char c) {
  if (m->pos < m->end) *m->pos++ = c;
}

// Writes value right-aligned in width columns (padded with fill), right to left ending before
// *cursor; a value wider than the field widens it.
void putNumberBackwards(char** cursor, long long value, int width, char fill) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the lowest long long value from overflowing. Example: 7
  // with width 3 and fill '0' gives "007"; 12345 with width 3 gives all five digits.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  int written = 0;
  do {
    *--*cursor = static_cast<char>('0' + v % 10);
    v /= 10;
    ++written;
  } while (v != 0);
  if (negative) {
    *--*cursor = '-';
    ++written;
  }
  for (; written < width; ++written) *--*cursor = fill;
}

// The broken-down local time of tv's seconds, through the per-second cache.
void localTimeCached(const struct timeval& tv, struct tm* out) {
  // Protocol: a reader may copy only after incrementing the count while neither flag bit is set. A
  // miss sets the stale bit, which keeps new readers out. A refresher writes only after claiming
  // the word when it equals exactly "stale, no readers".
  std::atomic<uint32_t>& word = logTimeCache.control;
  uint32_t seen = word.load(std::memory_order_seq_cst);
  if (seen < kLogTimeCacheStale) {
    // The word can become stale between the load and this add, so the value before the add is
    // checked again; in either case the add is undone below.
    uint32_t before = word.fetch_add(1, std::memory_order_seq_cst);
    if (before < kLogTimeCacheStale) {
      if (logTimeCache.tv.tv_sec == tv.tv_sec) {
        *out = logTimeCache.tm;
        word.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      // The cache belongs to another second; marking it stale lets a refresher in once the current
      // readers leave.
      word.fetch_or(kLogTimeCacheStale, std::memory_order_seq_cst);
    }
    word.fetch_sub(1, std::memory_order_seq_cst);
  }
  time_t seconds = tv.tv_sec;
  // When localtime_r fails, every field is zero and the line shows zeros.
  if (!localtime_r(&seconds, out)) std::memset(out, 0, sizeof *out);
  uint32_t expected = kLogTimeCacheStale;
  // This fails while any reader is still counted or another refresher holds the fluid bit. The
  // cache is then left stale for a later call, and out is correct anyway.
  if (word.compare_exchange_strong(expected, kLogTimeCacheStale | kLogTimeCacheFluid,
                                   std::memory_order_seq_cst)) {
    logTimeCache.tv = tv;
    logTimeCache.tm = *out;
    word.fetch_and(~(kLogTimeCacheStale | kLogTimeCacheFluid), std::memory_order_seq_cst);
  }
}

void putContext(LogMessage* m, int level) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localTimeCached(tv, &tm);

  char scratch[96];
  // The line is built from its end backwards, so each field is placed before the previous one and
  // the finished text runs from cursor to the end of scratch.
  char* cursor = scratch + sizeof scratch;
  static const char kLetters[] = "VDIWEF";
  *--cursor = ' ';
  *--cursor = (level >= 1 && level <= 6) ? kLetters[level - 1] : '?';
  *--cursor = ' ';
  putNumberBackwards(&cursor, static_cast<long long>(syscall(SYS_gettid)), 5, ' ');
  *--cursor = ' ';
  putNumberBackwards(&cursor, static_cast<long long>(getpid()), 5, ' ');
  *--cursor = ' ';
  // Milliseconds, always three digits: 42500 µs gives "042".
  putNumberBackwards(&cursor, tv.tv_usec / 1000, 3, '0');
  *--cursor = '.';
  putNumberBackwards(&cursor, tm.tm_sec, 2, '0');
  *--cursor = ':';
  putNumberBackwards(&cursor, tm.tm_min, 2, '0');
  *--cursor = ':';
  putNumberBackwards(&cursor, tm.tm_hour, 2, '0');
  *--cursor = ' ';
  putNumberBackwards(&cursor, tm.tm_mday, 2, '0');
  *--cursor = '-';
  // tm_mon counts from 0, so January prints as "01".
  putNumberBackwards(&cursor, tm.tm_mon + 1, 2, '0');
  put(m, cursor, static_cast<size_t>(scratch + sizeof scratch - cursor));
}

void putTag(LogMessage* m, const char* tag) {
  // tagBegin and tagEnd bound the prefix-plus-tag text without its blank, so a callback can find
  // the tag in the line.
  m->tagBegin = m->pos;
  putText(m, logTagPrefix);
  if (tag && *tag) {
    // Prefix "app" with tag "io" gives "app.io "; no prefix gives "io "; both empty write nothing,
    // not even the blank.
    if (m->pos != m->tagBegin) putChar(m, '.');
    putText(m, tag);
  }
  m->tagEnd = m->pos;
  if (m->pos != m->tagBegin) putChar(m, ' ');
}

void putLocation(LogMessage* m, const LogSourceLocation* location) {
  putText(m, location->function);
  putChar(m, '@');
  const char* file = location->file ? location->file : "";
  const char* name = file;
  // Keeps the text after the last '/' or '\\': "src/mdf/reader.cpp" becomes "reader.cpp".
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  putText(m, name);
  putChar(m, ':');
  char digits[16];
  char* cursor = digits + sizeof digits;
  putNumberBackwards(&cursor, location->line, 1, ' ');
  put(m, cursor, static_cast<size_t>(digits + sizeof digits - cursor));
  putChar(m, ' ');
}

long emit(const LogOutput* output, LogMessage* m) {
  // Without a callback the line is dropped and 0 is the result.
  return output->callback ? output->callback(m, output->arg) : 0;
}

long dumpMemory(const LogOutput* output, LogMessage* m, const LogMemBlock* mem, int width,
                long result) {
  if (width < 1) return result;
  // Each dump line needs two hex digits and one character per byte, plus two blanks: 98 columns
  // for the default width of 32. When there is less room after the line's prefix, no dump is
  // written.
  if (static_cast<int64_t>(m->end - m->msgBegin) < 3 * static_cast<int64_t>(width) + 2)
    return result;
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* bytes = static_cast<const uint8_t*>(mem->data);
  uint32_t done = 0;
  while (done < mem->size) {
    uint32_t chunk = mem->size - done;
    if (chunk > static_cast<uint32_t>(width)) chunk = static_cast<uint32_t>(width);
    // Each chunk overwrites the message text and keeps the context, tag and location before it.
    char* p = m->msgBegin;
    for (uint32_t i = 0; i < chunk; ++i) {
      *p++ = kHex[bytes[done + i] >> 4];
      *p++ = kHex[bytes[done + i] & 0x0F];
    }
    // The text column always starts at 2 * width + 2, so a short last chunk lines up. With width 4
    // and bytes 41 42 0a the line ends "41420a    AB?".
    char* text = m->msgBegin + 2 * width + 2;
    while (p < text) *p++ = ' ';
    for (uint32_t i = 0; i < chunk; ++i) {
      uint8_t b = bytes[done + i];
      *p++ = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '?';
    }
    m->pos = p;
    result = emit(output, m);
    done += chunk;
  }
  return result;
}

}  // namespace

long logOutputStderr(LogMessage* line, void* /*arg*/) {
  *line->pos = '\n';
  return static_cast<long>(write(2, line->buf, static_cast<size_t>(line->pos + 1 - line->buf)));
}

long logWriteCore(const LogSpec* spec, const LogSourceLocation* location, const LogMemBlock* mem,
                  int level, const char* tag, const char* format, va_list args) {
  // A null spec, or a spec with a null part, falls back to the default part.
  if (!spec) spec = &logDefaultSpec;
  const LogOutput* output = spec->output ? spec->output : &logDefaultOutput;
  const LogFormat* fmt = spec->format ? spec->format : &logDefaultFormat;

  // The line lives on this stack frame, so the pointers in m are valid only during the callback.
  char buffer[kLineBufferSize];
  LogMessage m;
  m.level = level;
  m.tag = tag;
  m.buf = buffer;
  m.end = buffer + kLineLimit;
  m.pos = buffer;
  m.tagBegin = nullptr;
  m.tagEnd = nullptr;
  m.msgBegin = nullptr;

  uint32_t mask = output->mask;
  if (mask & kLogMaskContext) putContext(&m, level);
  if (mask & kLogMaskTag) putTag(&m, tag);
  if ((mask & kLogMaskLocation) && location) putLocation(&m, location);
  if (mask & kLogMaskMessage) {
    m.msgBegin = m.pos;
    if (format) {
      // vsnprintf gets one byte beyond end for its NUL, and answers the untruncated length; pos is
      // clamped to end, and a negative answer adds nothing.
      int n = std::vsnprintf(m.pos, static_cast<size_t>(m.end - m.pos) + 1, format, args);
      if (n > 0) {
        size_t room = static_cast<size_t>(m.end - m.pos);
        m.pos += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      }
    }
  }
  long result = emit(output, &m);
  // The dump follows the message line and needs the message bit, since msgBegin is set only then.
  if ((mask & kLogMaskMessage) && mem && mem->data && mem->size != 0) {
    result = dumpMemory(output, &m, mem, fmt->memWidth, result);
  }
  return result;
}

long logWrite(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  long r = logWriteCore(&logDefaultSpec, nullptr, nullptr, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteAt(const char* function, const char* file, uint32_t line, int level, const char* tag,
                const char* format, ...) {
  LogSourceLocation location = {function, file, line};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(&logDefaultSpec, &location, nullptr, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteSpec(const LogSpec* spec, int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  long r = logWriteCore(spec, nullptr, nullptr, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteAtSpec(const char* function, const char* file, uint32_t line, const LogSpec* spec,
                    int level, const char* tag, const char* format, ...) {
  LogSourceLocation location = {function, file, line};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(spec, &location, nullptr, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteMem(int level, const char* tag, const void* data, uint32_t size, const char* format,
                 ...) {
  LogMemBlock block = {data, size};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(&logDefaultSpec, nullptr, &block, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteMemAt(const char* function, const char* file, uint32_t line, int level,
                   const char* tag, const void* data, uint32_t size, const char* format, ...) {
  LogSourceLocation location = {function, file, line};
  LogMemBlock block = {data, size};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(&logDefaultSpec, &location, &block, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteMemSpec(const LogSpec* spec, int level, const char* tag, const void* data,
                     uint32_t size, const char* format, ...) {
  LogMemBlock block = {data, size};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(spec, nullptr, &block, level, tag, format, args);
  va_end(args);
  return r;
}

long logWriteMemAtSpec(const char* function, const char* file, uint32_t line, const LogSpec* spec,
                       int level, const char* tag, const void* data, uint32_t size,
                       const char* format, ...) {
  LogSourceLocation location = {function, file, line};
  LogMemBlock block = {data, size};
  va_list args;
  va_start(args, format);
  long r = logWriteCore(spec, &location, &block, level, tag, format, args);
  va_end(args);
  return r;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4 bytes), or 0.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  // The caller ensures that i < text.size(), so the size subtraction below cannot wrap.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  // C0, C1, F5 to FF and continuation bytes cannot start a sequence, so they answer 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as malformed.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void appendEscaped(std::string* out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
  out->append(escaped, sizeof escaped);
}

}  // namespace

std::string logEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    // ASCII control bytes, 0x7F and '\\' get length 0 here and are escaped. Example: a tab becomes
    // "\x09".
    const size_t length = byte >= 0x80 ? utf8SequenceLength(text, i) : 0;
    // U+0080..U+009F (C2 80..C2 9F) are control characters too.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // C3 A9 is copied as it is; a lone FF becomes "\xff"; C2 85 becomes "\xc2\x85".
    if (length == 0 || c1) {
      appendEscaped(&out, byte);
      ++i;
      // A C1 character consumes its second byte here too, so the loop resumes after both bytes.
      if (c1) appendEscaped(&out, static_cast<unsigned char>(text[i++]));
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

void logSetOutputLevel(int level) {
  logOutputLevel = level;
}
void logSetTagPrefix(const char* prefix) {
  // Only the pointer is stored, so the text must stay alive for as long as lines are written.
  logTagPrefix = prefix;
}
void logSetMemWidth(int bytes) {
  logDefaultFormat.memWidth = bytes;
}
// Changes the output of every call that uses the default spec. A null callback drops all lines.
void logSetOutput(uint32_t mask, void* arg, LogOutputFn callback) {
  logDefaultOutput.mask = mask;
  logDefaultOutput.arg = arg;
  logDefaultOutput.callback = callback;
}
