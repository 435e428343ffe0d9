#pragma once
// The file router: which output file a decoded row goes to. A frame's file key (device, frame
// identity, names of the decoded values) leads to a path relative to the output root
//
//   <device><suffix>/<CAN|LIN><ch>_<message>[_<mux>_M<grp>...][_S<sa>][_D<da>]/yyyy/mm/dd/
//       <session>_<split><extension>
//
// and the path to a RowSink of the router's RowFormat: made with its header, appended to (a file
// of an earlier run, or one of this run closed since), or kept with the rows going to a numbered
// twin. The router owns every output file made in this run (OutputPathRecord), the open-file map
// and its limit, the keys counted as files and the file generation, and closes or discards the
// open files. The device folder (app/store/device_folder.h) is locked before a file is opened.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/store/record.h"
#include "app/store/row_sink.h"
#include "app/store/store_input.h"
#include "decoding/signal_decode.h"
#include "platform/file_system.h"

class DeviceFolder;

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

// What names the files of the input being converted; the output writer keeps it up to date.
struct FileNaming {
  std::string deviceName;  // alphanumerics of the serial number, exactly 15 bytes once set
  const char* folderSuffix = "_out";
  std::uint32_t session = 0;
  std::uint32_t split = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool pgnSrcMerge = false;
  bool pgnDstMerge = false;
};

// An output file made in this run. The file is open while some key of the open-file map uses it.
struct OutputPathRecord {
  std::vector<std::string> columns;  // header of the file
  std::unique_ptr<RowSink> file;     // null while closed
  int error = 0;  // errno of a failure to make or write the file: it takes no more rows this run
  // Relative path without the extension (the key of the router's paths).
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

// The 24-byte key image of a frame, with the merged addresses cleared, as three words.
struct FileKeyImage {
  std::uint64_t words[3] = {0, 0, 0};
  bool operator==(const FileKeyImage& other) const = default;
};

struct FileKeyImageHash {
  std::size_t operator()(const FileKeyImage& image) const {
    std::uint64_t h = image.words[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ image.words[1]) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ image.words[2]) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// A file key computed earlier for the current device. `file` is the open file of the key while
// `generation` equals the router's generation().
struct FileKeyMemo {
  std::vector<std::uint32_t> nameHashes;
  std::uint64_t fileKey = 0;
  RowSink* file = nullptr;
  std::uint64_t generation = 0;
};

class FileRouter {
 public:
  FileRouter(const FileNaming* naming, CurrentInput* input, DeviceFolder* folder)
      : naming_(naming), input_(input), folder_(folder) {}
  FileRouter(const FileRouter&) = delete;
  FileRouter& operator=(const FileRouter&) = delete;

  // The format of the output files: their extension, header and rows.
  void setFormat(const RowFormat* format) { format_ = format; }
  const RowFormat& format() const { return *format_; }
  // Most output files open at once.
  void setMaxOpenFiles(std::size_t count) { maxOpenFiles_ = count; }

  // The output file (a row sink) for a decoded frame, made on first use: its folders are made and
  // entered one by one from the output root without following a symbolic link, and the device
  // folder is locked first (waiting while another run holds it). A file that cannot be made is
  // reported once (path and reason) and stands in the map as a failed file that refuses its rows.
  // Null only when memory runs out.
  RowSink* fileFor(const FrameFileKey* key, const DecodeResult* result, FileSystem* root);

  // Takes the rows a file lost into the losses of the current input and reports its failure once.
  void collectLoss(RowSink* file);
  // Closes every open file. forLimit: closed only to free descriptors; the keys then stay counted.
  void closeAll(bool forLimit = false);
  // Closes every open file as it stands: buffered rows are dropped, nothing more is written.
  void discardAll();
  // Forgets every file of this run (after discardAll, when the device folder is given up).
  void forgetAll();
  // Forgets the files that refused the rows of a skipped input.
  void forgetRefused();

  // The first component of every relative path of the current device.
  std::string deviceFolderName() const;
  // The path of a record relative to its device folder, with the extension.
  std::string pathInDevice(const OutputPathRecord& record) const;

  // Every closing of files counts here: it ends every remembered open file.
  std::uint64_t generation() const { return fileGeneration_; }
  // Output files entered in the open-file map (the run summary's count).
  std::uint64_t filesEntered() const { return filesEntered_; }
  const std::vector<OutputPathRecord*>& openPaths() const { return openPaths_; }
  const std::map<std::uint64_t, RowSink*>& openFiles() const { return openFiles_; }

  // The record of a relative path (without the extension) made in this run, or null.
  OutputPathRecord* recordOf(const std::string& relative);
  // The twin made in this run because the file at baseRelative was kept, or null.
  OutputPathRecord* twinOf(const std::string& baseRelative);
  // The record of a twin takes the path of the file it was made for.
  void renameTwin(OutputPathRecord* twin);
  // Forgets a record whose file was removed.
  void forget(OutputPathRecord* record);

 private:
  enum class ExistingFile;
  using PathMap = std::map<std::string, OutputPathRecord>;

  void closeFile(OutputPathRecord* record);
  FileKeyMemo* fileKeyMemo(const FrameFileKey* key, const DecodeResult* result);
  std::uint64_t fileKey(const std::uint8_t image[24], const DecodeResult* result) const;
  std::string relativePath(const FrameFileKey* key, const DecodeResult* result) const;
  int openOutputFile(FileSystem* root, const std::string& relative, bool append, int* error);
  PathMap::iterator pathForColumns(const std::vector<std::string>& columns, std::string* relative);
  PathMap::iterator twinMadeBefore(const std::string& relative,
                                   const std::vector<std::string>& columns);
  ExistingFile existingFile(const std::string& relative, const std::vector<std::string>& columns,
                            std::vector<IndexSegment>* segments);
  std::unique_ptr<RowSink> openSink(FileSystem* root, const std::string& relative,
                                    const std::vector<std::string>& columns, bool reopen,
                                    int failedBefore);

  const FileNaming* naming_;
  CurrentInput* input_;
  DeviceFolder* folder_;
  const RowFormat* format_ = nullptr;
  // Open files by file key; the files are owned by createdPaths_.
  std::map<std::uint64_t, RowSink*> openFiles_;
  // Every output file made in this run, by path without the extension. A path needed again after
  // its file was closed is reopened for appending, so no row written earlier is lost; keys that
  // lead to one path share its handle.
  PathMap createdPaths_;
  std::vector<OutputPathRecord*> openPaths_;
  // Most output files open at once: the descriptor limit less a reserve for the input files.
  std::size_t maxOpenFiles_ = 4096;
  // Keys whose files were closed only for that limit: entering them again is not a new file.
  std::set<std::uint64_t> countedKeys_;
  // Counts the closings of all files, which end every remembered open file (the file-key memos
  // and the output writer's file slots): whatever closes a file must count here.
  std::uint64_t fileGeneration_ = 0;
  std::uint64_t filesEntered_ = 0;
  // File keys by key image for the device keyMemoDevice_: the key depends only on the device
  // name, the key image and the name hashes of the decoded values, so each combination is hashed
  // once.
  std::unordered_map<FileKeyImage, std::vector<FileKeyMemo>, FileKeyImageHash> keyMemo_;
  std::string keyMemoDevice_;
};

// The ASCII letters and digits of a UTF-8 text (characters of more than one byte are dropped).
std::string writerKeepAlnum(std::string_view text);
