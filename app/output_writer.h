#pragma once
// The output writer: the last pipeline stage. It decodes CAN data frames and LIN frames with every
// database of the frame's bus and channel and appends one row per decoded message to the output
// file of that device, bus, channel, message, multiplexor groups, J1939 addresses, UTC day and run
// of continued input files:
//
//   <device><suffix>/<CAN|LIN><ch>_<message>[_<mux>_M<grp>...][_S<sa>][_D<da>]/yyyy/mm/dd/
//       <session>_<split><extension>
//
// The writer decodes the rows; where each goes is the output store's (app/store/output_store.h):
// its file router chooses the file, a RowSink of the router's RowFormat (CSV files,
// app/csv_file.h), which alone knows the extension, the header and the rows' text, and its
// device folder holds the folder's lock and record and takes rows out again and commits them.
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

struct WriterCaches;

class OutputWriter : public PipelineStage, public ConvertedInputs {
 public:
  bool onFrame(BusFrame* frame) override;
  bool onNewFile(FileInfo* info, bool continues) override;
  bool onEndFile(FileInfo* info) override;
  int queueDelete(const FileInfo& info, std::function<void()> remove) override;
  int flushDeletes() override;
  ~OutputWriter() override;

  OutputWriter() = default;
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Every call on the output tree goes through fs (the system's, unless a test puts another).
  void setStoreFs(StoreFs* fs) { folder_.setFs(fs); }
  // With -d: what an input wrote goes to disk (fsync) before its end-file event answers.
  void setSyncFiles(bool sync) { folder_.setSyncFiles(sync); }
  FileRouter& router() { return router_; }
  DeviceFolder& folder() { return folder_; }

  FileSystem* outputRoot = nullptr;
  // The databases of each bus by channel, indexed by Bus (see kBuses).
  std::array<const ChannelDbTable*, kBusCount> busTables{};
  // The device, session, split and UTC day of the files written now; namingWhole: set by a
  // new-file event that did not end half way (memory ran out), so that a continued input may go
  // on with it.
  FileNaming naming;
  bool namingWhole = false;
  bool concatEnabled = false;
  WriterStats stats;
  // What the writer remembers to find a row's file fast and reuses for every row (see
  // output_writer.cpp): the file slots of the plans end with the router's generation().
  std::unique_ptr<WriterCaches> caches;
  // The input being converted as the store sees it.
  CurrentInput input;
  // Between the current input's new-file event and the end of its end-file event: still set at
  // the next input or at the end, its end did not complete (memory ran out).
  bool inputOpen = false;
  std::set<InputKey> endedWhole;  // inputs of this run whose rows are all in the output

 private:
  DeviceFolder folder_{&input};
  FileRouter router_{&naming, &input, &folder_};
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
