#pragma once
// Which reader is which: InputReader (here) walks the input paths and feeds each file's frames to
// the pipeline; MdfReaderHandle (input/mdf_bus_log_reader.h) is the bus-log reader of one file,
// which InputReader opens for each file it converts; mdf::MdfReader (input/mdf/) is the MDF
// library below it, which reads the file format and depends on nothing of this program.
//
// The run loop: walks the input paths (folders recursively, entries in byte order of their
// names), converts every bus-log file (extensions mf4, mfc, mfe, mfm in any case) through the
// first pipeline stage, and reports each path's outcome as result bits (app/input_result.h):
//   0 converted, skipped (other extension, repeated file, folder walked already)
//   1 path missing
//   2 no password for an encrypted file, or not decryptable
//   4 compressed file not decompressible
//   8 file failed (open, buffer, container, MDF, header, records, stage, close), or a path that
//     cannot be read: its query fails, a folder that cannot be listed, an entry of a folder
//     whose query fails or a symbolic link whose target is missing (each with a message)
//   129 neither a regular file nor a folder
// A folder answers the OR of its entries; readerRun the OR over the listed paths, or 129 at once
// when a listed path cannot be queried.
//
// No row twice: a folder (by device and inode) is walked once per run, also when a link leads
// back to it; a file whose device serial, session and split were converted earlier in the run,
// with or without other files between, is a repeated file (no stage event, never deleted).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app_options.h"
#include "app/input_result.h"
#include "decoding/pipeline_stage.h"
#include "input/file_info.h"
#include "input/mdf_bus_log_reader.h"
#include "platform/file_system.h"

// Deletes converted inputs (-d) once their rows are on disk, several at a time: the output writer
// does it. The answers are result bits of inputs whose deletion was decided in the call
// (kInputFailed for an input that is kept after all, with its message).
class ConvertedInputs {
 public:
  virtual ~ConvertedInputs() = default;
  // An input that was converted with result kInputOk; `remove` deletes it (logging a failure,
  // which leaves the result kInputOk).
  virtual int queueDelete(const FileInfo& info, std::function<void()> remove) = 0;
  // Puts the rows of every queued input on disk and deletes those inputs.
  virtual int flushDeletes() = 0;
};

struct InputReader {
  FileSystem* inputRoot = nullptr;   // not owned
  FileSystem* outputRoot = nullptr;  // not owned
  bool makeOutputFolders = false;
  std::uint64_t totalBytes = 0;          // sizes of all files with an accepted extension
  std::uint64_t recordCount = 0;         // records handed to the first stage
  std::uint64_t fileCount = 0;           // files with an accepted extension
  AppSettings* settings = nullptr;       // not owned
  PipelineStage* firstStage = nullptr;   // not owned
  FileInfo previousFile;                 // last file whose header check passed
  MdfReaderHandle* mdfHandle = nullptr;  // reader of the file being converted
  // Device and inode of every folder walked in this run.
  std::set<std::pair<std::uint64_t, std::uint64_t>> walkedFolders;
  // Serial, session and split of every file handed to the first stage in this run.
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> convertedFiles;
  // With deleteConverted: who deletes the converted inputs; null: each is deleted at once.
  ConvertedInputs* converted = nullptr;
  // Result bits that queueDelete answered, OR-ed into readerRun's answer.
  int deferredResult = kInputOk;
};

// Null when a pointer argument is null or memory runs out. Installs the MDF library's log bridge.
InputReader* readerCreate(FileSystem* inputRoot, FileSystem* outputRoot, int mode,
                          AppSettings* settings, PipelineStage* firstStage);
// Accepts null.
void readerDestroy(InputReader* reader);

struct InputReaderDeleter {
  void operator()(InputReader* reader) const { readerDestroy(reader); }
};
using InputReaderPtr = std::unique_ptr<InputReader, InputReaderDeleter>;
// Converts the listed paths in order; the OR of their result bits, or kRunAborted (129).
int readerRun(InputReader* reader, const std::vector<std::string>& paths);
// Converts one file or folder (recursively); its result bits.
int readerProcessPath(InputReader* reader, std::string_view path, std::string_view outputPath);
