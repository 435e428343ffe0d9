#include "app/csv_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/file_system.h"

namespace {

// Bytes of a file's buffer: rows go to the file in writes of about this size.
constexpr std::size_t kCsvBufferBytes = 32 * 1024;
// Room before each value: a separator, the longest value text and the line end.
constexpr std::size_t kValueRoom = kCsvValueTextMax + 2;

CsvFile* csvOnFd(int fd, const char* path, std::uint32_t count, std::size_t headerBytes) {
  CsvFile* csv = new (std::nothrow) CsvFile;
  const std::size_t capacity = std::max(kCsvBufferBytes, headerBytes + kValueRoom);
  char* buffer = csv == nullptr ? nullptr : new (std::nothrow) char[capacity];
  if (buffer == nullptr) {
    delete csv;
    ::close(fd);
    return nullptr;
  }
  csv->fd = fd;
  csv->columnCount = count;
  csv->buffer.reset(buffer);
  csv->capacity = capacity;
  csv->path = path;
  csv->lastValues.resize(count);
  return csv;
}

// Writes the whole rows of the buffer. On a failure the file is cut back to the last whole row
// that reached it, the rows after it are counted as lost and the file keeps the error.
bool writePending(CsvFile* file) {
  if (file->error != 0) return false;
  const char* data = file->buffer.get();
  const std::size_t length = file->pending;
  std::size_t done = 0;
  int error = 0;
  if (file->beforeFirstWrite) {
    const std::function<bool()> gate = std::move(file->beforeFirstWrite);
    file->beforeFirstWrite = nullptr;
    if (!gate()) error = errno != 0 ? errno : EIO;
  }
  while (error == 0 && done < length) {
    const ssize_t n = ::write(file->fd, data + done, length - done);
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
  file->pending = 0;
  if (done > 0) file->unsynced = true;
  if (error == 0) {
    file->written += length;
    file->headerPending = false;
    if (file->writebackBytes > 0) {
      if (file->writebackFrom > file->written) file->writebackFrom = file->written;  // cut back
      if (file->written - file->writebackFrom >= file->writebackBytes) {
        (void)::sync_file_range(file->fd, static_cast<off_t>(file->writebackFrom),
                                static_cast<off_t>(file->written - file->writebackFrom),
                                SYNC_FILE_RANGE_WRITE);
        file->writebackFrom = file->written;
      }
    }
    return true;
  }
  std::size_t whole = done;
  while (whole > 0 && data[whole - 1] != '\n') --whole;
  if (whole != done) (void)::ftruncate(file->fd, static_cast<off_t>(file->written + whole));
  std::uint64_t lost = static_cast<std::uint64_t>(std::count(data + whole, data + length, '\n'));
  if (file->headerPending && whole == 0 && lost > 0) --lost;  // the header is no row
  file->headerPending = false;
  file->written += whole;
  file->lostRows += lost;
  file->error = error;
  return false;
}

}  // namespace

CsvFile* csvCreateOnFd(int fd, const char* path, const char* const* names, std::uint32_t count) {
  if (fd < 0 || path == nullptr) return nullptr;
  std::string header = "t,";
  for (std::uint32_t i = 0; i < count; ++i) {
    header += names[i];
    header += ',';
  }
  header.back() = '\n';
  CsvFile* csv = csvOnFd(fd, path, count, header.size());
  if (csv == nullptr) return nullptr;
  // The header goes to the file with the first rows.
  std::memcpy(csv->buffer.get(), header.data(), header.size());
  csv->pending = header.size();
  csv->headerPending = true;
  csv->unsynced = true;  // a new file: its folder entry is new too
  return csv;
}

CsvFile* csvAppendOnFd(int fd, const char* path, std::uint32_t count) {
  if (fd < 0 || path == nullptr) return nullptr;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) {
    ::close(fd);
    return nullptr;
  }
  CsvFile* csv = csvOnFd(fd, path, count, 0);
  if (csv != nullptr) csv->written = static_cast<std::uint64_t>(end);
  return csv;
}

