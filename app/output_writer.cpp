#include "app/output_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string_view>

#include "app/csv_file.h"
#include "app/run_signals.h"
#include "decoding/signal_decode.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/path.h"
#include "platform/string_append.h"

namespace {

constexpr std::size_t kDeviceNameLength = 15;
// With -d, each CSV file's writeback begins every this many bytes written.
constexpr std::uint64_t kWritebackBytes = 4 << 20;

std::string pathInDevice(const OutputWriter* writer, const OutputPathRecord& record);

// Takes the rows a file lost into the losses of the current input and reports its failure once.
void collectLoss(OutputWriter* writer, RowSink* file) {
  if (file == nullptr) return;
  writer->lostRows += file->takeLostRows();
  if (file->takeErrorReport()) {
    writer->inputFailed = true;
    BC_LOG(kLogError, "Could not write output file %s: %s", logEscape(file->path()).c_str(),
           fsErrorText(file->error()));
  }
}

// Writes what an open file holds (with syncFiles its way to the disk begins: the batch's commit
// syncs the file system once), then closes it. (A file whose input ended and that is closed
// later is not asked twice to begin its way to the disk.)
void closeFile(OutputWriter* writer, OutputPathRecord* record) {
  const std::unique_ptr<RowSink> file = std::move(record->file);
  (void)file->flush();
  if (writer->syncFiles) file->startWriteback();
  collectLoss(writer, file.get());
  record->size = file->written();
  writer->closedRecords.push_back(record);
  if (file->error() != 0) {
    record->error = file->error();
    (void)file->close();
    return;
  }
  const std::string path = file->path();
  if (!file->close()) {
    record->error = errno != 0 ? errno : EIO;
    writer->inputFailed = true;
    BC_LOG(kLogError, "Could not close output file %s: %s", logEscape(path).c_str(),
           std::strerror(record->error));
  }
}

// Closes every open file. forLimit: closed only to free descriptors; the keys then stay counted.
void closeAllFiles(OutputWriter* writer, bool forLimit = false) {
  if (forLimit) {
    for (const auto& [key, file] : writer->openFiles) writer->countedKeys.insert(key);
  } else {
    writer->countedKeys.clear();
  }
  for (OutputPathRecord* record : writer->openPaths) closeFile(writer, record);
  writer->openPaths.clear();
  writer->openFiles.clear();
  writer->fileGeneration++;
}

// Little-endian image of the key as it is hashed.
void keyImage(const FrameFileKey& key, std::uint8_t out[24]) {
  std::memset(out, 0, 24);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(key.messageNameHash >> (8 * i));
  const std::uint32_t kind = static_cast<std::uint32_t>(key.kind);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(kind >> (8 * i));
  out[12] = key.channel;
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(key.messageKey >> (8 * i));
  out[20] = key.sourceAddress;
  out[21] = key.hasSourceAddress;
  out[22] = key.destinationAddress;
  out[23] = key.hasDestinationAddress;
}

std::uint64_t fileKey(const OutputWriter* writer, const std::uint8_t image[24],
                      const DecodeResult* result) {
  Md5Context ctx;
  md5Init(&ctx);
  md5Update(&ctx, reinterpret_cast<const std::uint8_t*>(writer->deviceName.data()),
            static_cast<std::uint32_t>(writer->deviceName.size()));
  md5Update(&ctx, image, 24);
  for (const DecodedSignal& value : *result->values) {
    std::uint8_t hash[4];
    for (int i = 0; i < 4; ++i) hash[i] = static_cast<std::uint8_t>(value.nameHash >> (8 * i));
    md5Update(&ctx, hash, sizeof hash);
  }
  std::uint8_t digest[16];
  md5Final(&ctx, digest);
  std::uint64_t fk = 0;
  for (int i = 0; i < 8; ++i) fk |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return fk;
}

bool sameNameHashes(const std::vector<std::uint32_t>& hashes, const DecodedVector& values) {
  if (hashes.size() != values.size()) return false;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != values[i].nameHash) return false;
  }
  return true;
}

// Bounds the remembered keys of one device; past it they are computed afresh.
constexpr std::size_t kMaxKeyMemoImages = 1u << 16;

// The remembered file key of a frame, computed on first use.
FileKeyMemo* fileKeyMemo(OutputWriter* writer, const FrameFileKey* key,
                         const DecodeResult* result) {
  if (writer->keyMemoDevice != writer->deviceName || writer->keyMemo.size() >= kMaxKeyMemoImages) {
    writer->keyMemo.clear();
    writer->keyMemoDevice = writer->deviceName;
  }
  FrameFileKey hashed = *key;
  if (writer->pgnSrcMerge) hashed.sourceAddress = 0;
  if (writer->pgnDstMerge) hashed.destinationAddress = 0;
  std::uint8_t image[24];
  keyImage(hashed, image);
  FileKeyImage words;
  std::memcpy(words.words, image, sizeof image);

  std::vector<FileKeyMemo>& memos = writer->keyMemo[words];
  for (FileKeyMemo& memo : memos) {
    if (sameNameHashes(memo.nameHashes, *result->values)) return &memo;
  }
  FileKeyMemo& memo = memos.emplace_back();
  memo.nameHashes.reserve(result->values->size());
  for (const DecodedSignal& value : *result->values) memo.nameHashes.push_back(value.nameHash);
  memo.fileKey = fileKey(writer, image, result);
  return &memo;
}

// Relative path of the file for a frame, without the extension.
std::string relativePath(const OutputWriter* writer, const FrameFileKey* key,
                         const DecodeResult* result) {
  std::string path;
  path.reserve(100);
  DbMessage* message = result->message;
  strAppendFormat(&path, "%s%s/%s%u", writer->deviceName.c_str(), writer->folderSuffix,
                  key->kind == static_cast<std::int32_t>(FrameKind::CanDataFrame) ? "CAN" : "LIN",
                  static_cast<unsigned>(key->channel));
  // A message name is the database's text: a path separator in it must not make a folder.
  std::string name = message->name;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  path += '_';
  path += name;
  for (const DecodedSignal& value : *result->values) {
    if (value.fileGroup == nullptr) continue;
    std::string alnum = writerKeepAlnum(value.name);
    strAppendFormat(&path, "_%s_M%02X", alnum.c_str(), value.fileGroup->from);
  }
  if (key->hasSourceAddress && !writer->pgnSrcMerge) {
    strAppendFormat(&path, "_S%02X", static_cast<unsigned>(key->sourceAddress));
  }
  if (key->hasDestinationAddress && !writer->pgnDstMerge) {
    strAppendFormat(&path, "_D%02X", static_cast<unsigned>(key->destinationAddress));
  }
  strAppendFormat(&path, "/%04i/%02i/%02i/%08u_%08u", static_cast<int>(writer->currentYear),
                  static_cast<int>(writer->currentMonth), static_cast<int>(writer->currentDay),
                  writer->currentSession, writer->currentSplit);
  return path;
}

