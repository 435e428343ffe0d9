#pragma once
// One CSV output file of decoded values: a header line naming the columns, then one line per
// decoded message with its time and values, all printed with "%f".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/csv_value_text.h"

// Text of the value written last in a column: the same value, bit for bit, prints the same text.
struct CsvValueText {
  std::uint64_t bits = 0;
  std::uint8_t length = 0;  // 0: nothing remembered
  char text[23] = {};
};

// Rows go to the file through a buffer of whole rows: the file always ends at a row boundary.
// When a write fails, what reached the file is cut back to its last whole row, the file keeps
// the error and takes no further rows, and every row that did not reach it is counted as lost.
struct CsvFile {
  int fd = -1;                     // open output file, owned; -1 for a file that could not be made
  std::uint32_t columnCount = 0;   // value columns (the time column not counted)
  std::unique_ptr<char[]> buffer;  // whole rows not yet written, then the row being formatted
  std::size_t capacity = 0;        // bytes of buffer
  std::size_t pending = 0;         // bytes of whole rows in buffer (the header included)
  bool headerPending = false;      // the header line is in buffer, not yet written
  bool unsynced = false;           // bytes were written since the file was last synced
  bool reported = false;           // the owner has reported `error`
  int error = 0;                   // errno of the first failure; then nothing more is written
  std::uint64_t written = 0;       // bytes in the file, all of them whole rows
  std::uint64_t lostRows = 0;      // rows that did not reach the file, since csvTakeLostRows
  std::string path;                // name of the file in messages
  std::vector<CsvValueText> lastValues;  // one per value column
  // Asked once before the first bytes reach the file (then dropped): the owner puts on disk what
  // must be there before them. A false answer fails that write like a write error (errno kept).
  std::function<bool()> beforeFirstWrite;
  // With writebackBytes > 0: once that many bytes were written since writebackFrom, the system is
  // asked to begin writing them to the disk (without waiting), so that a later sync of the file
  // or its file system finds little left to do.
  std::uint64_t writebackBytes = 0;
  std::uint64_t writebackFrom = 0;
};

// Creates (or empties) "<path>.csv" and writes the header "t,<name>,...\n". Null when path is
// null or the file cannot be opened, or is not a file of its own (see fsOpenFileForWriting). The
// folders of the path must exist.
CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count);

// Opens an existing "<path>.csv" for appending further rows of `count` values without writing a
// header again (used when a file made earlier in the run is needed again). Null on failure.
CsvFile* csvAppend(const char* path, std::uint32_t count);

// csvCreate and csvAppend on a descriptor open for writing (taken over: closed by csvClose, also
// when the answer is null); path names the file in messages. csvCreateOnFd expects an empty
// file; csvAppendOnFd goes on at the descriptor's present offset, the end of whole rows.
CsvFile* csvCreateOnFd(int fd, const char* path, const char* const* names, std::uint32_t count);
CsvFile* csvAppendOnFd(int fd, const char* path, std::uint32_t count);

// A file that could not be made (error: its errno): every row written to it is refused and
// counted as lost. Null when memory runs out.
CsvFile* csvCreateFailed(const char* path, std::uint32_t count, int error);

// Adds one row, the time and then every value, to the buffer; the buffer goes to the file when
// full. False for a null file or a count that differs from the column count (nothing written),
// and when the file has failed, now or before (the row is counted as lost).
bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time);

// Writes the buffered rows to the file. False when the file has failed, now or before.
bool csvFlush(CsvFile* file);

// csvFlush, then makes the system put the file on disk (fsync) when anything was written since
// the last sync. False when the file has failed, now or before (a failed sync sets the error).
bool csvSync(CsvFile* file);

// The rows lost since the last call (see CsvFile), which the call resets to 0.
std::uint64_t csvTakeLostRows(CsvFile* file);

// Writes the buffered rows, closes the file and frees the record. True when the file never
// failed and the close succeeded (a failed close leaves errno set). Accepts null (true).
bool csvClose(CsvFile* file);
