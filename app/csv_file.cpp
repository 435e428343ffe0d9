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
  // stbsp__real_to_str writes the significant digits so that they end at digits + 64 (zero
  // alone at digits + 0). With '0' around them, the whole part and the six decimals of every
  // value below 1e32 come out by copies of fixed length: "%f" pads with exactly these zeros.
  constexpr std::ptrdiff_t kZeroed = 96;
  alignas(8) char digits[512];  // the digits are stored as pairs
  std::memset(digits, '0', kZeroed);
  const char* sn = nullptr;
  std::uint32_t l = 0;
  std::int32_t dp = 0;  // digits before the point
  char* o = out;
  if (stbsp__real_to_str(&sn, &l, digits, &dp, value, kPrecision) != 0) *o++ = '-';
  if (!std::isfinite(value)) {  // "NaN" or "Inf"
    std::memcpy(o, sn, 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  // Whole part: "0" below 1, else the digits and zeros up to the point.
  constexpr std::int32_t kWholeCopy = 32;
  if (dp <= 0) {
    *o++ = '0';
  } else if (dp <= kWholeCopy && sn + kWholeCopy <= digits + kZeroed) {
    std::memcpy(o, sn, kWholeCopy);
    o += dp;
  } else {
    std::memcpy(o, sn, l);
    std::memset(o + l, '0', static_cast<std::uint32_t>(dp) - l);
    o += dp;
  }
  *o++ = '.';
  // Decimals: the digits after the point (zeros between the point and the first digit of a value
  // below 0.1, zeros after the last one), cut after six.
  char decimals[8];
  if (dp >= static_cast<std::int32_t>(l)) {
    std::memset(decimals, '0', sizeof decimals);
  } else {
    std::memcpy(decimals, sn + std::max<std::int32_t>(dp, -static_cast<std::int32_t>(kPrecision)),
                sizeof decimals);
  }
  std::memcpy(o, decimals, kPrecision);
  return static_cast<std::size_t>(o + kPrecision - out);
}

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
