#pragma once
// The output writer: the last pipeline stage. It decodes CAN data frames and LIN frames with every
// database of the frame's bus and channel and appends one row per decoded message to the output
// file of that device, bus, channel, message, multiplexor groups, J1939 addresses, UTC day and run
// of continued input files:
//
//   <device><suffix>/<CAN|LIN><ch>_<message>[_<mux>_M<grp>...][_S<sa>][_D<da>]/yyyy/mm/dd/
//       <session>_<split><extension>
//
// The writer decides where a row goes; the file itself is a RowSink of the writer's RowFormat
// (CSV files, app/csv_file.h), which alone knows the extension, the header and the rows' text.
// The code: output_writer.cpp (the stage and the rows), output_files.cpp (which file a row goes
// to), output_rerun.cpp (taking rows out again and committing them).
//
// Files stay open across frames (and, with concat, across continued input files) until the UTC
// day changes, a new input file does not continue the previous one, or the writer is destroyed.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/converter_config.h"
#include "app/input_reader.h"
#include "app/store/output_store.h"
#include "decoding/message_db.h"
#include "decoding/pipeline_stage.h"
#include "platform/file_system.h"

// Counters for the run summary.
struct WriterStats {
  std::uint64_t files = 0;     // output files entered in the open-file map
  std::uint64_t messages = 0;  // decoded messages with at least one value in range
  std::uint64_t signals = 0;   // values in range
};

// Identity of a decoded frame; its 24-byte little-endian image goes into the file key.
struct FrameFileKey {
  std::uint64_t messageNameHash = 0;
  std::int32_t kind = 0;
  std::uint8_t channel = 0;
  std::uint32_t messageKey = 0;
  std::uint8_t sourceAddress = 0;
  std::uint8_t hasSourceAddress = 0;
  std::uint8_t destinationAddress = 0;
  std::uint8_t hasDestinationAddress = 0;
};

// An output file made in this run. The file is open while some key of the open-file map uses it.
struct OutputPathRecord {
  std::vector<std::string> columns;  // header of the file
  std::unique_ptr<RowSink> file;     // null while closed
  int error = 0;  // errno of a failure to make or write the file: it takes no more rows this run
  // Relative path without the extension (the key of createdPaths).
  const std::string* path = nullptr;
  std::uint64_t size = 0;  // bytes in the file when it was last closed
  // Where the rows of the input being converted begin: the end of the rows of the inputs that
  // ended before it (after the header for a file made in this run).
  std::uint64_t segmentStart = 0;
  bool hasSegments = false;  // rows of an ended input are in the file
  bool opened = false;       // the file was made (it failed later, or not at all)
  // The rows the file holds by input, in file order: of earlier runs (from the record) and of
  // the inputs of this run that ended.
  std::vector<IndexSegment> segments;
  std::uint64_t mark = 0;  // seq of the last input that listed it among its files
  // For a numbered twin made because the file at this path (without the extension) was kept:
  // that path. The twin takes its name once the kept file holds no rows of any input.
  std::string twinOf;
};

struct WriterCaches;
struct WriterInputs;

class OutputWriter : public PipelineStage, public ConvertedInputs {
 public:
  bool onFrame(BusFrame* frame) override;
  bool onNewFile(FileInfo* info, bool continues) override;
  bool onEndFile(FileInfo* info) override;
  int queueDelete(const FileInfo& info, std::function<void()> remove) override;
  int flushDeletes() override;
  ~OutputWriter() override;

