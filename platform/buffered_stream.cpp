#include "platform/buffered_stream.h"

#include <cstring>
#include <new>

Stream* bufferedStreamCreate(Stream* inner, uint8_t ownsInner, uint64_t size) {
  return bufferedStreamCreateWithBuffer(inner, ownsInner, nullptr, size);
}

Stream* bufferedStreamCreateWithBuffer(Stream* inner, uint8_t ownsInner, void* buffer,
                                       uint64_t size) {
  BufferedStream* stream = new (std::nothrow) BufferedStream();
  if (!stream) return nullptr;
  stream->inner_ = inner;
  stream->ownsInner_ = ownsInner;
  if (buffer) {
    stream->buffer_ = static_cast<uint8_t*>(buffer);
    stream->bufferCapacity_ = size;
    return stream;
  }
  if (size > UINT64_MAX - 7) {
    delete stream;
    return nullptr;
  }
  uint64_t capacity = (size + 7) & ~uint64_t{7};
  if (capacity > 0) {
    // Not zero-filled: only bytes read from the inner stream are ever served, and a large
    // buffer is then not touched page by page before the first read.
    stream->buffer_ = new (std::nothrow) uint8_t[capacity];
    if (!stream->buffer_) {
      delete stream;
      return nullptr;
    }
    stream->ownsBuffer_ = true;
  }
  stream->bufferCapacity_ = capacity;
  return stream;
}

BufferedStream::~BufferedStream() {
  if (ownsBuffer_) delete[] buffer_;
}

// Fills the buffer from the inner stream at position `at`; an empty buffer when nothing comes.
void BufferedStream::refill(uint64_t at) {
  streamSeek(inner_, static_cast<int64_t>(at), 0);
  int64_t r = streamRead(inner_, buffer_, bufferCapacity_);
  bufferStart_ = at;
  offset_ = 0;
  filled_ = r > 0 ? static_cast<uint64_t>(r) : 0;
}

int64_t BufferedStream::read(void* buffer, uint64_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t remaining = n;
  while (remaining > 0) {
    uint64_t avail = filled_ - offset_;
    if (avail == 0) {
      uint64_t p = bufferStart_ + offset_;
      streamSeek(inner_, static_cast<int64_t>(p), 0);
      int64_t r = streamRead(inner_, buffer_, bufferCapacity_);
      if (r <= 0) return static_cast<int64_t>(n - remaining);
      bufferStart_ = p;
      offset_ = 0;
      filled_ = static_cast<uint64_t>(r);
      avail = filled_;
    }
    uint64_t count = avail < remaining ? avail : remaining;
    std::memcpy(out, buffer_ + offset_, static_cast<size_t>(count));
    offset_ += count;
    out += count;
    remaining -= count;
  }
  return static_cast<int64_t>(n);
}

int64_t BufferedStream::tell() {
  return static_cast<int64_t>(bufferStart_ + offset_);
}

int64_t BufferedStream::seek(int64_t offset, int whence) {
  uint64_t target;
  switch (whence) {
    case 0:
      target = static_cast<uint64_t>(offset);
      break;
    case 1:
      target = bufferStart_ + offset_ + static_cast<uint64_t>(offset);
      break;
    case 2:
      streamSeek(inner_, offset, 2);
      target = static_cast<uint64_t>(streamTell(inner_));
      break;
    default:
      return kStreamFailed;
  }
  // A target below 0 (or a failed tell of the inner stream) is refused.
  if (static_cast<int64_t>(target) < 0) return kStreamFailed;
  if (bufferStart_ <= target && target <= bufferStart_ + filled_) {
    offset_ = target - bufferStart_;
    return static_cast<int64_t>(target);
  }
  refill(target);
  return static_cast<int64_t>(target);
}

int BufferedStream::close() {
  if (inner_ && ownsInner_) {
    int result = streamClose(inner_);
    if (result != 0) return result;
    inner_ = nullptr;
  }
  delete this;
  return 0;
}
