/*
 * Buffered CSV writer over one StoreFs descriptor. The buffer holds pending whole rows, plus the
 * header until the first write, and a per-column cache keeps each value's last bit pattern and
 * text. csvWriteRow formats a row after the pending ones and writes to the file only when room
 * runs out. writePending writes the pending bytes; if that fails, it truncates the file to its
 * last whole line, counts the lost rows and latches error_. From then on, each row is only counted
 * as lost. CsvFormat exposes the constructors and the file through the RowFormat and RowSink
 * interfaces.
 */
#include "app/csv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/file_system.h"
#include "platform/store_fs.h"

namespace {

// Bytes of a file's buffer: rows go to the file in writes of about this size.
constexpr std::size_t kCsvBufferBytes = 32 * 1024;
// Room before each value: a separator, the longest value text and the line end.
constexpr std::size_t kValueRoom = kCsvValueTextMax + 2;

}  // namespace

// The capacity is at least the header plus one value's room, so the first value always fits behind
// the header. Every early return leaves held to close fd.
CsvFile* CsvFile::onFd(StoreFs& fs, int fd, const char* path, std::uint32_t count,
                       std::size_t headerBytes) {
  StoreFd held(fs, fd);  // closed unless the file takes it
  std::unique_ptr<CsvFile> csv(new (std::nothrow) CsvFile);
  if (csv == nullptr) return nullptr;
  const std::size_t capacity = std::max(kCsvBufferBytes, headerBytes + kValueRoom);
  csv->buffer_.reset(new (std::nothrow) char[capacity]);
  if (csv->buffer_ == nullptr) return nullptr;
  csv->columnCount_ = count;
  csv->capacity_ = capacity;
  csv->path_ = path;
  csv->lastValues_.resize(count);
  csv->fs_ = &fs;
  csv->fd_ = held.release();
  return csv.release();
}

