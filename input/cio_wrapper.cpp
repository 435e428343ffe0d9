/*
 * Adapts a platform Stream into a std::streambuf with one 1024-byte buffer that serves as the get
 * area or the put area, and also answers the MDF library's direct reads. position_ holds the
 * stream offset of the current area's first byte, and every refill or flush seeks the stream there
 * first, since positioned reads may move the stream. Before any read or seek, sync writes out
 * pending put bytes, and seekoff discards the get area.
 */
#include "input/cio_wrapper.h"

#include <stdexcept>

#include "platform/buffered_stream.h"

cIO_wrapper::cIO_wrapper(Stream* stream) : stream_(stream) {
  if (stream == nullptr) throw std::invalid_argument("No input argument");
  // Each cast yields null unless the stream is of that type; View and ReadAt choose their path
  // from these two fields.
  buffered_ = dynamic_cast<BufferedStream*>(stream);
  file_ = dynamic_cast<FileStream*>(stream);
  streamSeek(stream_, 0, 0);
}

cIO_wrapper::~cIO_wrapper() = default;

const std::uint8_t* cIO_wrapper::View(std::uint64_t pos, std::uint64_t n) {
  return buffered_ != nullptr ? buffered_->view(pos, n) : nullptr;
}

// The get area keeps its own position: every refill seeks the stream there first.
std::int64_t cIO_wrapper::ReadAt(std::uint64_t pos, void* dest, std::uint64_t n) {
  if (buffered_ != nullptr) return buffered_->readAt(pos, dest, n);
  // This check comes before the signed seek, because a position above INT64_MAX would turn
  // negative.
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  if (file_ != nullptr) return file_->readAt(pos, dest, n);
  if (streamSeek(stream_, static_cast<std::int64_t>(pos), 0) != static_cast<std::int64_t>(pos))
    return -1;
  return streamRead(stream_, dest, n);
}

cIO_wrapper::int_type cIO_wrapper::underflow() {
  sync();
  // Consumed bytes advance position_: a get area read up to eback plus 300 moves it by 300.
  if (eback() != nullptr) position_ += gptr() - eback();
  // The consumed bytes are now part of position_: empty the get area so that a failing refill
  // cannot count them a second time on the next call.
  setg(buffer_, buffer_, buffer_);
  // A failed seek leaves a negative position; a stream may answer that same negative value.
  if (position_ < 0 || streamSeek(stream_, position_, 0) != position_) return traits_type::eof();
  std::int64_t n = streamRead(stream_, buffer_, kBufferSize);
  if (n <= 0) return traits_type::eof();
  // Clamps a stream that reports more than was asked, so the get area never ends past buffer_.
  if (n > kBufferSize) n = kBufferSize;
  setg(buffer_, buffer_, buffer_ + n);
  return traits_type::to_int_type(buffer_[0]);
}

cIO_wrapper::pos_type cIO_wrapper::seekoff(off_type offset, std::ios_base::seekdir direction,
                                           std::ios_base::openmode /*mode*/) {
  sync();
  std::int64_t answer;
  if (direction == std::ios_base::cur) {
    std::int64_t consumed = eback() != nullptr ? gptr() - eback() : 0;
    // cur counts from the reading position, which is position_ plus the bytes already consumed
    // from the get area.
    answer = streamSeek(stream_, position_ + consumed + offset, 0);
  } else if (direction == std::ios_base::beg) {
    answer = streamSeek(stream_, offset, 0);
  } else if (direction == std::ios_base::end) {
    answer = streamSeek(stream_, offset, 2);
  } else {
    return pos_type(off_type(-1));
  }
  // A failed seek stores its negative answer here, and underflow then returns eof.
  position_ = answer;
  setg(nullptr, nullptr, nullptr);
  return pos_type(off_type(answer));
}

cIO_wrapper::pos_type cIO_wrapper::seekpos(pos_type position, std::ios_base::openmode mode) {
  return seekoff(off_type(position), std::ios_base::beg, mode);
}

int cIO_wrapper::sync() {
  if (pptr() == nullptr) return 0;
  streamSeek(stream_, position_, 0);
  std::int64_t written =
      streamWrite(stream_, pbase(), static_cast<std::uint64_t>(pptr() - pbase()));
  // A failed write leaves position_ unchanged, and the pending bytes are dropped either way.
  if (written > 0) position_ += written;
  setp(nullptr, nullptr);
  return 0;
}

cIO_wrapper::int_type cIO_wrapper::overflow(int_type ch) {
  if (streamSeek(stream_, position_, 0) != position_) return traits_type::eof();
  std::int64_t pending = pptr() != nullptr ? pptr() - pbase() : 0;
  if (pending > 0) {
    if (streamWrite(stream_, buffer_, static_cast<std::uint64_t>(pending)) != pending)
      return traits_type::eof();
    position_ += pending;
  }
  setp(buffer_, buffer_ + kBufferSize);
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  // Returns ch unchanged, eof included, once any pending bytes were written.
  return ch;
}
