// A stream showing only the range [start, end) of an inner stream, with positions counted from
// start. end 0 or negative: the window reaches to the end of the inner stream.
#pragma once

#include <cstdint>

#include "platform/stream.h"

class WindowStream : public Stream {
 public:
  int64_t read(void* buffer, uint64_t n) override;
  int64_t write(const void* buffer, uint64_t n) override;
  // Inner position minus start; kStreamFailed when the inner position lies beyond a bounded end.
  int64_t tell() override;
  // Targets before the start land on the start, targets past a bounded end on the end.
  int64_t seek(int64_t offset, int whence) override;
  // Frees the window only; the inner stream stays open.
  int close() override;

  // The stream's fields, for inspection: no caller in the program; kept as library API.
  Stream* inner() const { return inner_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  friend Stream* windowStreamCreate(Stream* inner, int64_t start, int64_t end);
  WindowStream(Stream* inner, int64_t start, int64_t end)
      : inner_(inner), start_(start), end_(end) {}
  ~WindowStream() override = default;
  int64_t limit(uint64_t n);
  Stream* inner_;
  int64_t start_;
  int64_t end_;
};

// nullptr for a null inner stream or a failed allocation; seeks inner to start.
Stream* windowStreamCreate(Stream* inner, int64_t start, int64_t end);
