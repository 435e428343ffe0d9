// Byte streams: one small polymorphic interface for all input and output of the program.
//
// Results: a count (0 at the end of the data), kStreamFailed (-1) for a failure reported by a
// stream kind, kStreamMissingOp (-2) for an operation the kind does not offer. whence: 0 from the
// start, 1 from the current position, 2 from the end. close releases the stream object; the creator
// owns a stream until it hands it to streamClose.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// Answers of the stream operations besides a count; every caller may rely on the values.
inline constexpr int kStreamFailed = -1;     // the operation failed
inline constexpr int kStreamMissingOp = -2;  // the stream kind does not offer the operation

class Stream {
 public:
  virtual ~Stream() = default;
  // Defaults answer kStreamMissingOp.
  virtual int64_t read(void* buffer, uint64_t n);
  virtual int64_t write(const void* buffer, uint64_t n);
  virtual int64_t tell();
  virtual int64_t seek(int64_t offset, int whence);
  // Releases the object and answers 0; a kind whose closing fails keeps the object and
  // answers the error. The default deletes the object and answers 0.
  virtual int close();

 protected:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

int64_t streamRead(Stream* s, void* buf, uint64_t n);
int64_t streamWrite(Stream* s, const void* buf, uint64_t n);
int64_t streamTell(Stream* s);
int64_t streamSeek(Stream* s, int64_t offset, int whence);
// 0 for a null stream; otherwise the stream's close result.
int streamClose(Stream* s);
// Stores streamTell(s) in *out (even a negative answer); false when s or out is null.
bool streamTellTo(Stream* s, uint64_t* out);
// Seeks to *pos from the start; true when the stream answers exactly *pos.
bool streamSeekTo(Stream* s, const uint64_t* pos);
// Size of the stream's data (moves to the end and back); kStreamFailed for a null stream.
int64_t streamSize(Stream* s);
// Copies everything readable from src to dst in 4096-byte pieces; nothing when either is null.
// No caller in the program; kept as library API.
void streamCopy(Stream* src, Stream* dst);

// Closes the stream when the owner goes away.
struct StreamCloser {
  void operator()(Stream* s) const { streamClose(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

enum class FileStreamMode : int {
  Read = 0,       // "rb": read, tell, seek, close
  Write = 1,      // "wb": write, tell, seek, close
  ReadWrite = 2,  // "r+b" (existing file kept) or "w+b" when the file is missing: all five
};

// A file of the standard I/O library. Tracks its position so that a seek from the start to the
// current position does not call fseek (which would drop the read buffer).
class FileStream : public Stream {
 public:
  int64_t read(void* buffer, uint64_t n) override;
  int64_t write(const void* buffer, uint64_t n) override;
  int64_t tell() override;
  int64_t seek(int64_t offset, int whence) override;
  int close() override;

  int descriptor() const;  // the open file's descriptor
  // Up to n bytes at pos (fewer only at the end of the file or on an error) by positioned reads
  // of the descriptor: one system call where the file gives them at once, and neither the
  // position nor the read buffer of the stream changes. A file open for reading only (for the
  // other modes the bytes may still wait in the write buffer: then a seek and a read).
  int64_t readAt(uint64_t pos, void* buffer, uint64_t n);
  // The tracked position, for inspection: no caller in the program; kept as library API.
  int64_t position() const { return position_; }

 private:
  friend Stream* fileStreamCreate(const char* path, int mode);
  FileStream(std::FILE* file, int mode) : file_(file), mode_(mode) {}
  ~FileStream() override = default;
  // A file open for reading and writing needs a positioning call between a write and a read.
  void switchDirection(int next);
  std::FILE* file_;
  int64_t position_ = 0;
  int mode_;
  int lastDirection_ = 0;  // 0 none, 1 read, 2 write
};

// nullptr for a null path, a mode other than 0, 1, 2, or a failed open.
Stream* fileStreamCreate(const char* path, int mode);
inline Stream* fileStreamCreate(const char* path, FileStreamMode mode) {
  return fileStreamCreate(path, static_cast<int>(mode));
}

// A growable byte buffer. Grows by doubling (first allocation 2 bytes); a seek from the end past
// the data extends it with zero bytes.
class MemoryStream : public Stream {
 public:
  int64_t read(void* buffer, uint64_t n) override;
  int64_t write(const void* buffer, uint64_t n) override;
  int64_t tell() override;
  int64_t seek(int64_t offset, int whence) override;
  int close() override;

  // The stream's fields, for inspection: no caller in the program; kept as library API.
  uint64_t capacity() const { return capacity_; }
  uint64_t size() const { return size_; }
  uint64_t position() const { return position_; }
  const uint8_t* data() const { return data_; }

 private:
  friend Stream* memoryStreamCreate();
  MemoryStream() = default;
  ~MemoryStream() override;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint8_t* data_ = nullptr;
};

// nullptr when allocation fails.
Stream* memoryStreamCreate();
