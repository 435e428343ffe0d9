#pragma once
// Stream buffer over a platform Stream: lets the MDF library read the program's own streams
// (files, buffered files, decoded containers). Reads reach the stream in blocks of 1024 bytes.
// The stream is not owned: it is never closed or freed here and must outlive the buffer.

#include <cstdint>
#include <ios>
#include <streambuf>

#include "input/mdf/mdf_reader.h"
#include "platform/stream.h"

class BufferedStream;

// The MDF library reads data blocks through the direct source: from the read buffer when it
// holds the whole file, else by positioned reads of the stream; the 1024-byte refills serve the
// block metadata.
class cIO_wrapper : public std::basic_streambuf<char>, public mdf::DirectSource {
 public:
  static constexpr std::int64_t kBufferSize = 1024;

  // Throws std::invalid_argument("No input argument") for a null stream. Seeks the stream to 0.
  explicit cIO_wrapper(Stream* stream);
  ~cIO_wrapper() override;

  const std::uint8_t* View(std::uint64_t pos, std::uint64_t n) override;
  std::int64_t ReadAt(std::uint64_t pos, void* dest, std::uint64_t n) override;

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode mode) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
  int sync() override;
  int_type overflow(int_type ch) override;

 private:
  char buffer_[kBufferSize] = {};  // get area while reading, put area while writing
  std::int64_t position_ = 0;      // stream offset of the first byte of the current area
  Stream* stream_;
  BufferedStream* buffered_ = nullptr;  // stream_ when it is a read buffer
  FileStream* file_ = nullptr;          // stream_ when it is a file
};