// Moves all pending_ bytes to the file and always empties the buffer, whether or not the write
// succeeds.
bool CsvFile::writePending(CsvFile* file) {
  if (file->error_ != 0) return false;
  const char* data = file->buffer_.get();
  const std::size_t length = file->pending_;
  std::size_t done = 0;
  int error = 0;
  if (file->beforeFirstWrite_) {
    // The gate is moved out before it is called, so it runs at most once, even when it fails.
    const std::function<bool()> gate = std::move(file->beforeFirstWrite_);
    file->beforeFirstWrite_ = nullptr;
    if (!gate()) error = errno != 0 ? errno : EIO;
  }
  // EINTR retries the write; a zero-byte write counts as ENOSPC.
  while (error == 0 && done < length) {
    const ssize_t n = file->fs_->write(file->fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = ENOSPC;
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  file->pending_ = 0;
  if (done > 0) file->unsynced_ = true;
  if (error == 0) {
    file->written_ += length;
    file->headerPending_ = false;
    // For example, with writebackBytes_ at 1 MiB and writebackFrom_ at 0, written_ reaching 1.1
    // MiB starts writeback of bytes 0 up to 1.1 MiB and moves the start. The cut back covers
    // written_ having dropped through continueIn.
    if (file->writebackBytes_ > 0) {
      if (file->writebackFrom_ > file->written_) file->writebackFrom_ = file->written_;  // cut back
      if (file->written_ - file->writebackFrom_ >= file->writebackBytes_) {
        (void)file->fs_->startWriteback(file->fd_, static_cast<off_t>(file->writebackFrom_),
                                        static_cast<off_t>(file->written_ - file->writebackFrom_));
        file->writebackFrom_ = file->written_;
      }
    }
    return true;
  }
  // Cuts back to the last whole line. For example, with rows ending at bytes 40, 80 and 100 and
  // done at 60, whole becomes 40, the file is truncated at written_+40, and the newlines at 79 and
  // 99 count two rows lost.
  std::size_t whole = done;
  while (whole > 0 && data[whole - 1] != '\n') --whole;
  if (whole != done)
    (void)file->fs_->truncate(file->fd_, static_cast<off_t>(file->written_ + whole));
  std::uint64_t lost = static_cast<std::uint64_t>(std::count(data + whole, data + length, '\n'));
  // When nothing at all reached the file, the header's newline lies in the lost range but must not
  // count as a row.
  if (file->headerPending_ && whole == 0 && lost > 0) --lost;  // the header is no row
  file->headerPending_ = false;
  file->written_ += whole;
  file->lostRows_ += lost;
  file->error_ = error;
  return false;
}

// Builds "t,a,b," and then turns the last comma into the line end, giving "t,a,b\n". With no
// columns, "t," becomes "t\n".
CsvFile* csvCreateOnFd(StoreFs& fs, int fd, const char* path, const char* const* names,
                       std::uint32_t count) {
  StoreFd held(fs, fd);  // closed unless the file takes it
  if (fd < 0 || path == nullptr) return nullptr;
  std::string header = "t,";
  for (std::uint32_t i = 0; i < count; ++i) {
    header += names[i];
    header += ',';
  }
  header.back() = '\n';
  CsvFile* csv = CsvFile::onFd(fs, held.release(), path, count, header.size());
  if (csv == nullptr) return nullptr;
  // The header goes to the file with the first rows.
  std::memcpy(csv->buffer_.get(), header.data(), header.size());
  csv->pending_ = header.size();
  csv->headerPending_ = true;
  csv->unsynced_ = true;  // a new file: its folder entry is new too
  return csv;
}

// written_ starts at the descriptor's current offset, so truncation and writeback offsets stay
// absolute within the file. There is no StoreFd here, so a failed seek closes fd by hand.
CsvFile* csvAppendOnFd(StoreFs& fs, int fd, const char* path, std::uint32_t count) {
  if (fd < 0 || path == nullptr) return nullptr;
  const off_t end = fs.seek(fd, 0, SEEK_CUR);
  if (end < 0) {
    fs.close(fd);
    return nullptr;
  }
  CsvFile* csv = CsvFile::onFd(fs, fd, path, count, 0);
  if (csv != nullptr) csv->written_ = static_cast<std::uint64_t>(end);
  return csv;
}

// A sink with no descriptor and no buffer. Its latched error, with 0 turned into EIO, makes every
// row return before the buffer is touched.
CsvFile* csvCreateFailed(const char* path, std::uint32_t count, int error) {
  CsvFile* csv = new (std::nothrow) CsvFile;
  if (csv == nullptr) return nullptr;
  csv->columnCount_ = count;
  csv->error_ = error != 0 ? error : EIO;
  if (path != nullptr) csv->path_ = path;
  return csv;
}

namespace {

CsvFile* csvOpenPath(const char* path, const char* const* names, std::uint32_t count, bool append) {
  if (path == nullptr) return nullptr;
  // The ".csv" suffix is added here, so callers pass the path without it.
  const std::string name = std::string(path) + ".csv";
  StoreFs& fs = systemStoreFs();
  const int fd = fs.openFileForWriting(AT_FDCWD, name, !append);
  if (fd < 0) return nullptr;
  return append ? csvAppendOnFd(fs, fd, name.c_str(), count)
                : csvCreateOnFd(fs, fd, name.c_str(), names, count);
}

}  // namespace

CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count) {
  return csvOpenPath(path, names, count, false);
}

CsvFile* csvAppend(const char* path, std::uint32_t count) {
  return csvOpenPath(path, nullptr, count, true);
}

bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time) {
  // A wrong column count is rejected without counting a lost row.
  if (file == nullptr || count != file->columnCount_) return false;
  if (file->error_ != 0) {
    file->lostRows_++;
    return false;
  }
  // Resets the value cache when its size differs from the column count.
  if (file->lastValues_.size() != count) file->lastValues_.assign(count, CsvValueText{});
  // start marks where this row begins: bytes before it are whole rows that may be written out, and
  // the bytes from start onward must stay together.
  std::size_t start = file->pending_;  // the row is formatted after the whole rows
  std::size_t used = start;
  char* row = file->buffer_.get();
  // Before each value: room for it, or the whole rows go to the file first and the row begun so
  // far moves to the front; a row longer than the buffer grows it.
  const auto makeRoom = [file, &start, &used, &row]() -> bool {
    if (file->capacity_ - used >= kValueRoom) return true;
    if (start > 0) {
      file->pending_ = start;
      if (!CsvFile::writePending(file)) return false;
      std::memmove(row, row + start, used - start);
      used -= start;
      start = 0;
    }
    if (file->capacity_ - used < kValueRoom) {
      const std::size_t capacity = std::max(file->capacity_ * 2, used + kValueRoom);
      char* grown = new (std::nothrow) char[capacity];
      if (grown == nullptr) return false;
      std::memcpy(grown, row, used);
      file->buffer_.reset(grown);
      file->capacity_ = capacity;
      row = grown;
    }
    return true;
  };
  CsvValueText* last = file->lastValues_.data();
  // A row whose longest text fits leaves every check of makeRoom passing: it needs none.
  const bool check = file->capacity_ - used < (std::size_t{count} + 1) * kValueRoom;
  if (check && !makeRoom()) {
    file->lostRows_++;
    return false;
  }
  used += csvFormatValue(time, row + used);
  static_assert(sizeof last->text == kCsvValueCopyBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (check && !makeRoom()) {
      file->lostRows_++;
      return false;
    }
    char* out = row + used;
    *out++ = ',';
    std::uint64_t bits = 0;
    // Values are compared by bit pattern, so 0.0 and -0.0 stay distinct, and a NaN can reuse its
    // cached text.
    std::memcpy(&bits, &values[i], sizeof bits);
    // Whole text buffers are copied (fixed sizes copy fastest); the room before each value covers
    // them and only `length` bytes count.
    if (last[i].length != 0 && last[i].bits == bits) {
      std::memcpy(out, last[i].text, sizeof last[i].text);
      used += 1 + last[i].length;
      continue;
    }
    const std::size_t length = csvFormatValueCopy(values[i], out, last[i].text);
    last[i].bits = bits;
    last[i].length = length <= kCsvValueCopyBytes ? static_cast<std::uint8_t>(length) : 0;
    used += 1 + length;
  }
  // This cannot overflow, because kValueRoom already includes the line end after the last value.
  row[used++] = '\n';
  file->pending_ = used;
  // The next row of this file comes after rows of many others: the line it begins to fill is
  // asked for now, so that its bytes find it at hand.
  if (file->capacity_ - used > 64) __builtin_prefetch(row + used + 64, 1);
  return true;
}