// UTC date of a frame time; false when it has none. The date of the last day looked up is
// remembered: a UTC day is exactly 86400 seconds, so its seconds share one date.
bool utcDate(OutputWriter* writer, double time, std::uint16_t* year, std::uint8_t* month,
             std::uint8_t* day) {
  const double seconds = std::trunc(time);
  // Well inside the range of time_t and of the calendar.
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > 253402300799.0) {
    return false;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  const std::int64_t whole = static_cast<std::int64_t>(seconds);
  const std::int64_t dayNumber = whole / 86400 - (whole % 86400 < 0 ? 1 : 0);  // rounded down
  UtcDayMemo& memo = writer->lastDay;
  if (memo.valid && memo.dayNumber == dayNumber) {
    *year = memo.year;
    *month = memo.month;
    *day = memo.day;
    return true;
  }
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return false;
  const int y = tm.tm_year + 1900;
  if (y < 0 || y > 9999) return false;
  *year = static_cast<std::uint16_t>(y);
  *month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  *day = static_cast<std::uint8_t>(tm.tm_mday);
  memo = UtcDayMemo{true, dayNumber, *year, *month, *day};
  return true;
}

// A row that did not reach its file (file: where it went, null when no file could be had).
void rowLost(OutputWriter* writer, RowSink* file) {
  if (file == nullptr) {
    writer->lostRows++;
    writer->inputFailed = true;
    return;
  }
  collectLoss(writer, file);
}

// Range rule: the value itself when min <= value <= max or the range is 0..0 (counted, and
// noted in *anyPassed), else a NaN.
inline double rowValue(OutputWriter* writer, double min, double max, double value,
                       bool* anyPassed) {
  if ((min == 0.0 && max == 0.0) || (min <= value && value <= max)) {
    writer->stats.signals++;
    *anyPassed = true;
    return value;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Day switch for a decoded message at `time`: a new UTC date closes every file. A time without a
// calendar date stays in the current day.
void switchDay(OutputWriter* writer, double time) {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  if (utcDate(writer, time, &year, &month, &day) &&
      (year != writer->currentYear || month != writer->currentMonth || day != writer->currentDay)) {
    closeAllFiles(writer);
    writer->currentYear = year;
    writer->currentMonth = month;
    writer->currentDay = day;
  }
}

// Decodes the frame with dbDecodeMessage's rules (failures logged) and writes its row.
void writeDecoded(OutputWriter* writer, const BusFrame* frame, MessageDb* db, FrameFileKey* key) {
  DecodeResult* result = &writer->decoded;
  if (!dbDecodeMessageInto(db, key->messageKey, frame->data.data(), frame->data.size(), result)) {
    return;
  }
  key->messageNameHash = result->message->nameHash;
  if (result->values->empty()) return;
  switchDay(writer, frame->time);

  std::vector<double>& row = writer->rowValues;
  row.clear();
  bool anyPassed = false;
  for (const DecodedSignal& value : *result->values) {
    if (value.ignored) continue;
    row.push_back(rowValue(writer, value.min, value.max, value.value, &anyPassed));
  }
  if (anyPassed) {
    writer->stats.messages++;
    RowSink* file = writerGetFile(writer, key, result, writer->outputRoot);
    if (file == nullptr ||
        !file->writeRow(row.data(), static_cast<std::uint32_t>(row.size()), frame->time)) {
      rowLost(writer, file);
    }
  }
}

// The compiled plan of a database, built before its first frame; null when memory runs out.
WriterPlan* writerPlan(OutputWriter* writer, const MessageDb* db) {
  for (WriterPlan& plan : writer->plans) {
    if (plan.db == db) return plan.plan ? &plan : nullptr;
  }
  WriterPlan& plan = writer->plans.emplace_back();
  plan.db = db;
  plan.plan = planBuild(db);
  if (!plan.plan) return nullptr;
  plan.files.resize(plan.plan->messages.size());
  if (writer->planValues.size() < plan.plan->maxValues) {
    writer->planValues.resize(plan.plan->maxValues);
  }

  return &plan;
}

// Most files remembered per message besides the last one; past it the oldest is replaced.
constexpr std::size_t kMaxOtherFiles = 31;

bool sameFileSlot(const PlanFileSlot& slot, const FrameFileKey* key, std::uint32_t addresses,
                  const PlanSelection& selection) {
  return slot.kind == key->kind && slot.channel == key->channel && slot.addresses == addresses &&
         slot.selection == selection;
}

// writerGetFile's answer for a message's decoded values.
RowSink* valuesFile(OutputWriter* writer, const WriterPlan* plan, const MessagePlan* message,
                    const PlanValue* values, std::uint32_t count, FrameFileKey* key) {
  DecodeResult* result = &writer->decoded;
  result->message = const_cast<DbMessage*>(message->message);
  if (result->values) {
    result->values->clear();
  } else {
    result->values = std::make_unique<DecodedVector>();
  }
  planAppendDecoded(plan->plan.get(), values, count, result->values.get());
  key->messageNameHash = message->message->nameHash;
  return writerGetFile(writer, key, result, writer->outputRoot);
}

// The file of a message decoded by its plan with no failing field: the one its rows went to last
// for the same kind, channel, addresses and multiplex groups while no file was closed, else
// valuesFile's answer.
RowSink* planFile(OutputWriter* writer, WriterPlan* plan, const MessagePlan* message,
                  const PlanValue* values, std::uint32_t count, FrameFileKey* key,
                  const PlanSelection& selection) {
  const std::size_t index = static_cast<std::size_t>(message - plan->plan->messages.data());
  MessageFiles& files = plan->files[index];
  const std::uint32_t addresses = static_cast<std::uint32_t>(key->sourceAddress) |
                                  static_cast<std::uint32_t>(key->hasSourceAddress) << 8 |
                                  static_cast<std::uint32_t>(key->destinationAddress) << 16 |
                                  static_cast<std::uint32_t>(key->hasDestinationAddress) << 24;
  PlanFileSlot& last = files.last;
  if (last.file != nullptr && sameFileSlot(last, key, addresses, selection) &&
      last.generation == writer->fileGeneration) {
    return last.file;
  }
  // Another remembered slot becomes the last one (they trade places).
  if (last.file == nullptr || !sameFileSlot(last, key, addresses, selection)) {
    for (PlanFileSlot& other : files.others) {
      if (sameFileSlot(other, key, addresses, selection)) {
        std::swap(other, last);
        if (last.generation == writer->fileGeneration) return last.file;
        break;
      }
    }
  }
  RowSink* file = valuesFile(writer, plan, message, values, count, key);
  if (file == nullptr) return nullptr;
  if (last.file != nullptr && !sameFileSlot(last, key, addresses, selection)) {
    // Keep the previous last slot among the others.
    if (files.others.size() < kMaxOtherFiles) {
      files.others.push_back(last);
    } else {
      files.others[files.nextReplaced] = last;
      files.nextReplaced = static_cast<std::uint32_t>((files.nextReplaced + 1) % kMaxOtherFiles);
    }
  }
  last.kind = key->kind;
  last.channel = key->channel;
  last.addresses = addresses;
  last.selection = selection;
  last.file = file;
  last.generation = writer->fileGeneration;
  return file;
}

// The first component of every relative path of the current device.
std::string deviceFolderName(const OutputWriter* writer) {
  return std::string(writer->deviceName.c_str()) + writer->folderSuffix;
}

std::string joinRelative(const std::string& folder, std::string_view child) {
  if (folder.empty()) return std::string(child);
  if (child.empty()) return folder;
  return folder + "/" + std::string(child);
}

int commitBatch(OutputWriter* writer);

void releaseDeviceFolder(OutputWriter* writer) {
  // What waits for its commit is committed while the folder is still held.
  if (writer->index.isOpen()) writer->deferredResult |= commitBatch(writer);
  (void)writer->index.close();
  if (writer->lockedFolder >= 0) ::close(writer->lockedFolder);  // ends the lock
  writer->lockedFolder = -1;
  writer->lockedName.clear();
}

// Takes the exclusive lock of an open device folder. While another run holds it, says so once and
// waits; a stop request ends the wait (false, errno EINTR). A file system without locks is
// written unlocked.
bool lockFolder(int fd, const std::string& shownPath) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) {
    const int error = errno;
    BC_LOG(kLogInfo, "Could not lock output folder %s: %s", logEscape(shownPath).c_str(),
           std::strerror(error));
    return true;
  }
  BC_LOG(kLogInfo, "Waiting for another run that writes %s", logEscape(shownPath).c_str());
  for (;;) {
    if (runInterrupted()) {
      errno = EINTR;
      return false;
    }
    ::usleep(20000);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return true;
  }
}

