#include "app/csv_file.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "platform/string_append.h"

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
  csv->rowBuffer.reserve(256);
  return csv;
}

// Rows are formatted by one call for up to kValuesPerCall values: the argument lists of these calls
// are spelled out by templates, the formats ("%f,%f,...\n") are built once.
constexpr std::uint32_t kValuesPerCall = 64;

struct RowFormats {
  std::array<std::string, kValuesPerCall + 1> row;     // time and n values, line end
  std::string head;                                    // time and kValuesPerCall values
  std::array<std::string, kValuesPerCall + 1> middle;  // n values, each after a ','
  std::array<std::string, kValuesPerCall + 1> tail;    // n values, each after a ',', line end
};

const RowFormats& rowFormats() {
  static const RowFormats formats = [] {
    RowFormats f;
    std::string values;
    for (std::uint32_t n = 0; n <= kValuesPerCall; ++n) {
      f.row[n] = "%f" + values + "\n";
      f.middle[n] = values;
      f.tail[n] = values + "\n";
      values += ",%f";
    }
    f.head = "%f" + f.middle[kValuesPerCall];
    return f;
  }();
  return formats;
}

using RowCall = void (*)(std::string*, const char*, double, const double*);
using ChunkCall = void (*)(std::string*, const char*, const double*);

// The formats come from rowFormats(): '%f' conversions only, one per argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <std::size_t... I>
void rowCallWith(std::string* row, const char* format, double time, const double* values,
                 std::index_sequence<I...>) {
  strAppendFormat(row, format, time, values[I]...);
}
template <std::size_t N>
void rowCall(std::string* row, const char* format, double time, const double* values) {
  rowCallWith(row, format, time, values, std::make_index_sequence<N>{});
}
template <std::size_t... I>
void chunkCallWith(std::string* row, const char* format, const double* values,
                   std::index_sequence<I...>) {
  strAppendFormat(row, format, values[I]...);
}
#pragma GCC diagnostic pop
template <std::size_t N>
void chunkCall(std::string* row, const char* format, const double* values) {
  chunkCallWith(row, format, values, std::make_index_sequence<N>{});
}
template <std::size_t... N>
constexpr std::array<RowCall, sizeof...(N)> rowCalls(std::index_sequence<N...>) {
  return {&rowCall<N>...};
}
template <std::size_t... N>
constexpr std::array<ChunkCall, sizeof...(N)> chunkCalls(std::index_sequence<N...>) {
  return {&chunkCall<N + 1>...};
}

// kRowCalls[n]: time and n values; kChunkCalls[n - 1]: n values.
constexpr auto kRowCalls = rowCalls(std::make_index_sequence<kValuesPerCall + 1>{});
constexpr auto kChunkCalls = chunkCalls(std::make_index_sequence<kValuesPerCall>{});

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
  std::string& row = file->rowBuffer;
  row.clear();
  const RowFormats& formats = rowFormats();
  if (count <= kValuesPerCall) {
    kRowCalls[count](&row, formats.row[count].c_str(), time, values);
  } else {
    // Wide rows: the time and the first values, then the rest in groups, the line end last.
    kRowCalls[kValuesPerCall](&row, formats.head.c_str(), time, values);
    std::uint32_t done = kValuesPerCall;
    while (done < count) {
      const std::uint32_t n = std::min(count - done, kValuesPerCall);
      const std::string& format = done + n == count ? formats.tail[n] : formats.middle[n];
      kChunkCalls[n - 1](&row, format.c_str(), values + done);
      done += n;
    }
  }
  return std::fwrite(row.data(), 1, row.size(), file->file) == row.size();
}

void csvClose(CsvFile* file) {
  if (file == nullptr) return;
  std::fclose(file->file);
  delete file;
}
