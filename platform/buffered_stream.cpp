#include "platform/buffered_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr uint64_t kHuge = 2u << 20;

// The buffer of a closed stream, kept for the next one: a fresh buffer costs the kernel a zeroed
// page for each of its pages on the first read, which for a whole input file is a good part of
// reading it. One is kept at a time, so memory stays that of the largest file converted.
struct Kept {
  std::mutex lock;
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
};

Kept& kept() {
  static Kept k;
  return k;
}

// A buffer of at least capacity bytes; *size is what was allocated. Several MiB (a whole input
// file) come in huge pages where the system has them, which are faulted in a few at a time.
uint8_t* allocateBuffer(uint64_t capacity, uint64_t* size) {
  if (capacity > SIZE_MAX - kHuge) return nullptr;
  if (capacity >= kBufferKeepMin) {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.buffer != nullptr && k.size >= capacity) {
      uint8_t* p = k.buffer;
      *size = k.size;
      k.buffer = nullptr;
      k.size = 0;
      return p;
    }
  }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (capacity >= 2 * kHuge) {
    void* p = nullptr;
    const uint64_t rounded = (capacity + kHuge - 1) / kHuge * kHuge;
    if (posix_memalign(&p, kHuge, static_cast<size_t>(rounded)) != 0) return nullptr;
    madvise(p, static_cast<size_t>(rounded), MADV_HUGEPAGE);  // a hint; failure is harmless
    *size = rounded;
    return static_cast<uint8_t*>(p);
  }
#endif
  *size = capacity;
  return static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
}

// Frees or keeps the buffer of size bytes that was asked for with capacity.
void releaseBuffer(uint8_t* buffer, uint64_t size, uint64_t capacity) {
  if (capacity >= kBufferKeepMin && capacity <= kBufferKeepMax) {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.size < size) {
      std::free(k.buffer);
      k.buffer = buffer;
      k.size = size;
      return;
    }
  }
  std::free(buffer);
}

}  // namespace

uint64_t bufferedStreamKeptBytes() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  return k.size;
}

Stream* bufferedStreamCreate(Stream* inner, uint8_t ownsInner, uint64_t size) {
  return bufferedStreamCreateWithBuffer(inner, ownsInner, nullptr, size);
}

Stream* bufferedStreamCreateWithBuffer(Stream* inner, uint8_t ownsInner, void* buffer,
                                       uint64_t size) {
  BufferedStream* stream = new (std::nothrow) BufferedStream();
  if (!stream) return nullptr;
  stream->inner_ = inner;
  stream->innerFile_ = dynamic_cast<FileStream*>(inner);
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
    stream->buffer_ = allocateBuffer(capacity, &stream->allocated_);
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
  if (ownsBuffer_) releaseBuffer(buffer_, allocated_, bufferCapacity_);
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

const uint8_t* BufferedStream::view(uint64_t pos, uint64_t n) {
  if (whole_ < 0 && bufferStart_ == 0 && filled_ > 0) {
    // A short fill met the end; a full one may have stopped just before it.
    whole_ = filled_ < bufferCapacity_ || streamSeek(inner_, 0, 2) == static_cast<int64_t>(filled_);
  }
  if (whole_ <= 0 || bufferStart_ != 0 || pos > filled_ || n > filled_ - pos) return nullptr;
  return buffer_ + pos;
}

int64_t BufferedStream::readAt(uint64_t pos, void* dest, uint64_t n) {
  if (pos >= bufferStart_ && pos - bufferStart_ <= filled_ && n <= filled_ - (pos - bufferStart_)) {
    std::memcpy(dest, buffer_ + (pos - bufferStart_), static_cast<size_t>(n));
    return static_cast<int64_t>(n);
  }
  if (innerFile_ != nullptr) return innerFile_->readAt(pos, dest, n);
  // The inner stream is sought again before every refill, so moving it here is harmless.
  if (streamSeek(inner_, static_cast<int64_t>(pos), 0) != static_cast<int64_t>(pos)) return -1;
  return streamRead(inner_, dest, n);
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
