#include "app/csv_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// stb_sprintf's own digit generation, private to this file: values print exactly as its "%f"
// prints them, without parsing a format and passing arguments for every value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#define STB_SPRINTF_STATIC
#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_NOUNALIGNED
#include <stb/stb_sprintf.h>
#pragma GCC diagnostic pop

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

constexpr std::uint32_t kPrecision = 6;  // digits after the point, as "%f" prints them

}  // namespace

std::size_t csvFormatValue(double value, char* out) {
  alignas(8) char digits[512];  // the digits are stored as pairs
  const char* sn = nullptr;
  std::uint32_t l = 0;
  std::int32_t dp = 0;
  char* o = out;
  if (stbsp__real_to_str(&sn, &l, digits, &dp, value, kPrecision) != 0) *o++ = '-';
  if (!std::isfinite(value)) {  // "NaN" or "Inf"
    std::memcpy(o, sn, l);
    return static_cast<std::size_t>(o + l - out);
  }
  std::uint32_t trailingZeros = 0;
  if (dp <= 0) {
    // 0.000ddd: zeros after the point, then as many digits as the precision leaves room for.
    *o++ = '0';
    *o++ = '.';
    const std::uint32_t zeros = std::min(static_cast<std::uint32_t>(-dp), kPrecision);
    std::memset(o, '0', zeros);
    o += zeros;
    if (l + zeros > kPrecision) l = kPrecision - zeros;
    std::memcpy(o, sn, l);
    o += l;
    trailingZeros = kPrecision - (zeros + l);
  } else if (static_cast<std::uint32_t>(dp) >= l) {
    // ddd000.: every digit before the point.
    const std::uint32_t copied = std::max<std::uint32_t>(l, 1);
    std::memcpy(o, sn, copied);
    o += copied;
    if (copied < static_cast<std::uint32_t>(dp)) {
      std::memset(o, '0', static_cast<std::uint32_t>(dp) - copied);
      o += static_cast<std::uint32_t>(dp) - copied;
    }
    *o++ = '.';
    trailingZeros = kPrecision;
  } else {
    // ddd.ddd
    const std::uint32_t whole = static_cast<std::uint32_t>(dp);
    std::memcpy(o, sn, whole);
    o += whole;
    *o++ = '.';
    if (l - whole > kPrecision) l = kPrecision + whole;
    std::memcpy(o, sn + whole, l - whole);
    o += l - whole;
    trailingZeros = kPrecision - (l - whole);
  }
  std::memset(o, '0', trailingZeros);
  o += trailingZeros;
  return static_cast<std::size_t>(o - out);
}

namespace {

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