bool sameFile(const struct stat& st, const InputIdentity& id, bool contentToo) {
  if (static_cast<std::uint64_t>(st.st_dev) != id.device ||
      static_cast<std::uint64_t>(st.st_ino) != id.inode) {
    return false;
  }
  return !contentToo ||
         (static_cast<std::uint64_t>(st.st_size) == id.size &&
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec ==
              id.mtimeNs);
}

// Under the device folder's lock, before the first row of the current input: an input whose path
// no longer names the opened file (removed or replaced while this run waited), or that another
// run converted after this run opened it, is skipped.
void checkInput(OutputWriter* writer) {
  writer->inputChecked = true;
  const WriterInput& input = writer->input;
  if (input.fullPath.empty() || (input.identity.device == 0 && input.identity.inode == 0)) return;
  struct stat st {};
  if (::stat(input.fullPath.c_str(), &st) != 0 || !sameFile(st, input.identity, false)) {
    BC_LOG(kLogWarning,
           "Input file %s was removed or replaced while this run waited for its output folder: "
           "skipped",
           logEscape(input.inputPath).c_str());
    writer->skipInput = true;
    return;
  }
  const IndexCommit* commit = writer->index.commitOf(input.key);
  if (commit != nullptr && commit->identity == input.identity && commit->timeNs >= input.openedNs) {
    BC_LOG(kLogWarning, "Input file %s was converted by another run while this run waited: skipped",
           logEscape(input.inputPath).c_str());
    writer->skipInput = true;
  }
}

// Locks the current device's folder (made when `make`, else only when it exists) and reads its
// record, unless it is held already. False with errno set when it cannot be had (ENOENT: it does
// not exist and make is false).
bool lockDevice(OutputWriter* writer, FileSystem* root, bool make,
                std::vector<std::string>* changed) {
  const std::string device = deviceFolderName(writer);
  if (writer->lockedFolder >= 0 && writer->lockedName == device) return true;
  releaseDeviceFolder(writer);
  if (writer->rootFolder < 0) writer->rootFolder = fsOpenRootFolder(root);
  if (writer->rootFolder < 0) return false;
  std::vector<std::string> made;
  const int folder = fsOpenFolderAt(writer->rootFolder, device, make, changed ? &made : nullptr);
  if (folder < 0) return false;
  std::string shown;
  fsFullPath(root, device, &shown);
  if (!lockFolder(folder, shown)) {
    const int error = errno;
    ::close(folder);
    errno = error;
    return false;
  }
  if (!writer->index.open(folder, shown, writer->syncFiles)) {
    ::close(folder);
    errno = EIO;
    return false;
  }
  writer->lockedFolder = folder;
  writer->lockedName = device;
  if (changed != nullptr) {
    for (const std::string& m : made) writer->unsyncedFolders.insert(m);
    // The record is a new entry of the device folder.
    writer->unsyncedFolders.insert(device);
  }
  if (!writer->inputChecked) checkInput(writer);
  return true;
}

// Opens the output file of a relative path (without the extension) for writing: emptied, or with
// append after its end. The folders are made and entered one by one from the output root, no
// symbolic link followed; the device folder is locked first. A descriptor, or -1 with *error set.
int openOutputFile(OutputWriter* writer, FileSystem* root, const std::string& relative, bool append,
                   int* error) {
  std::vector<std::string> made;
  std::vector<std::string>* changed = writer->syncFiles ? &made : nullptr;
  if (writer->rootFolder < 0) writer->rootFolder = fsOpenRootFolder(root);
  if (writer->rootFolder < 0) {
    *error = errno;
    return -1;
  }
  const std::string device = deviceFolderName(writer);
  if (!lockDevice(writer, root, true, changed)) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  if (writer->skipInput) {
    *error = ECANCELED;
    return -1;
  }
  // relative = device "/" folders "/" name
  const std::string_view rest = std::string_view(relative).substr(device.size() + 1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view folders = slash == std::string_view::npos ? "" : rest.substr(0, slash);
  const std::string name =
      std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1)) +
      std::string(writer->format->extension());
  const int dir = fsOpenFolderAt(writer->lockedFolder, folders, true, changed);
  if (dir < 0) {
    *error = errno;
    return -1;
  }
  // The journal names the file before it is made or written, so that the rows of an input that
  // does not finish can be taken out again.
  if (!writer->index.noteFile(joinRelative(std::string(folders), name), !append)) {
    *error = errno != 0 ? errno : EIO;
    ::close(dir);
    return -1;
  }
  const int fd = fsOpenFileForWriting(dir, name, !append);
  if (fd < 0) *error = errno;
  ::close(dir);
  if (changed != nullptr) {
    for (const std::string& m : made) writer->unsyncedFolders.insert(joinRelative(device, m));
    if (fd >= 0 && !append) writer->unsyncedFolders.insert(joinRelative(device, folders));
  }
  return fd;
}

// The databases of the frame's bus and channel, or null when the frame is not decoded (not a CAN
// data frame or LIN frame, or no database for its channel).
const ChannelDbEntry* databasesOf(const OutputWriter* writer, const BusFrame& frame) {
  const ChannelDbTable* table = nullptr;
  if (frame.kind == FrameKind::CanDataFrame) {
    table = writer->canTable;
  } else if (frame.kind == FrameKind::LinFrame) {
    table = writer->linTable;
  }
  if (table == nullptr) return nullptr;
  const auto entry = table->find(frame.busChannel);
  if (entry == table->end() || entry->second.databases.empty()) return nullptr;
  return &entry->second;
}