CsvFile* csvCreateFailed(const char* path, std::uint32_t count, int error) {
  CsvFile* csv = new (std::nothrow) CsvFile;
  if (csv == nullptr) return nullptr;
  csv->columnCount = count;
  csv->error = error != 0 ? error : EIO;
  if (path != nullptr) csv->path = path;
  return csv;
}

namespace {

CsvFile* csvOpenPath(const char* path, const char* const* names, std::uint32_t count, bool append) {
  if (path == nullptr) return nullptr;
  const std::string name = std::string(path) + ".csv";
  const int fd = fsOpenFileForWriting(AT_FDCWD, name, !append);
  if (fd < 0) return nullptr;
  return append ? csvAppendOnFd(fd, name.c_str(), count)
                : csvCreateOnFd(fd, name.c_str(), names, count);
}

}  // namespace

CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count) {
  return csvOpenPath(path, names, count, false);
}

CsvFile* csvAppend(const char* path, std::uint32_t count) {
  return csvOpenPath(path, nullptr, count, true);
}

bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time) {
  if (file == nullptr || count != file->columnCount) return false;
  if (file->error != 0) {
    file->lostRows++;
    return false;
  }
  if (file->lastValues.size() != count) file->lastValues.assign(count, CsvValueText{});
  std::size_t start = file->pending;  // the row is formatted after the whole rows
  std::size_t used = start;
  char* row = file->buffer.get();
  // Before each value: room for it, or the whole rows go to the file first and the row begun so
  // far moves to the front; a row longer than the buffer grows it.
  const auto makeRoom = [file, &start, &used, &row]() -> bool {
    if (file->capacity - used >= kValueRoom) return true;
    if (start > 0) {
      file->pending = start;
      if (!writePending(file)) return false;
      std::memmove(row, row + start, used - start);
      used -= start;
      start = 0;
    }
    if (file->capacity - used < kValueRoom) {
      const std::size_t capacity = std::max(file->capacity * 2, used + kValueRoom);
      char* grown = new (std::nothrow) char[capacity];
      if (grown == nullptr) return false;
      std::memcpy(grown, row, used);
      file->buffer.reset(grown);
      file->capacity = capacity;
      row = grown;
    }
    return true;
  };
  CsvValueText* last = file->lastValues.data();
  // A row whose longest text fits leaves every check of makeRoom passing: it needs none.
  const bool check = file->capacity - used < (std::size_t{count} + 1) * kValueRoom;
  if (check && !makeRoom()) {
    file->lostRows++;
    return false;
  }
  used += csvFormatValue(time, row + used);
  static_assert(sizeof last->text == kCsvValueCopyBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (check && !makeRoom()) {
      file->lostRows++;
      return false;
    }
    char* out = row + used;
    *out++ = ',';
    std::uint64_t bits = 0;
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
  row[used++] = '\n';
  file->pending = used;
  // The next row of this file comes after rows of many others: the line it begins to fill is
  // asked for now, so that its bytes find it at hand.
  if (file->capacity - used > 64) __builtin_prefetch(row + used + 64, 1);
  return true;
}

bool csvFlush(CsvFile* file) {
  if (file == nullptr) return false;
  if (file->error != 0) return false;
  return file->pending == 0 || writePending(file);
}

bool csvSync(CsvFile* file) {
  if (!csvFlush(file)) return false;
  if (!file->unsynced) return true;
  if (!fsSyncDescriptor(file->fd)) {
    file->error = errno != 0 ? errno : EIO;
    return false;
  }
  file->unsynced = false;
  return true;
}

std::uint64_t csvTakeLostRows(CsvFile* file) {
  if (file == nullptr) return 0;
  const std::uint64_t lost = file->lostRows;
  file->lostRows = 0;
  return lost;
}

bool csvClose(CsvFile* file) {
  if (file == nullptr) return true;
  (void)csvFlush(file);
  bool ok = file->error == 0;
  int error = 0;
  if (file->fd >= 0 && ::close(file->fd) != 0) {
    ok = false;
    error = errno;
  }
  delete file;
  if (error != 0) errno = error;
  return ok;
}