  FileSystem* outputRoot = nullptr;
  // The databases of each bus by channel, indexed by Bus (see kBuses).
  std::array<const ChannelDbTable*, kBusCount> busTables{};
  std::string deviceName;  // alphanumerics of the serial number, exactly 15 bytes once set
  std::uint32_t currentSession = 0;
  std::uint32_t currentSplit = 0;
  std::uint16_t currentYear = 0;
  std::uint8_t currentMonth = 0;
  std::uint8_t currentDay = 0;
  bool concatEnabled = false;
  bool pgnSrcMerge = false;
  bool pgnDstMerge = false;
  const char* folderSuffix = "_out";
  // The format of the output files: their extension, header and rows.
  const RowFormat* format = nullptr;
  // Open files by file key; the files are owned by createdPaths.
  std::map<std::uint64_t, RowSink*> openFiles;
  WriterStats stats;
  // Every output file made in this run, by path without the extension. A path needed again after
  // its file was closed is reopened for appending, so no row written earlier is lost; keys that
  // lead to one path share its handle.
  std::map<std::string, OutputPathRecord> createdPaths;
  std::vector<OutputPathRecord*> openPaths;
  // Most output files open at once: the descriptor limit less a reserve for the input files.
  std::size_t maxOpenFiles = 4096;
  // Keys whose files were closed only for that limit: entering them again is not a new file.
  std::set<std::uint64_t> countedKeys;
  // What the writer remembers to find a row's file fast and reuses for every row (see
  // output_writer_parts.h). fileGeneration counts the closings of all files, which end every
  // remembered open file (the file-key memos and the file slots of the plans): whatever closes
  // a file must count here.
  std::unique_ptr<WriterCaches> caches;
  std::uint64_t fileGeneration = 0;
  // With -d: what an input wrote goes to disk (fsync) before its end-file event answers.
  bool syncFiles = false;
  // Folders below the output root that received new entries since the last sync (with syncFiles).
  std::set<std::string> unsyncedFolders;
  // Every call on the output tree goes through fs (the system's, unless a test puts another).
  StoreFs* fs = &systemStoreFs();
  int rootFolder = -1;  // descriptor of the output root, opened on first use
  // The device folder written now, its descriptor holding an exclusive advisory lock (flock), so
  // that two runs never write one device's files at once.
  int lockedFolder = -1;
  std::string lockedName;
  // The record of the locked device folder (journal of this run and rows of each input).
  OutputIndex index;
  // The inputs as the writer sees them: the one being converted and its losses, and with
  // syncFiles the batch of ended inputs waiting for their commit (see output_writer_parts.h).
  std::unique_ptr<WriterInputs> inputs;
  // A batch is committed when it holds this many inputs or input bytes.
  std::size_t batchInputs = 64;
  std::uint64_t batchMaxBytes = 1ull << 30;
};

OutputWriter* writerCreate(FileSystem* outputRoot, const ChannelDbTable* canTable,
                           const ChannelDbTable* linTable, bool noAppendRoot, bool concat,
                           bool pgnSrcMerge, bool pgnDstMerge);
// Closes every open output file and frees the writer. Accepts null.
void writerDestroy(OutputWriter* writer);

struct OutputWriterDeleter {
  void operator()(OutputWriter* writer) const { writerDestroy(writer); }
};
using OutputWriterPtr = std::unique_ptr<OutputWriter, OutputWriterDeleter>;
// The run counters, or null for a null writer.
const WriterStats* writerStats(const OutputWriter* writer);

// Stage operations. writerOnFrame and writerOnNewFile answer true: a row that cannot be written
// is counted as lost and the input goes on.
bool writerOnFrame(OutputWriter* writer, BusFrame* frame);
bool writerOnNewFile(OutputWriter* writer, FileInfo* info, bool continues);
// Writes the buffered rows of every open file (and with syncFiles puts them and the new folders
// on disk). False, with the number of lost rows logged, when a row of this input did not reach
// its file or a file or folder failed.
bool writerOnEndFile(OutputWriter* writer, FileInfo* info);

// The output file (a row sink) for a decoded frame, made on first use: its folders are made and
// entered one by one from the output root without following a symbolic link, and the device folder
// is locked first (waiting while another run holds it). A file that cannot be made is reported once
// (path and reason) and stands in the map as a failed file that refuses its rows. Null only when
// memory runs out.
RowSink* writerGetFile(OutputWriter* writer, const FrameFileKey* key, const DecodeResult* result,
                       FileSystem* root);

// The ASCII letters and digits of a UTF-8 text (characters of more than one byte are dropped).
std::string writerKeepAlnum(std::string_view text);
