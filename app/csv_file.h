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
#include "app/store/row_sink.h"
#include "platform/store_fs.h"

// Text of the value written last in a column: the same value, bit for bit, prints the same text.
struct CsvValueText {
  std::uint64_t bits = 0;
  std::uint8_t length = 0;  // 0: nothing remembered
  char text[23] = {};
};

// A CSV file of decoded values, the row sink of the output writer. Rows go to the file through a
// buffer of whole rows: the file always ends at a row boundary (see RowSink). Made by the csv*
// functions below; csvClose, or the owner's std::unique_ptr after close(), frees it.
class CsvFile final : public RowSink {
 public:
  ~CsvFile() override;
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  bool writeRow(const double* values, std::uint32_t count, double time) override;
  bool flush() override;
  bool close() override;
  void discard() override;
  std::uint64_t takeLostRows() override;
  int error() const override { return error_; }
  const std::string& path() const override { return path_; }
  int descriptor() const override { return fd_; }
  std::uint64_t written() const override { return written_; }
  std::uint64_t buffered() const override { return pending_; }
  void setBeforeFirstWrite(std::function<bool()> gate) override;
  void setWriteback(std::uint64_t everyBytes) override;
  void startWriteback() override;
  void markSynced() override { unsynced_ = false; }
  void continueIn(int fd, std::uint64_t written) override;

  // The buffer (its storage, for a check that it is reused) and the bytes it holds; where the
  // next writeback begins.
  const char* bufferData() const { return buffer_.get(); }
  std::size_t bufferCapacity() const { return capacity_; }
  std::uint64_t writebackFrom() const { return writebackFrom_; }

 private:
  CsvFile() = default;
  // A file on an open descriptor with a buffer for at least the header's bytes.
  static CsvFile* onFd(StoreFs& fs, int fd, const char* path, std::uint32_t count,
                       std::size_t headerBytes);
  // Writes the whole rows of the buffer. On a failure the file is cut back to the last whole row
  // that reached it, the rows after it are counted as lost and the file keeps the error.
  static bool writePending(CsvFile* file);
  friend CsvFile* csvCreateOnFd(StoreFs& fs, int fd, const char* path, const char* const* names,
                                std::uint32_t count);
  friend CsvFile* csvAppendOnFd(StoreFs& fs, int fd, const char* path, std::uint32_t count);
  friend CsvFile* csvCreateFailed(const char* path, std::uint32_t count, int error);
  friend bool csvWriteRow(CsvFile* file, const double* values, std::uint32_t count, double time);
  friend bool csvFlush(CsvFile* file);
  friend bool csvSync(CsvFile* file);
  friend std::uint64_t csvTakeLostRows(CsvFile* file);
  friend bool csvClose(CsvFile* file);

  StoreFs* fs_ = nullptr;           // the calls that reach the file (set with fd_)
  int fd_ = -1;                     // open output file, owned; -1 for a file that could not be made
  std::uint32_t columnCount_ = 0;   // value columns (the time column not counted)
  std::unique_ptr<char[]> buffer_;  // whole rows not yet written, then the row being formatted
  std::size_t capacity_ = 0;        // bytes of buffer
  std::size_t pending_ = 0;         // bytes of whole rows in buffer (the header included)
  bool headerPending_ = false;      // the header line is in buffer, not yet written
  bool unsynced_ = false;           // bytes were written since the file was last synced
  int error_ = 0;                   // errno of the first failure; then nothing more is written
  std::uint64_t written_ = 0;       // bytes in the file, all of them whole rows
  std::uint64_t lostRows_ = 0;      // rows that did not reach the file, since csvTakeLostRows
  std::string path_;                // name of the file in messages
  std::vector<CsvValueText> lastValues_;    // one per value column
  std::function<bool()> beforeFirstWrite_;  // see RowSink::setBeforeFirstWrite
  // With writebackBytes_ > 0: see RowSink::setWriteback.
  std::uint64_t writebackBytes_ = 0;
  std::uint64_t writebackFrom_ = 0;
};

// The CSV format of the output writer: ".csv" files, the header "t,<name>,...\n", rows as
// csvWriteRow writes them.
const RowFormat& csvRowFormat();

// Creates (or empties) "<path>.csv" and writes the header "t,<name>,...\n". Null when path is
// null or the file cannot be opened, or is not a file of its own (see fsOpenFileForWriting). The
// folders of the path must exist.
CsvFile* csvCreate(const char* path, const char* const* names, std::uint32_t count);

// Opens an existing "<path>.csv" for appending further rows of `count` values without writing a
// header again (used when a file made earlier in the run is needed again). Null on failure.
CsvFile* csvAppend(const char* path, std::uint32_t count);

// csvCreate and csvAppend on a descriptor of fs open for writing (taken over: closed by csvClose,
// also when the answer is null); path names the file in messages. Every later call on the file
// goes through fs. csvCreateOnFd expects an empty
// file; csvAppendOnFd goes on at the descriptor's present offset, the end of whole rows.
CsvFile* csvCreateOnFd(StoreFs& fs, int fd, const char* path, const char* const* names,
                       std::uint32_t count);
CsvFile* csvAppendOnFd(StoreFs& fs, int fd, const char* path, std::uint32_t count);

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

// The rows lost since the last call (see RowSink), which the call resets to 0.
std::uint64_t csvTakeLostRows(CsvFile* file);

// Writes the buffered rows, closes the file and frees the record. True when the file never
// failed and the close succeeded (a failed close leaves errno set). Accepts null (true).
bool csvClose(CsvFile* file);