// The message key of the frame in db, with the J1939 source and destination addresses of a
// parameter-group database.
void setMessageKey(FrameFileKey* key, const MessageDb& db, const BusFrame& frame) {
  // A LIN frame carries no extended flag: its identifier counts as standard.
  const FrameMessageKey k =
      messageKeyOf(db.busType, frame.id, frame.kind == FrameKind::CanDataFrame && frame.can.ide);
  key->messageKey = k.key;
  key->sourceAddress = 0;
  key->hasSourceAddress = 0;
  key->destinationAddress = 0;
  key->hasDestinationAddress = 0;
  if (k.hasSourceAddress) {  // a branch of its own keeps the other frames' path short
    key->sourceAddress = k.sourceAddress;
    key->hasSourceAddress = 1;
    key->destinationAddress = k.destinationAddress;
    key->hasDestinationAddress = k.hasDestinationAddress;
  }
}

// Decodes the frame's message of db by its plan and writes its row (without a plan, when memory
// ran out, through writeDecoded).
void writeMessage(OutputWriter* writer, const BusFrame* frame, MessageDb* db, FrameFileKey* key) {
  WriterPlan* plan = writerPlan(writer, db);
  if (plan == nullptr) {
    writeDecoded(writer, frame, db, key);
    return;
  }
  const MessagePlan* message = planFind(plan->plan.get(), key->messageKey);
  if (message == nullptr) return;  // no such message, or an ignored one
  PlanSelection selection;
  PlanValue* values = writer->planValues.data();
  const std::uint32_t count =
      planDecode(plan->plan.get(), message, frame->data.data(), frame->data.size(), values,
                 &selection, &writer->planReport);
  // A field that does not decode is logged; the values before it are kept.
  const bool failed = !writer->planReport.failures.empty();
  if (failed) dbLogDecodeFailures(writer->planReport, *message->message);
  if (count == 0) return;
  switchDay(writer, frame->time);

  std::vector<double>& row = writer->rowValues;
  if (row.size() < message->maxValues) row.resize(message->maxValues);
  double* rowValues = row.data();
  std::uint32_t columns = 0;
  bool anyPassed = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PlanField& field = *values[i].field;
    if (field.ignored) continue;
    rowValues[columns++] = rowValue(writer, field.min, field.max, values[i].value, &anyPassed);
  }
  if (!anyPassed) return;
  writer->stats.messages++;
  // The groups chosen name the values only when no field failed.
  RowSink* file = failed ? valuesFile(writer, plan, message, values, count, key)
                         : planFile(writer, plan, message, values, count, key, selection);
  if (file == nullptr || !file->writeRow(rowValues, columns, frame->time)) {
    rowLost(writer, file);
  }
}

// The names of the columns of a decoded message: its values that are not ignored.
std::vector<std::string> columnsOf(const DecodeResult& result) {
  std::vector<std::string> columns;
  for (const DecodedSignal& value : *result.values) {
    if (!value.ignored) columns.push_back(value.name);
  }
  return columns;
}

// A path taken by a file of other columns in this run gets a numbered twin ("_2", "_3", ...), so
// rows of different layouts never share one file. Turns *relative into the path for columns and
// answers its record, or the end of createdPaths for a path not made yet.
std::map<std::string, OutputPathRecord>::iterator pathForColumns(
    OutputWriter* writer, const std::vector<std::string>& columns, std::string* relative) {
  const std::string base = *relative;
  auto made = writer->createdPaths.find(*relative);
  for (unsigned n = 2; made != writer->createdPaths.end() && made->second.columns != columns; ++n) {
    *relative = base;
    strAppendFormat(relative, "_%u", n);
    made = writer->createdPaths.find(*relative);
  }
  return made;
}

