#pragma once
// What the output writer's three source files share (output_writer.cpp: the stage and the rows;
// output_files.cpp: which file a row goes to; output_rerun.cpp: taking rows out and committing
// them). Only they include it.

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/output_writer.h"
#include "decoding/message_plan.h"
#include "decoding/signal_decode.h"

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

// A file key computed earlier for the current device: the key depends only on the device name,
// the key image and the name hashes of the decoded values, so each combination is hashed once.
// `file` is the open file of the key while `generation` equals the writer's fileGeneration.
struct FileKeyMemo {
  std::vector<std::uint32_t> nameHashes;
  std::uint64_t fileKey = 0;
  RowSink* file = nullptr;
  std::uint64_t generation = 0;
};

// The UTC date of one day, by its number of days since 1970-01-01.
struct UtcDayMemo {
  bool valid = false;
  std::int64_t dayNumber = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
};

// The output file that a message's rows went to last for one frame kind, channel, address set and
// choice of multiplex groups; valid while `generation` equals the writer's fileGeneration.
struct PlanFileSlot {
  std::uint64_t generation = 0;
  std::int32_t kind = 0;
  std::uint8_t channel = 0;
  std::uint32_t addresses = 0;  // the key's four address bytes
  PlanSelection selection;
  RowSink* file = nullptr;
};

// The files a message's rows went to: the last one used, inline, and a few others.
struct MessageFiles {
  PlanFileSlot last;
  std::vector<PlanFileSlot> others;
  std::uint32_t nextReplaced = 0;  // slot of `others` to replace when they are full
};

// A database's compiled plan and, per message of the plan, the files its rows went to.
struct WriterPlan {
  const MessageDb* db = nullptr;
  std::unique_ptr<DbPlan> plan;
  std::vector<MessageFiles> files;  // by index of the message in the plan
};

// The input being converted, or one that ended and waits for its commit.
struct WriterInput {
  InputKey key;
  InputIdentity identity;
  std::int64_t openedNs = 0;
  std::string inputPath;                // as the reader names it (messages)
  std::string fullPath;                 // as the system names it
  std::vector<CommitSegment> segments;  // its rows, per file (relative to its device folder)
};

// An input that -d deletes once the rows of its batch are on disk.
struct QueuedDelete {
  InputIdentity identity;
  std::string inputPath;
  std::string fullPath;
  std::function<void()> remove;
};

// The inputs of the run as the writer sees them.
struct WriterInputs {
  // The input being converted (counted by seq) and the records of files it closed.
  WriterInput current;
  std::uint64_t seq = 0;
  std::vector<OutputPathRecord*> closedRecords;
  // Losses of the current input: rows that did not reach their file, and failures that lost no
  // counted row (a file or folder that could not be synced or closed).
  std::uint64_t lostRows = 0;
  bool failed = false;
  // The current input is not converted: another run converted it, or its path names another
  // file now (decided when its device folder is locked).
  bool skip = false;
  bool checked = false;  // the check above was made for the current input
  // Between the current input's new-file event and the end of its end-file event: still set at
  // the next input or at the end, its end did not complete (memory ran out).
  bool open = false;
  // With syncFiles, a batch: inputs that ended whole but whose rows are not yet synced and
  // committed, and the inputs to delete once they are.
  std::vector<WriterInput> uncommitted;
  std::vector<QueuedDelete> deletes;
  std::uint64_t batchBytes = 0;
  std::set<InputKey> endedWhole;  // inputs of this run whose rows are all in the output
  int deferredResult = 0;         // result bits of a batch committed outside queueDelete
};

// What the writer remembers to find a row's file fast, and what it reuses for every row.
struct WriterCaches {
  // File keys by key image for the device keyMemoDevice.
  std::unordered_map<FileKeyImage, std::vector<FileKeyMemo>, FileKeyImageHash> keyMemo;
  std::string keyMemoDevice;
  UtcDayMemo lastDay;  // date of the day of the last frame time
  // Plans of the databases met so far (compiled before their first frame) and the decoded
  // values of the frame being written.
  std::vector<WriterPlan> plans;
  std::vector<PlanValue> planValues;
  PlanReport planReport;
  std::vector<double> rowValues;  // values of the row being written, reused for every row
  DecodeResult decoded;           // the message being written, reused for every decoding
};

// Takes the rows a file lost into the losses of the current input and reports its failure once.
void collectLoss(OutputWriter* writer, RowSink* file);

// Closes every open file. forLimit: closed only to free descriptors; the keys then stay counted.
void closeAllFiles(OutputWriter* writer, bool forLimit = false);

// Closes every open file as it stands: buffered rows are dropped, nothing more is written.
void discardAllFiles(OutputWriter* writer);

// Gives the device folder up as a crash would: every open file is closed as it stands, the
// record is closed without its end and the lock ends; what this run knew of the folder's files
// is forgotten, and the ended inputs waiting for their commit are kept (their deletion
// reported as failed; report: with a message each, which needs memory). Opening the folder again
// recovers it.
void abandonFolder(OutputWriter* writer, bool report = true);

// Opens the device folder's record once and closes it again, which recovers a conversion that
// did not end. quiet: without recovery's own messages.
void recoverFolder(OutputWriter* writer, const std::string& device, bool quiet);

// Takes the exclusive lock of an open device folder, waiting while another run holds it.
bool lockFolder(StoreFs& fs, int fd, const std::string& shownPath);

// The first component of every relative path of the current device.
std::string deviceFolderName(const OutputWriter* writer);

// Commits what waits for its commit while the device folder is still held, then closes its
// record and ends its lock.
void releaseDeviceFolder(OutputWriter* writer);

// Whether st is the file of id: the same device and inode, and with contentToo also the same
// size and modification time.
bool sameFile(const struct stat& st, const InputIdentity& id, bool contentToo);

// Under the device folder's lock, before the first row of the current input: an input whose path
// no longer names the opened file (removed or replaced while this run waited), or that another
// run converted after this run opened it, is skipped.
void checkInput(OutputWriter* writer);

// Locks the current device's folder (made when `make`, else only when it exists) and reads its
// record, unless it is held already. False with errno set when it cannot be had (ENOENT: it does
// not exist and make is false).
bool lockDevice(OutputWriter* writer, FileSystem* root, bool make,
                std::vector<std::string>* changed);

// Arms the check that runs before the current input's first bytes reach an open file: its rows
// of an earlier conversion are taken out, and with -d the journal is put on disk first.
void armFirstWrite(OutputWriter* writer, OutputPathRecord* record);

// Takes every row of the current input out of the files again: each file is cut back to where
// the input's rows began, and a file that holds no other rows is removed.
void rollbackInput(OutputWriter* writer);

// Records the current input's rows (the bytes each file gained since it began) as committed.
bool commitInput(OutputWriter* writer);

// Puts the rows of the ended inputs on disk (every open file and new folder synced once),
// commits them in the record, then deletes the queued inputs whose paths still name the files
// that were converted. The result bits: kInputFailed for each input kept.
int commitBatch(OutputWriter* writer);
