#pragma once
// One CSV output file of decoded values: a header line naming the columns, then one line per
// decoded message with its time and values, all printed with "%f".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/csv_value_text.h"

// Text of the value written last in a column: the same value, bit for bit, prints the same text.
struct CsvValueText {
  std::uint64_t bits = 0;
  std::uint8_t length = 0;  // 0: nothing remembered
  char text[23] = {};
};

struct CsvFile {
  std::FILE* file = nullptr;       // open output file, owned
  std::uint32_t columnCount = 0;   // value columns (the time column not counted)
  std::string rowBuffer;           // storage for the text of a row, reused for every row
  std::vector<CsvValueText> lastValues;  // one per value column
};

// Creates (or empties) "<path>.csv" and writes the header "t,<name>,...\n". Null when path is
// null or the file cannot be opened. The folders of the path must exist.
CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count);

// Opens an existing "<path>.csv" for appending further rows of `count` values without writing a
// header again (used when a file made earlier in the run is needed again). Null on failure.
CsvFile* csvAppend(const char* path, std::uint32_t count);

// Writes one row: the time, then every value. False for a null file, a count that differs from
// the column count (nothing written) or a short write.
bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time);

// Closes the file and frees the record. Accepts null.
void csvClose(CsvFile* file);