bool csvFlush(CsvFile* file) {
  if (file == nullptr) return false;
  if (file->error_ != 0) return false;
  // A latched error returns false even when nothing is pending.
  return file->pending_ == 0 || CsvFile::writePending(file);
}

bool csvSync(CsvFile* file) {
  if (!csvFlush(file)) return false;
  // unsynced_ is set once any byte is written and cleared only by a successful sync. A sync
  // failure latches the error like a write failure.
  if (!file->unsynced_) return true;
  if (!file->fs_->syncDescriptor(file->fd_)) {
    file->error_ = errno != 0 ? errno : EIO;
    return false;
  }
  file->unsynced_ = false;
  return true;
}

// Returns the count and resets it, so each lost row is reported once.
std::uint64_t csvTakeLostRows(CsvFile* file) {
  if (file == nullptr) return 0;
  const std::uint64_t lost = file->lostRows_;
  file->lostRows_ = 0;
  return lost;
}

// The file is deleted even when closing fails; the result only reports the outcome.
bool csvClose(CsvFile* file) {
  if (file == nullptr) return true;
  const bool ok = file->close();
  delete file;
  return ok;
}

// close and discard set fd_ to -1, so the descriptor is closed only once.
CsvFile::~CsvFile() {
  if (fd_ >= 0) fs_->close(fd_);
}

