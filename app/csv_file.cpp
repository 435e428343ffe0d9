#include "app/csv_file.h"

#include <new>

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
  const double* v = values;
  switch (count) {
    case 0:
      strAppendFormat(&row, "%f\n", time);
      break;
    case 1:
      strAppendFormat(&row, "%f,%f\n", time, v[0]);
      break;
    case 2:
      strAppendFormat(&row, "%f,%f,%f\n", time, v[0], v[1]);
      break;
    case 3:
      strAppendFormat(&row, "%f,%f,%f,%f\n", time, v[0], v[1], v[2]);
      break;
    case 4:
      strAppendFormat(&row, "%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3]);
      break;
    case 5:
      strAppendFormat(&row, "%f,%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3], v[4]);
      break;
    case 6:
      strAppendFormat(&row, "%f,%f,%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3], v[4], v[5]);
      break;
    case 7:
      strAppendFormat(&row, "%f,%f,%f,%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      break;
    case 8:
      strAppendFormat(&row, "%f,%f,%f,%f,%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                      v[7]);
      break;
    case 9:
      strAppendFormat(&row, "%f,%f,%f,%f,%f,%f,%f,%f,%f,%f\n", time, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                      v[7], v[8]);
      break;
    default:
      strAppendFormat(&row, "%f", time);
      for (std::uint32_t i = 0; i < count; ++i) strAppendFormat(&row, ",%f", v[i]);
      strAppendFormat(&row, "\n");
      break;
  }
  return std::fwrite(row.data(), 1, row.size(), file->file) == row.size();
}

void csvClose(CsvFile* file) {
  if (file == nullptr) return;
  std::fclose(file->file);
  delete file;
}
