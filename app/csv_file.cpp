#include "app/csv_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

CsvFile* csvOpen(const char* path, const char* mode, std::uint32_t count) {
  if (path == nullptr) return nullptr;
  std::string name(path);
  name += ".csv";
  std::FILE* f = std::fopen(name.c_str(), mode);
  if (f == nullptr) return nullptr;
  CsvFile* csv = new (std::nothrow) CsvFile;
  if (csv == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  csv->file = f;
  csv->columnCount = count;
  csv->rowBuffer.resize(512);
  csv->lastValues.resize(count);
  return csv;
}

}  // namespace

CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count) {
  CsvFile* csv = csvOpen(path, "wb", count);
  if (csv == nullptr) return nullptr;
  std::string header = "t,";
  for (std::uint32_t i = 0; i < count; ++i) {
    header += names[i];
    header += ',';
  }
  header.back() = '\n';
  // A failed header write shows up on the rows that follow.
  (void)std::fwrite(header.data(), 1, header.size(), csv->file);
  return csv;
}

CsvFile* csvAppend(const char* path, std::uint32_t count) { return csvOpen(path, "ab", count); }

bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time) {
  if (file == nullptr || count != file->columnCount) return false;
  if (file->lastValues.size() != count) file->lastValues.assign(count, CsvValueText{});
  std::string& row = file->rowBuffer;
  std::size_t used = 0;
  // Before each value: room for a separator, the longest value text and the line end.
  const auto makeRoom = [&row, &used]() {
    constexpr std::size_t kNeeded = kCsvValueTextMax + 2;
    if (row.size() - used < kNeeded) row.resize(std::max(row.size() * 2, used + kNeeded));
  };
  makeRoom();
  used += csvFormatValue(time, row.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    makeRoom();
    char* out = row.data() + used;
    *out++ = ',';
    std::uint64_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof bits);
    CsvValueText& last = file->lastValues[i];
    // Whole text buffers are copied (fixed sizes copy fastest); the room before each value covers
    // them and only `length` bytes count.
    if (last.length != 0 && last.bits == bits) {
      std::memcpy(out, last.text, sizeof last.text);
      used += 1 + last.length;
      continue;
    }
    const std::size_t length = csvFormatValue(values[i], out);
    if (length <= sizeof last.text) {
      last.bits = bits;
      last.length = static_cast<std::uint8_t>(length);
      std::memcpy(last.text, out, sizeof last.text);
    } else {
      last.length = 0;
    }
    used += 1 + length;
  }
  row[used++] = '\n';
  return std::fwrite(row.data(), 1, used, file->file) == used;
}

void csvClose(CsvFile* file) {
  if (file == nullptr) return;
  std::fclose(file->file);
  delete file;
}