bool CsvFile::writeRow(const double* values, std::uint32_t count, double time) {
  return csvWriteRow(this, values, count, time);
}

bool CsvFile::flush() {
  return csvFlush(this);
}

bool CsvFile::close() {
  (void)csvFlush(this);
  bool ok = error_ == 0;
  int error = 0;
  // A failed close makes the result false, and its errno is handed back to the caller.
  if (fd_ >= 0 && fs_->close(fd_) != 0) {
    ok = false;
    error = errno;
  }
  fd_ = -1;
  if (error != 0) errno = error;
  return ok;
}

// Drops the pending bytes without writing them. ECANCELED makes later writes count as lost, unless
// an earlier error is already latched.
void CsvFile::discard() {
  pending_ = 0;
  headerPending_ = false;
  beforeFirstWrite_ = nullptr;
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  if (error_ == 0) error_ = ECANCELED;
}

std::uint64_t CsvFile::takeLostRows() {
  return csvTakeLostRows(this);
}

void CsvFile::setBeforeFirstWrite(std::function<bool()> gate) {
  beforeFirstWrite_ = std::move(gate);
}

// The interval is counted from the bytes written so far.
void CsvFile::setWriteback(std::uint64_t everyBytes) {
  writebackBytes_ = everyBytes;
  writebackFrom_ = written_;
}

// Only a hint: its result is ignored. After it, the next interval starts at written_.
void CsvFile::startWriteback() {
  if (fd_ < 0 || !unsynced_) return;
  if (writebackBytes_ > 0) {
    if (writebackFrom_ > written_) writebackFrom_ = written_;  // cut back
    if (written_ == writebackFrom_) return;
  }
  (void)fs_->startWriteback(fd_, static_cast<off_t>(writebackFrom_),
                            static_cast<off_t>(written_ - writebackFrom_));
  writebackFrom_ = written_;
}

// The pending bytes stay in the buffer and go to the new descriptor. written gives later
// truncation and writeback their offset in it.
void CsvFile::continueIn(int fd, std::uint64_t written) {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = fd;
  written_ = written;
}

namespace {

// Produces the same text as csvCreateOnFd's header: "t,a,b\n".
std::string headerText(const std::vector<std::string>& columns) {
  std::string header = "t";
  for (const std::string& c : columns) header += "," + c;
  return header + "\n";
}

class CsvFormat final : public RowFormat {
 public:
  std::string_view extension() const override { return ".csv"; }
  std::string header(const std::vector<std::string>& columns) const override {
    return headerText(columns);
  }
  std::unique_ptr<RowSink> create(StoreFs& fs, int fd, const std::string& path,
                                  const std::vector<std::string>& columns) const override {
    StoreFd held(fs, fd);  // closed unless the file takes it
    std::vector<const char*> names;
    names.reserve(columns.size());
    // The pointers into columns are valid only during this call; csvCreateOnFd copies the names
    // into the header before it returns.
    for (const std::string& c : columns) names.push_back(c.c_str());
    return std::unique_ptr<RowSink>(csvCreateOnFd(fs, held.release(), path.c_str(), names.data(),
                                                  static_cast<std::uint32_t>(columns.size())));
  }
  std::unique_ptr<RowSink> append(StoreFs& fs, int fd, const std::string& path,
                                  std::uint32_t count) const override {
    return std::unique_ptr<RowSink>(csvAppendOnFd(fs, fd, path.c_str(), count));
  }
  std::unique_ptr<RowSink> failed(const std::string& path, std::uint32_t count,
                                  int error) const override {
    return std::unique_ptr<RowSink>(csvCreateFailed(path.c_str(), count, error));
  }
};

}  // namespace

// One shared instance, constructed on first use.
const RowFormat& csvRowFormat() {
  static const CsvFormat format;
  return format;
}
