#pragma once
// Helpers for the MDF bus-log reader tests: a stream over bytes, log capture, frame reading.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "input/mdf_bus_log_reader.h"
#include "platform/log.h"
#include "tests/support/mdf_writer.h"

// Read-only stream over a byte string.
class BytesStream : public Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t read(void* buffer, uint64_t n) override {
    uint64_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    uint64_t k = n < left ? n : left;
    bytes_.copy(static_cast<char*>(buffer), k, pos_);
    pos_ += k;
    return static_cast<int64_t>(k);
  }
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  int64_t seek(int64_t offset, int whence) override {
    int64_t base = whence == 0   ? 0
                   : whence == 1 ? static_cast<int64_t>(pos_)
                                 : static_cast<int64_t>(bytes_.size());
    if (base + offset < 0) return -1;
    pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }

 private:
  std::string bytes_;
  uint64_t pos_ = 0;
};

// Collects log lines (level and text with location, no time prefix) while it lives.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };
  explicit LogCapture(int outputLevel) {
    logSetOutputLevel(outputLevel);
    logSetOutput(kLogMaskLocation | kLogMaskMessage, this, &LogCapture::collect);
  }
  ~LogCapture() {
    logSetOutput(kLogMaskAll, nullptr, logOutputStderr);
    logSetOutputLevel(kLogOff);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines;
  bool contains(const std::string& text) const {
    for (const auto& l : lines)
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static long collect(LogMessage* line, void* arg) {
    static_cast<LogCapture*>(arg)->lines.push_back(
        {line->level, std::string(line->buf, static_cast<std::size_t>(line->pos - line->buf))});
    return 0;
  }
};

// An opened file: the stream outlives the handle.
struct OpenedMdf {
  std::unique_ptr<BytesStream> stream;
  MdfReaderHandle* handle = nullptr;
  explicit OpenedMdf(std::string bytes) : stream(std::make_unique<BytesStream>(std::move(bytes))) {
    handle = mdfReaderCreate(stream.get());
  }
  ~OpenedMdf() { mdfReaderDestroy(handle); }
  OpenedMdf(const OpenedMdf&) = delete;
  OpenedMdf& operator=(const OpenedMdf&) = delete;
};

// Every record handed out for the file, copied; ok is false when the file or its frames
// cannot be read.
inline std::vector<BusFrame> readAllFrames(const std::string& bytes, bool* ok = nullptr) {
  std::vector<BusFrame> out;
  OpenedMdf file(bytes);
  FrameIterator* it = file.handle ? mdfReaderReadFrames(file.handle) : nullptr;
  if (ok) *ok = it != nullptr;
  for (BusFrame* f = frameIteratorNext(it); f != nullptr; f = frameIteratorNext(it))
    out.push_back(*f);
  frameIteratorDestroy(it);
  return out;
}