// Copies bytes [from, to) of the open file `in` to the end of `out`; false with errno set.
bool copyRange(int in, int out, std::uint64_t from, std::uint64_t to) {
  std::vector<char> buffer(1 << 16);
  while (from < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
    const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

void shiftPendingSegments(OutputWriter* writer, const std::string& path, std::uint64_t start,
                          std::uint64_t end);

// The current input converted again into a file that holds its rows of an earlier conversion:
// a copy of the file without them replaces it (recorded first, so that a crash finishes or drops
// the copy), and the input's new rows go after the rows of the others. False with errno set.
bool takeOutOldRows(OutputWriter* writer, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  const InputKey& key = writer->input.key;
  std::size_t index = 0;
  while (index < record->segments.size() && record->segments[index].input != key) ++index;
  if (index == record->segments.size() || file == nullptr || file->descriptor() < 0) return true;
  const IndexSegment old = record->segments[index];
  const std::string path = pathInDevice(writer, *record);
  const std::string copy = path + kReplacementSuffix;
  const int in = ::openat(writer->lockedFolder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int out = ::openat(writer->lockedFolder, copy.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = in >= 0 && out >= 0 && copyRange(in, out, 0, old.start) &&
            copyRange(in, out, old.end, file->written()) &&
            (!writer->syncFiles || fsSyncDescriptor(out)) &&
            writer->index.removeSegment(path, key) &&
            ::renameat(writer->lockedFolder, copy.c_str(), writer->lockedFolder, path.c_str()) == 0;
  const int error = errno;
  if (in >= 0) ::close(in);
  if (!ok) {
    if (out >= 0) ::close(out);
    (void)::unlinkat(writer->lockedFolder, copy.c_str(), 0);
    errno = error != 0 ? error : EIO;
    return false;
  }
  const std::uint64_t length = old.end - old.start;
  file->continueIn(out, file->written() - length);
  record->segments.erase(record->segments.begin() + static_cast<std::ptrdiff_t>(index));
  for (std::size_t i = index; i < record->segments.size(); ++i) {
    record->segments[i].start -= length;
    record->segments[i].end -= length;
  }
  // Inputs of this batch that wrote the file after those rows and wait for their commit.
  shiftPendingSegments(writer, path, old.start, old.end);
  record->segmentStart = file->written();
  record->hasSegments = !record->segments.empty();
  BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
         logEscape(writer->input.inputPath).c_str(), logEscape(writer->lockedName).c_str(),
         logEscape(path).c_str());
  return true;
}

// Arms the check that runs before the current input's first bytes reach an open file: its rows
// of an earlier conversion are taken out, and with -d the journal is put on disk first.
void armFirstWrite(OutputWriter* writer, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  if (file == nullptr || file->descriptor() < 0) return;
  bool listed = false;
  for (const IndexSegment& segment : record->segments)
    listed = listed || segment.input == writer->input.key;
  if (!listed && !writer->syncFiles) return;
  file->setBeforeFirstWrite([writer, record] {
    if (!takeOutOldRows(writer, record)) return false;
    return !writer->syncFiles || writer->index.sync();
  });
}

// The first line of a file of the locked device folder ("" when it has none).
std::string headerOf(int folder, const std::string& path) {
  const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(1 << 16, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// How a file needed for the first time in this run meets what the folder holds already.
enum class ExistingFile { None, Append, Replace, Taken };

ExistingFile existingFile(OutputWriter* writer, const std::string& relative,
                          const std::vector<std::string>& columns,
                          std::vector<IndexSegment>* segments) {
  const std::string path = relative.substr(deviceFolderName(writer).size() + 1) +
                           std::string(writer->format->extension());
  struct stat st {};
  if (::fstatat(writer->lockedFolder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ExistingFile::None;
  }
  const IndexFile* known = writer->index.file(path);
  // An empty file of one name holds nothing to keep (one that a conversion made and that ran out
  // of memory before the record knew it): made afresh.
  if (S_ISREG(st.st_mode) && known == nullptr && st.st_size == 0 && st.st_nlink == 1) {
    return ExistingFile::None;
  }
  if (!S_ISREG(st.st_mode) || known == nullptr ||
      static_cast<std::uint64_t>(st.st_size) != known->length()) {
    return ExistingFile::Taken;  // not ours, or changed since: never emptied
  }
  if (headerOf(writer->lockedFolder, path) == writer->format->header(columns)) {
    *segments = known->segments;
    return ExistingFile::Append;
  }
  // Other columns (the databases changed): replaced when it holds only this input's rows.
  for (const IndexSegment& segment : known->segments) {
    if (segment.input != writer->input.key) return ExistingFile::Taken;
  }
  return ExistingFile::Replace;
}

// Opens the output file of a relative path: made with its header, or reopened for appending. A
// file that cannot be had (or failedBefore, its earlier error) gives a failed sink that counts its
// rows as lost, reported once; null only when memory runs out.
std::unique_ptr<RowSink> openSink(OutputWriter* writer, FileSystem* root,
                                  const std::string& relative,
                                  const std::vector<std::string>& columns, bool reopen,
                                  int failedBefore) {
  const RowFormat& format = *writer->format;
  std::string full;
  fsFullPath(root, relative, &full);
  full += format.extension();
  const auto count = static_cast<std::uint32_t>(columns.size());
  std::unique_ptr<RowSink> file;
  int error = failedBefore;
  if (error == 0) {
    int fd = openOutputFile(writer, root, relative, reopen, &error);
    if (fd < 0 && (error == EMFILE || error == ENFILE) && !writer->openPaths.empty()) {
      closeAllFiles(writer, true);
      fd = openOutputFile(writer, root, relative, reopen, &error);
    }
    if (fd >= 0) {
      file = reopen ? format.append(fd, full, count) : format.create(fd, full, columns);
      if (file == nullptr) error = ENOMEM;
    }
  }
  if (file != nullptr) return file;
  if (failedBefore == 0 && error != ECANCELED) {
    BC_LOG(kLogError, "Could not create output writer for %s: %s", logEscape(full).c_str(),
           fsErrorText(error));
  }
  file = format.failed(full, count, error);
  if (file != nullptr) file->markReported();
  return file;
}

}  // namespace

OutputWriter* writerCreate(FileSystem* outputRoot, const ChannelDbTable* canTable,
                           const ChannelDbTable* linTable, bool noAppendRoot, bool concat,
                           bool pgnSrcMerge, bool pgnDstMerge) {
  OutputWriter* writer = new (std::nothrow) OutputWriter;
  if (writer == nullptr) return nullptr;
  writer->outputRoot = outputRoot;
  writer->canTable = canTable;
  writer->linTable = linTable;
  writer->concatEnabled = concat;
  writer->pgnSrcMerge = pgnSrcMerge;
  writer->pgnDstMerge = pgnDstMerge;
  writer->folderSuffix = noAppendRoot ? "" : "_out";
  writer->format = &csvRowFormat();
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::min<std::size_t>(64, descriptors / 2);
    writer->maxOpenFiles = std::max<std::size_t>(descriptors - reserve, 1);
  }
  return writer;
}

OutputWriter::~OutputWriter() {
  closeAllFiles(this);
  releaseDeviceFolder(this);
  if (rootFolder >= 0) ::close(rootFolder);
}

void writerDestroy(OutputWriter* writer) {
  delete writer;
}

const WriterStats* writerStats(const OutputWriter* writer) {
  return writer == nullptr ? nullptr : &writer->stats;
}

bool OutputWriter::onFrame(BusFrame* frame) {
  return writerOnFrame(this, frame);
}
bool OutputWriter::onNewFile(FileInfo* info, bool continues) {
  return writerOnNewFile(this, info, continues);
}
bool OutputWriter::onEndFile(FileInfo* info) {
  return writerOnEndFile(this, info);
}

bool writerOnNewFile(OutputWriter* writer, FileInfo* info, bool continues) {
  writer->lostRows = 0;
  writer->inputFailed = false;
  writer->inputSeq++;
  writer->closedRecords.clear();
  WriterInput& input = writer->input;
  input.key = InputKey{info->serialNumber, info->session, info->split};
  input.identity =
      InputIdentity{info->inputDevice, info->inputInode, info->inputSize, info->inputMtimeNs};
  input.openedNs = info->openedNs;
  input.inputPath = info->inputPath;
  input.fullPath = info->inputFullPath;
  input.segments.clear();
  writer->skipInput = false;
  writer->inputChecked = false;
  if (!continues || !writer->concatEnabled) {
    closeAllFiles(writer);
    writer->closedRecords.clear();
    writer->deviceName = writerKeepAlnum(info->serialNumber);
    writer->deviceName.resize(kDeviceNameLength, '\0');
    writer->currentSession = info->session;
    writer->currentSplit = info->split;
    // Another device: its folder is locked now when it exists, else when its first file is
    // made. Only one device folder is held at a time, so two runs never wait for each other in
    // a circle.
    if (writer->lockedFolder >= 0 && writer->lockedName != deviceFolderName(writer)) {
      releaseDeviceFolder(writer);
    }
    if (writer->lockedFolder < 0) (void)lockDevice(writer, writer->outputRoot, false, nullptr);
  }
  if (writer->lockedFolder >= 0 && !writer->inputChecked) checkInput(writer);
  for (OutputPathRecord* record : writer->openPaths) armFirstWrite(writer, record);
  return true;
}

namespace {

// The records of the files the current input may have written: the open ones and those closed
// during it, each once.
std::vector<OutputPathRecord*> inputRecords(OutputWriter* writer) {
  std::vector<OutputPathRecord*> records;
  for (std::vector<OutputPathRecord*>* list : {&writer->openPaths, &writer->closedRecords}) {
    for (OutputPathRecord* record : *list) {
      if (record->mark == writer->inputSeq || record->path == nullptr) continue;
      record->mark = writer->inputSeq;
      records.push_back(record);
    }
  }
  return records;
}

// The path of a record relative to its device folder, with the extension.
std::string pathInDevice(const OutputWriter* writer, const OutputPathRecord& record) {
  const std::string device = deviceFolderName(writer);
  return record.path->substr(device.size() + 1) + std::string(writer->format->extension());
}

// Takes every row of the current input out of the files again: each file is cut back to where
// the input's rows began, and a file that holds no other rows is removed.
void rollbackInput(OutputWriter* writer) {
  closeAllFiles(writer);
  std::vector<std::string> removed;
  bool any = false;
  for (OutputPathRecord* record : inputRecords(writer)) {
    if (record->size <= record->segmentStart && record->hasSegments) continue;
    if (writer->lockedFolder < 0 || !record->opened) continue;  // nothing of it on disk
    any = true;
    const std::string path = pathInDevice(writer, *record);
    if (!record->hasSegments) {
      if (::unlinkat(writer->lockedFolder, path.c_str(), 0) == 0 || errno == ENOENT) {
        removed.push_back(*record->path);
        std::string folder = path;
        for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
             slash = folder.rfind('/')) {
          folder.resize(slash);
          if (::unlinkat(writer->lockedFolder, folder.c_str(), AT_REMOVEDIR) != 0) break;
        }
        continue;
      }
    } else {
      const int fd =
          ::openat(writer->lockedFolder, path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool cut = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(record->segmentStart)) == 0 &&
                       (!writer->syncFiles || fsSyncDescriptor(fd));
      if (fd >= 0) ::close(fd);
      if (cut) {
        record->size = record->segmentStart;
        continue;
      }
    }
    BC_LOG(kLogError, "Could not take the rows of input file %s out of output file %s/%s: %s",
           logEscape(writer->input.inputPath).c_str(), logEscape(writer->lockedName).c_str(),
           logEscape(path).c_str(), std::strerror(errno));
  }
  for (const std::string& path : removed) writer->createdPaths.erase(path);
  writer->closedRecords.clear();
  if (any) {
    BC_LOG(kLogWarning, "Rows of input file %s taken out of the output: it did not finish",
           logEscape(writer->input.inputPath).c_str());
  }
}

// The relative path (without the extension, the key of createdPaths) of a file of the locked
// device folder.
std::string relativeOfLocked(const OutputWriter* writer, const std::string& path) {
  return writer->lockedName + "/" +
         path.substr(0, path.size() - writer->format->extension().size());
}

// Renames, in the inputs whose rows are not committed yet, the segments of a file.
void renameSegments(OutputWriter* writer, const std::string& from, const std::string& to) {
  for (std::vector<CommitSegment>* segments : {&writer->input.segments}) {
    for (CommitSegment& s : *segments) {
      if (s.path == from) s.path = to;
    }
  }
  for (WriterInput& input : writer->uncommitted) {
    for (CommitSegment& s : input.segments) {
      if (s.path == from) s.path = to;
    }
  }
}

// The kept file at baseRelative no longer exists (it held no rows of any input any more): a twin
// made in this run because of it takes its name (recorded first, so that a crash finishes it).
void replaceByTwin(OutputWriter* writer, const std::string& baseRelative) {
  auto twin = writer->createdPaths.begin();
  while (twin != writer->createdPaths.end() && twin->second.twinOf != baseRelative) ++twin;
  if (twin == writer->createdPaths.end() || twin->second.error != 0 || !twin->second.opened) {
    return;
  }
  if (twin->second.file != nullptr) closeAllFiles(writer, true);
  const std::size_t deviceLength = writer->lockedName.size() + 1;
  const std::string extension(writer->format->extension());
  const std::string from = twin->first.substr(deviceLength) + extension;
  const std::string to = baseRelative.substr(deviceLength) + extension;
  if (!writer->index.noteFile(to, false) || !writer->index.moveFile(from, to)) return;
  if (::renameat(writer->lockedFolder, from.c_str(), writer->lockedFolder, to.c_str()) != 0) {
    const int error = errno;
    (void)writer->index.moveFile(to, from);
    BC_LOG(kLogError, "Could not rename output file %s/%s to %s: %s",
           logEscape(writer->lockedName).c_str(), logEscape(from).c_str(), logEscape(to).c_str(),
           std::strerror(error));
    return;
  }
  auto node = writer->createdPaths.extract(twin);
  node.key() = baseRelative;
  const auto placed = writer->createdPaths.insert(std::move(node)).position;
  placed->second.path = &placed->first;
  placed->second.twinOf.clear();
  renameSegments(writer, from, to);
  BC_LOG(kLogInfo, "Output file %s/%s replaces %s, which held no rows of any input any more",
         logEscape(writer->lockedName).c_str(), logEscape(from).c_str(), logEscape(to).c_str());
}

// Forgets a record of createdPaths whose file was removed.
void forgetRecord(OutputWriter* writer, std::map<std::string, OutputPathRecord>::iterator made) {
  OutputPathRecord* record = &made->second;
  auto& closed = writer->closedRecords;
  closed.erase(std::remove(closed.begin(), closed.end(), record), closed.end());
  writer->createdPaths.erase(made);
}

// Shifts the segments of a file that lie after bytes [start, end), which were taken out, in the
// inputs whose rows are not committed yet.
void shiftPendingSegments(OutputWriter* writer, const std::string& path, std::uint64_t start,
                          std::uint64_t end) {
  const std::uint64_t length = end - start;
  const auto shift = [&](std::vector<CommitSegment>* segments) {
    for (CommitSegment& s : *segments) {
      if (s.path == path && s.start >= end) {
        s.start -= length;
        s.end -= length;
      }
    }
  };
  shift(&writer->input.segments);
  for (WriterInput& input : writer->uncommitted) shift(&input.segments);
}

// Shifts the segments of a file that lie after bytes [start, end), which were taken out: of the
// inputs whose rows are not committed yet, and of the file's record in this run.
void shiftSegments(OutputWriter* writer, const std::string& path, OutputPathRecord* record,
                   const InputKey& key, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t length = end - start;
  shiftPendingSegments(writer, path, start, end);
  if (record == nullptr) return;
  auto& segments = record->segments;
  for (auto it = segments.begin(); it != segments.end();) {
    if (it->input == key && it->start == start) {
      it = segments.erase(it);
      continue;
    }
    if (it->start >= end) {
      it->start -= length;
      it->end -= length;
    }
    ++it;
  }
  record->size -= length;
  if (record->segmentStart >= end) record->segmentStart -= length;
  record->hasSegments = !segments.empty();
}

// An input whose conversion commits: its rows of an earlier conversion that are still in files it
// did not write this time (or wrote after them) are taken out. A copy of each file without them
// replaces it (recorded first, as when the input writes the file); a file left without rows of
// any input is removed, with the folders left empty, and a twin made because of it takes its
// name. A file whose size is not what the record says is left as it is. False when rows could
// not be taken out.
bool takeOutStaleRows(OutputWriter* writer, const InputKey& key, const std::string& inputPath) {
  if (!writer->index.isOpen() || writer->lockedFolder < 0) return true;
  const std::vector<std::string> stale = writer->index.filesHolding(key);
  bool ok = true;
  for (const std::string& path : stale) {
    const IndexFile* known = writer->index.file(path);
    if (known == nullptr) continue;
    IndexSegment old;
    bool found = false;
    for (const IndexSegment& s : known->segments) {
      if (s.input == key) {
        old = s;
        found = true;
      }
    }
    if (!found) continue;
    const std::uint64_t headerEnd = known->headerEnd;
    const std::string relative = relativeOfLocked(writer, path);
    auto made = writer->createdPaths.find(relative);
    if (made != writer->createdPaths.end() && made->second.file != nullptr) {
      closeAllFiles(writer, true);  // every file of this run is handled closed
    }
    OutputPathRecord* record = made != writer->createdPaths.end() ? &made->second : nullptr;
    struct stat st {};
    if (::fstatat(writer->lockedFolder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) (void)writer->index.dropFile(path);
      continue;
    }
    const std::uint64_t expected = record != nullptr ? record->size : known->length();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected ||
        old.end > expected || (record != nullptr && record->error != 0)) {
      continue;  // changed by someone else: never touched
    }
    const std::uint64_t length = old.end - old.start;
    if (!writer->index.noteFile(path, false)) {
      ok = false;
      continue;
    }
    if (expected - length <= headerEnd) {
      // No rows of any input remain: the file goes.
      if (::unlinkat(writer->lockedFolder, path.c_str(), 0) != 0 && errno != ENOENT) {
        BC_LOG(kLogError, "Could not remove output file %s/%s: %s",
               logEscape(writer->lockedName).c_str(), logEscape(path).c_str(),
               std::strerror(errno));
        ok = false;
        continue;
      }
      (void)writer->index.dropFile(path);
      std::string folder = path;
      for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
           slash = folder.rfind('/')) {
        folder.resize(slash);
        if (::unlinkat(writer->lockedFolder, folder.c_str(), AT_REMOVEDIR) != 0) break;
      }
      if (record != nullptr) forgetRecord(writer, made);
      BC_LOG(kLogInfo,
             "Output file %s/%s removed: its only rows were those of input file %s of an earlier "
             "conversion",
             logEscape(writer->lockedName).c_str(), logEscape(path).c_str(),
             logEscape(inputPath).c_str());
      replaceByTwin(writer, relative);
      continue;
    }
    const std::string copy = path + kReplacementSuffix;
    const int in = ::openat(writer->lockedFolder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int out = ::openat(writer->lockedFolder, copy.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    const bool copied =
        in >= 0 && out >= 0 && copyRange(in, out, 0, old.start) &&
        copyRange(in, out, old.end, expected) && (!writer->syncFiles || fsSyncDescriptor(out)) &&
        writer->index.removeSegment(path, key) &&
        ::renameat(writer->lockedFolder, copy.c_str(), writer->lockedFolder, path.c_str()) == 0;
    const int error = errno;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!copied) {
      (void)::unlinkat(writer->lockedFolder, copy.c_str(), 0);
      BC_LOG(kLogError,
             "Could not take the rows of input file %s of an earlier conversion out of output "
             "file %s/%s: %s",
             logEscape(inputPath).c_str(), logEscape(writer->lockedName).c_str(),
             logEscape(path).c_str(), std::strerror(error != 0 ? error : EIO));
      ok = false;
      continue;
    }
    shiftSegments(writer, path, record, key, old.start, old.end);
    BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
           logEscape(inputPath).c_str(), logEscape(writer->lockedName).c_str(),
           logEscape(path).c_str());
  }
  return ok;
}

// Records the current input's rows (the bytes each file gained since it began) as committed.
bool commitInput(OutputWriter* writer) {
  WriterInput& input = writer->input;
  for (OutputPathRecord* record : inputRecords(writer)) {
    const std::uint64_t size = record->file != nullptr ? record->file->written() : record->size;
    if (size <= record->segmentStart) continue;
    input.segments.push_back(
        CommitSegment{pathInDevice(writer, *record), record->segmentStart, size});
    record->segments.push_back(IndexSegment{input.key, record->segmentStart, size});
    record->segmentStart = size;
    record->hasSegments = true;
  }
  if (writer->syncFiles) {
    // Committed with its batch, once the batch's rows are on disk.
    writer->uncommitted.push_back(input);
    return true;
  }
  if (!writer->index.isOpen()) return input.segments.empty();
  const bool swept = takeOutStaleRows(writer, input.key, input.inputPath);
  return writer->index.commit(input.key, input.identity, indexNowNs(), input.segments) && swept;
}

// Puts the rows of the ended inputs on disk (every open file and new folder synced once),
// commits them in the record, then deletes the queued inputs whose paths still name the files
// that were converted. The result bits: kInputFailed for each input kept.
int commitBatch(OutputWriter* writer) {
  if (writer->uncommitted.empty() && writer->deletes.empty()) return kInputOk;
  bool synced = true;
  if (!writer->uncommitted.empty()) {
    // One sync of the output's file system puts every file and folder the batch wrote on disk
    // (each file's writeback began when its input ended or the file was closed).
    for (OutputPathRecord* record : writer->openPaths) {
      if (record->file == nullptr || !record->file->flush()) synced = false;
    }
    if (writer->rootFolder >= 0) {
      if (::syncfs(writer->rootFolder) != 0) {
        BC_LOG(kLogError, "Could not sync the output folder: %s", std::strerror(errno));
        synced = false;
      }
    }
    for (OutputPathRecord* record : writer->openPaths) {
      if (record->file != nullptr) record->file->markSynced();
    }
    writer->unsyncedFolders.clear();
    const std::int64_t now = indexNowNs();
    for (std::size_t i = 0; i < writer->uncommitted.size(); ++i) {
      if (!writer->index.isOpen()) {
        if (!writer->uncommitted[i].segments.empty()) synced = false;
        continue;
      }
      // Taking out its earlier rows shifts the segments of the inputs after it.
      const InputKey key = writer->uncommitted[i].key;
      if (!takeOutStaleRows(writer, key, writer->uncommitted[i].inputPath)) synced = false;
      const WriterInput& input = writer->uncommitted[i];
      if (!writer->index.commit(input.key, input.identity, now, input.segments)) synced = false;
    }
    if (writer->index.isOpen() && !writer->index.sync()) synced = false;
    writer->uncommitted.clear();
  }
  int bits = kInputOk;
  for (QueuedDelete& queued : writer->deletes) {
    if (!synced) {
      BC_LOG(kLogError, "Input file %s kept: its rows could not be put on disk",
             logEscape(queued.inputPath).c_str());
      bits |= kInputFailed;
      continue;
    }
    struct stat st {};
    if (!queued.fullPath.empty() && (queued.identity.device != 0 || queued.identity.inode != 0) &&
        (::stat(queued.fullPath.c_str(), &st) != 0 || !sameFile(st, queued.identity, true))) {
      BC_LOG(kLogError,
             "Input file %s kept: it was changed or replaced after it was opened for conversion",
             logEscape(queued.inputPath).c_str());
      bits |= kInputFailed;
      continue;
    }
    queued.remove();
  }
  writer->deletes.clear();
  writer->batchBytes = 0;
  return bits;
}

}  // namespace

bool writerOnEndFile(OutputWriter* writer, FileInfo* info) {
  for (OutputPathRecord* record : writer->openPaths) {
    RowSink* file = record->file.get();
    if (file == nullptr) continue;
    (void)file->flush();
    if (writer->syncFiles) file->startWriteback();
    collectLoss(writer, file);
  }
  // A skipped input's rows were refused on purpose: none of them is lost.
  bool ok = writer->skipInput || (writer->lostRows == 0 && !writer->inputFailed);
  if (!ok && writer->lostRows > 0) {
    BC_LOG(kLogError, "Lost %llu rows of input file %s",
           static_cast<unsigned long long>(writer->lostRows),
           info != nullptr ? logEscape(info->inputPath).c_str() : "");
  }
  writer->lostRows = 0;
  writer->inputFailed = false;
  if (info != nullptr) writer->input.inputPath = info->inputPath;
  if (writer->skipInput) {
    // Nothing of it was written; files that refused its rows are forgotten.
    closeAllFiles(writer);
    for (auto it = writer->createdPaths.begin(); it != writer->createdPaths.end();) {
      it = it->second.error == ECANCELED ? writer->createdPaths.erase(it) : std::next(it);
    }
    writer->closedRecords.clear();
    return true;
  }
  if (!ok || runInterrupted() || (info != nullptr && info->abandoned)) {
    rollbackInput(writer);
  } else if (!commitInput(writer)) {
    ok = false;
  } else {
    writer->endedWhole.insert(writer->input.key);
  }
  writer->closedRecords.clear();
  return ok;
}

int writerQueueDelete(OutputWriter* writer, const FileInfo& info, std::function<void()> remove) {
  int bits = writer->deferredResult;
  writer->deferredResult = 0;
  // Only an input whose rows this run wrote whole is deleted (not a skipped one).
  if (writer->endedWhole.count(InputKey{info.serialNumber, info.session, info.split}) == 0) {
    return bits;
  }
  QueuedDelete queued;
  queued.identity =
      InputIdentity{info.inputDevice, info.inputInode, info.inputSize, info.inputMtimeNs};
  queued.inputPath = info.inputPath;
  queued.fullPath = info.inputFullPath;
  queued.remove = std::move(remove);
  writer->deletes.push_back(std::move(queued));
  writer->batchBytes += info.inputSize;
  if (!writer->syncFiles || writer->deletes.size() >= writer->batchInputs ||
      writer->batchBytes >= writer->batchMaxBytes) {
    bits |= commitBatch(writer);
  }
  return bits;
}

int writerFlushDeletes(OutputWriter* writer) {
  int bits = commitBatch(writer) | writer->deferredResult;
  writer->deferredResult = 0;
  return bits;
}

int OutputWriter::queueDelete(const FileInfo& info, std::function<void()> remove) {
  return writerQueueDelete(this, info, std::move(remove));
}

int OutputWriter::flushDeletes() {
  return writerFlushDeletes(this);
}

bool writerOnFrame(OutputWriter* writer, BusFrame* frame) {
  if (writer->skipInput) return true;
  const ChannelDbEntry* entry = databasesOf(writer, *frame);
  if (entry == nullptr) return true;
  FrameFileKey key;
  key.kind = static_cast<std::int32_t>(frame->kind);
  key.channel = frame->busChannel;
  for (const MessageDbPtr& db : entry->databases) {
    setMessageKey(&key, *db, *frame);
    writeMessage(writer, frame, db.get(), &key);
  }
  return true;
}

RowSink* writerGetFile(OutputWriter* writer, const FrameFileKey* key, const DecodeResult* result,
                       FileSystem* root) {
  FileKeyMemo* memo = fileKeyMemo(writer, key, result);
  if (memo->file != nullptr && memo->generation == writer->fileGeneration) return memo->file;
  const std::uint64_t fk = memo->fileKey;
  auto open = writer->openFiles.find(fk);
  if (open != writer->openFiles.end()) {
    memo->file = open->second;
    memo->generation = writer->fileGeneration;
    return open->second;
  }

  std::vector<std::string> columns = columnsOf(*result);
  std::string relative = relativePath(writer, key, result);
  const auto made = pathForColumns(writer, columns, &relative);
  RowSink* file = nullptr;
  if (made != writer->createdPaths.end() && made->second.file != nullptr) {
    // Another key of the same file is open: share its handle.
    file = made->second.file.get();
  } else {
    // Past the limit of open files every file is closed (and reopened for appending when it is
    // needed again), so that descriptors stay free for the input files.
    if (writer->openPaths.size() >= writer->maxOpenFiles) closeAllFiles(writer, true);
    // A file made earlier in this run and closed since goes on after its rows; one that failed
    // takes no more rows.
    const bool reopen = made != writer->createdPaths.end();
    // A file that an earlier run wrote goes on after its rows; one that is not ours, or holds
    // rows of other layouts, is kept and the rows go to the next free numbered twin.
    ExistingFile existing = ExistingFile::None;
    std::vector<IndexSegment> earlier;
    std::string keptBase;  // the path whose kept file made this one a twin
    if (!reopen && lockDevice(writer, root, true, nullptr) && !writer->skipInput) {
      const std::string base = relative;
      for (unsigned n = 2;; ++n) {
        earlier.clear();
        existing = writer->createdPaths.count(relative) != 0
                       ? ExistingFile::Taken
                       : existingFile(writer, relative, columns, &earlier);
        if (existing != ExistingFile::Taken) break;
        relative = base;
        strAppendFormat(&relative, "_%u", n);
      }
      if (relative != base) {
        keptBase = base;
        std::string kept;
        std::string used;
        fsFullPath(root, base, &kept);
        fsFullPath(root, relative, &used);
        kept += writer->format->extension();
        used += writer->format->extension();
        BC_LOG(kLogWarning,
               "Output file %s holds rows this run does not replace: kept; the rows go to %s",
               logEscape(kept).c_str(), logEscape(used).c_str());
      }
    }
    const bool append = reopen || existing == ExistingFile::Append;
    std::unique_ptr<RowSink> sink =
        openSink(writer, root, relative, columns, append, reopen ? made->second.error : 0);
    if (sink == nullptr) return nullptr;
    file = sink.get();
    OutputPathRecord* record = nullptr;
    if (reopen) {
      record = &made->second;
    } else {
      const auto entry = writer->createdPaths.emplace(relative, OutputPathRecord{}).first;
      record = &entry->second;
      record->columns = std::move(columns);
      record->path = &entry->first;
      record->segmentStart = append ? file->written() : file->buffered();  // after the header
      record->opened = file->descriptor() >= 0;
      record->segments = std::move(earlier);
      record->hasSegments = append;  // rows of an earlier run: the file is never removed
      record->twinOf = std::move(keptBase);
    }
    record->file = std::move(sink);
    if (writer->syncFiles && file->descriptor() >= 0) {
      // The rows go on their way to the disk while the input is converted: the batch's sync
      // then waits for little.
      file->setWriteback(kWritebackBytes);
    }
    armFirstWrite(writer, record);
    record->error = file->error();
    writer->openPaths.push_back(record);
  }
  writer->openFiles.emplace(fk, file);
  memo->file = file;
  memo->generation = writer->fileGeneration;
  if (file->error() == 0 && writer->countedKeys.erase(fk) == 0) writer->stats.files++;
  return file;
}

std::string writerKeepAlnum(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    if (n > text.size() - i) break;
    if (n == 1 && ((lead >= '0' && lead <= '9') || (lead >= 'A' && lead <= 'Z') ||
                   (lead >= 'a' && lead <= 'z'))) {
      out += static_cast<char>(lead);
    }
    i += n;
  }
  return out;
}
