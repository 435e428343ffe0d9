/*
 * Gives the Stream base default operations that return kStreamMissingOp and a close that deletes
 * the object. Free functions forward to these virtual calls, and helpers build on tell and seek.
 * FileStream wraps a stdio FILE opened for reading (mode 0), writing (1) or update (2), caching
 * its position and last transfer direction. MemoryStream keeps a realloc'd buffer whose unwritten
 * bytes stay zero, with position_ never beyond capacity_.
 */
#include "platform/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

int64_t Stream::read(void*, uint64_t) {
  return kStreamMissingOp;
}
int64_t Stream::write(const void*, uint64_t) {
  return kStreamMissingOp;
}
int64_t Stream::tell() {
  return kStreamMissingOp;
}
int64_t Stream::seek(int64_t, int) {
  return kStreamMissingOp;
}
int Stream::close() {
  delete this;
  return 0;
}

int64_t streamRead(Stream* s, void* buf, uint64_t n) {
  return s->read(buf, n);
}
int64_t streamWrite(Stream* s, const void* buf, uint64_t n) {
  return s->write(buf, n);
}
int64_t streamTell(Stream* s) {
  return s->tell();
}
int64_t streamSeek(Stream* s, int64_t offset, int whence) {
  return s->seek(offset, whence);
}

int streamClose(Stream* s) {
  return s ? s->close() : 0;
}

bool streamTellTo(Stream* s, uint64_t* out) {
  if (!s || !out) return false;
  *out = static_cast<uint64_t>(streamTell(s));
  return true;
}

bool streamSeekTo(Stream* s, const uint64_t* pos) {
  if (!s || !pos) return false;
  // Succeeds only when seek lands exactly on the requested offset from the start.
  return streamSeek(s, static_cast<int64_t>(*pos), 0) == static_cast<int64_t>(*pos);
}

int64_t streamSize(Stream* s) {
  if (!s) return kStreamFailed;
  uint64_t remembered = 0;
  // The position is remembered, the end sought and its offset taken, then the position restored;
  // when every step succeeds the caller's position is unchanged.
  streamTellTo(s, &remembered);
  streamSeek(s, 0, 2);
  int64_t size = streamTell(s);
  streamSeekTo(s, &remembered);
  return size;
}

void streamCopy(Stream* src, Stream* dst) {
  if (!src || !dst) return;
  uint8_t buffer[4096];
  for (;;) {
    int64_t got = streamRead(src, buffer, sizeof buffer);
    // Copying stops at the first read that gives nothing or fails, moving at most 4096 bytes per
    // round.
    if (got <= 0) return;
    streamWrite(dst, buffer, static_cast<uint64_t>(got));
  }
}

// ---------------------------------------------------------------------------------------------
// File stream

Stream* fileStreamCreate(const char* path, int mode) {
  if (!path) return nullptr;
  std::FILE* file = nullptr;
  switch (mode) {
    case 0:
      file = std::fopen(path, "rb");
      break;
    case 1:
      file = std::fopen(path, "wb");
      break;
    case 2:
      // Keep an existing file; create a missing one.
      file = std::fopen(path, "r+b");
      if (!file) file = std::fopen(path, "w+b");
      break;
    default:
      return nullptr;
  }
  if (!file) return nullptr;
  FileStream* stream = new (std::nothrow) FileStream(file, mode);
  // If the object cannot be allocated, the FILE is closed before returning nullptr.
  if (!stream) std::fclose(file);
  return stream;
}

void FileStream::switchDirection(int next) {
  // On an update stream stdio needs a positioning call between reading and writing, and fseek by
  // zero from the current position is one. lastDirection_ 0 means no transfer since the last seek,
  // 1 a read and 2 a write.
  if (mode_ == 2 && lastDirection_ != 0 && lastDirection_ != next) std::fseek(file_, 0, SEEK_CUR);
  lastDirection_ = next;
}

int FileStream::descriptor() const {
  return fileno(file_);
}

