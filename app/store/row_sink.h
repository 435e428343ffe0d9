#pragma once
// Where the output writer's rows go. The writer decides which file a row belongs to, where that
// file lies and when it is opened, synced and closed; a row sink is one such file of one layout of
// columns, and it alone knows the file's format: the name extension, the header and the text of a
// row. A `RowFormat` names the format and makes its sinks.
//
// A sink's file always ends at a row boundary. When a write fails, what reached the file is cut
// back to its last whole row, the sink keeps the error and takes no further rows, and every row
// that did not reach the file is counted as lost.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store_fs.h"

class RowSink {
 public:
  virtual ~RowSink() = default;

  // Adds one row, the time and then every value; buffered rows go to the file when the buffer is
  // full. False for a count that differs from the column count (nothing written or counted), and
  // when the sink has failed, now or before (the row is counted as lost).
  virtual bool writeRow(const double* values, std::uint32_t count, double time) = 0;
  // Writes the buffered rows to the file. False when the sink has failed, now or before.
  virtual bool flush() = 0;
  // Writes the buffered rows and closes the file. True when the sink never failed and the close
  // succeeded (a failed close leaves errno set). The sink takes no rows afterwards.
  virtual bool close() = 0;
  // Closes the file as it stands: buffered rows are dropped, nothing more is written and nothing
  // is counted (the owner undoes the input whose rows they were). The sink takes no rows
  // afterwards.
  virtual void discard() = 0;
  // The rows lost since the last call, which the call resets to 0.
  virtual std::uint64_t takeLostRows() = 0;

  // errno of the first failure (0: none); a sink that could not be made has one from the start.
  virtual int error() const = 0;
  // Name of the file in messages.
  virtual const std::string& path() const = 0;
  // The open file's descriptor, -1 for a sink whose file could not be made or is closed.
  virtual int descriptor() const = 0;
  // Bytes in the file, all of them whole rows (and the header), and bytes buffered for it.
  virtual std::uint64_t written() const = 0;
  virtual std::uint64_t buffered() const = 0;

  // Asked once before the first bytes reach the file (then dropped): the owner puts on disk what
  // must be there before them. A false answer fails that write like a write error (errno kept).
  virtual void setBeforeFirstWrite(std::function<bool()> gate) = 0;
  // Once `everyBytes` (> 0) were written since the last time, the system is asked to begin
  // writing them to the disk (without waiting), so that a later sync finds little left to do;
  // counted from the bytes written now.
  virtual void setWriteback(std::uint64_t everyBytes) = 0;
  // Asks the system now to begin writing what was written since it was last asked.
  virtual void startWriteback() = 0;
  // The file's bytes are on disk (its file system was synced).
  virtual void markSynced() = 0;
  // The file was replaced by a copy of its first `written` bytes (whole rows), open at fd, which
  // the sink takes over: the old descriptor is closed and the rows go on in the copy.
  virtual void continueIn(int fd, std::uint64_t written) = 0;

  // True once for a sink that failed, so that its owner reports the failure once.
  bool takeErrorReport() {
    if (error() == 0 || reported_) return false;
    reported_ = true;
    return true;
  }
  // The owner reported the sink's failure already.
  void markReported() { reported_ = true; }

 private:
  bool reported_ = false;
};

class RowFormat {
 public:
  virtual ~RowFormat() = default;
  // Extension of the files' names, with its dot: the writer's paths go without it.
  virtual std::string_view extension() const = 0;
  // The first line of a file with these columns (a file holding it takes their rows).
  virtual std::string header(const std::vector<std::string>& columns) const = 0;
  // A sink on a descriptor of fs open for writing (taken over, also when the answer is null; path
  // names the file in messages; every call on the file goes through fs): `create` starts an empty
  // file with the header, `append` goes on after the rows at the descriptor's present offset. Null
  // when memory runs out or the descriptor cannot be used.
  virtual std::unique_ptr<RowSink> create(StoreFs& fs, int fd, const std::string& path,
                                          const std::vector<std::string>& columns) const = 0;
  virtual std::unique_ptr<RowSink> append(StoreFs& fs, int fd, const std::string& path,
                                          std::uint32_t count) const = 0;
  // A sink for a file that could not be made (error: its errno): it refuses every row and counts
  // it as lost. Null when memory runs out.
  virtual std::unique_ptr<RowSink> failed(const std::string& path, std::uint32_t count,
                                          int error) const = 0;
};
