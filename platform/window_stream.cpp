/*
 * Limits reads, writes and seeks on an inner stream to a window and shifts positions by the
 * window's start. The window keeps no position of its own: each operation works from the inner
 * stream's current position, which windowStreamCreate places at start.
 */
#include "platform/window_stream.h"

#include <new>

Stream* windowStreamCreate(Stream* inner, int64_t start, int64_t end) {
  if (!inner) return nullptr;
  WindowStream* window = new (std::nothrow) WindowStream(inner, start, end);
  if (!window) return nullptr;
  // Places the inner stream at the window's start, so the first read or write begins there.
  streamSeek(inner, start, 0);
  return window;
}

// The count that may be transferred from the inner position without passing a bounded end.
int64_t WindowStream::limit(uint64_t n) {
  // An end of 0 or below means no bound, so n passes unchanged. Example: end 100, inner at 90, n
  // 32 gives 10; inner at 100 or beyond gives 0.
  if (end_ <= 0) return static_cast<int64_t>(n);
  int64_t p = streamTell(inner_);
  if (p >= end_) return 0;
  uint64_t room = static_cast<uint64_t>(end_ - p);
  return static_cast<int64_t>(n < room ? n : room);
}

int64_t WindowStream::read(void* buffer, uint64_t n) {
  return streamRead(inner_, buffer, static_cast<uint64_t>(limit(n)));
}

int64_t WindowStream::write(const void* buffer, uint64_t n) {
  return streamWrite(inner_, buffer, static_cast<uint64_t>(limit(n)));
}

int64_t WindowStream::tell() {
  int64_t p = streamTell(inner_);
  if (end_ > 0 && p > end_) return kStreamFailed;
  return p - start_;
}

int64_t WindowStream::seek(int64_t offset, int whence) {
  int64_t target;
  switch (whence) {
    case 0:
      target = start_ + offset;
      break;
    case 1: {
      int64_t p = streamTell(inner_);
      if (p < 0) return kStreamFailed;
      target = p + offset;
      break;
    }
    case 2:
      target = (end_ > 0 ? end_ : streamSize(inner_)) + offset;
      break;
    default:
      return kStreamFailed;
  }
  // Clamping comes before the negative check, so with a start of 0 or more a target before the
  // start lands on the start instead of failing.
  if (end_ > 0 && target > end_) target = end_;
  if (target < start_) target = start_;
  if (target < 0) return kStreamFailed;
  if (streamSeek(inner_, target, 0) != target) return kStreamFailed;
  return target - start_;
}

int WindowStream::close() {
  delete this;
  return 0;
}