int64_t FileStream::read(void* buffer, uint64_t n) {
  if (mode_ == 1) return kStreamMissingOp;
  switchDirection(1);
  size_t count = std::fread(buffer, 1, static_cast<size_t>(n), file_);
  if (count > 0) position_ += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t FileStream::readAt(uint64_t pos, void* buffer, uint64_t n) {
  // Writable streams seek and read, which moves the stream position; a read-only one uses pread,
  // leaving the FILE's position and buffer untouched.
  if (mode_ != 0) {
    if (seek(static_cast<int64_t>(pos), 0) != static_cast<int64_t>(pos)) return kStreamFailed;
    return read(buffer, n);
  }
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  const int fd = fileno(file_);
  while (done < n) {
    const ssize_t got =
        ::pread(fd, out + done, static_cast<size_t>(n - done), static_cast<off_t>(pos + done));
    // Short reads continue at pos + done and EINTR retries; end of file or an error returns the
    // bytes read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t FileStream::write(const void* buffer, uint64_t n) {
  if (mode_ == 0) return kStreamMissingOp;
  switchDirection(2);
  size_t count = std::fwrite(buffer, 1, static_cast<size_t>(n), file_);
  if (count > 0) position_ += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t FileStream::tell() {
  return static_cast<int64_t>(std::ftell(file_));
}

int64_t FileStream::seek(int64_t offset, int whence) {
  if (static_cast<unsigned>(whence) > 2) return kStreamFailed;
  // Seeking to the cached position skips fseek, so stdio's buffer and the pending direction are
  // kept.
  if (whence == 0 && offset == position_) return offset;
  if (std::fseek(file_, static_cast<long>(offset), whence) != 0) return kStreamFailed;
  // fseek is itself a positioning call, so no direction switch is pending afterwards.
  lastDirection_ = 0;
  position_ = streamTell(this);
  return position_;
}

int FileStream::close() {
  int result = std::fclose(file_);
  // The object is deleted only when fclose succeeds; otherwise it stays allocated and fclose's
  // result is returned.
  if (result == 0) delete this;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Memory stream

namespace {
const uint8_t kZeros[512] = {};
}

Stream* memoryStreamCreate() {
  return new (std::nothrow) MemoryStream();
}

MemoryStream::~MemoryStream() {
  std::free(data_);
}

int64_t MemoryStream::read(void* buffer, uint64_t n) {
  if (position_ >= size_) return 0;
  uint64_t count = size_ - position_;
  if (n < count) count = n;
  if (count > 0) std::memcpy(buffer, data_ + position_, static_cast<size_t>(count));
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t MemoryStream::write(const void* buffer, uint64_t n) {
  // Capacity doubles from 2 until n bytes fit after position_; from empty, a 5-byte write grows it
  // to 2, 4, then 8.
  while (capacity_ - position_ < n) {
    if (capacity_ > UINT64_MAX / 2) return kStreamFailed;
    uint64_t grown = capacity_ == 0 ? 2 : capacity_ * 2;
    if (grown > SIZE_MAX) return kStreamFailed;
    auto* bigger = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(grown)));
    if (!bigger) return kStreamFailed;
    // Bytes never written read as zero (a seek past the data followed by a write).
    std::memset(bigger + capacity_, 0, static_cast<size_t>(grown - capacity_));
    data_ = bigger;
    capacity_ = grown;
  }
  if (n > 0) std::memcpy(data_ + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  if (position_ > size_) size_ = position_;
  return static_cast<int64_t>(n);
}

int64_t MemoryStream::tell() {
  return static_cast<int64_t>(position_);
}

int64_t MemoryStream::seek(int64_t offset, int whence) {
  uint64_t target;
  switch (whence) {
    case 0:
      target = static_cast<uint64_t>(offset);
      break;
    case 1:
      // A negative offset converts to a huge unsigned value whose addition wraps into a
      // subtraction; landing before 0 gives a target the capacity check rejects.
      target = position_ + static_cast<uint64_t>(offset);
      break;
    case 2:
      target = size_ + static_cast<uint64_t>(offset);
      break;
    default:
      return kStreamFailed;
  }
  if (whence == 2 && offset > 0 && target > size_) {
    // Extend with zero bytes up to the target.
    const uint64_t oldPosition = position_;
    const uint64_t oldSize = size_;
    position_ = size_;
    while (size_ < target) {
      // Zeros are written from the old end in pieces of at most 512 bytes.
      uint64_t piece = target - size_;
      if (piece > sizeof kZeros) piece = sizeof kZeros;
      if (write(kZeros, piece) != static_cast<int64_t>(piece)) {
        // Out of memory: the stream stays as it was.
        std::memset(data_ + oldSize, 0, static_cast<size_t>(size_ - oldSize));
        size_ = oldSize;
        position_ = oldPosition;
        return kStreamFailed;
      }
    }
  }
  // A target past size_ but within capacity_ is accepted; the bytes in between read as zero once a
  // write moves size_ past them.
  if (target > capacity_) return kStreamFailed;
  position_ = target;
  return static_cast<int64_t>(target);
}

int MemoryStream::close() {
  delete this;
  return 0;
}
