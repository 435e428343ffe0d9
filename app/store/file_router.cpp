// Where a row goes: the file key of a decoded frame, the path of its file in the output tree,
// opening a file (made, appended to, kept with a numbered twin) as a sink of the router's row
// format, the open-file map and its limit, and closing files.

#include "app/store/file_router.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/converter_config.h"
#include "app/run_signals.h"
#include "app/store/device_folder.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/string_append.h"

namespace {

// With -d, each output file's writeback begins every this many bytes written.
constexpr std::uint64_t kWritebackBytes = 4 << 20;

}  // namespace

// Takes the rows a file lost into the losses of the current input and reports its failure once.
void FileRouter::collectLoss(RowSink* file) {
  if (file == nullptr) return;
  input_->lostRows += file->takeLostRows();
  if (file->takeErrorReport()) {
    input_->failed = true;
    BC_LOG(kLogError, "Could not write output file %s: %s", logEscape(file->path()).c_str(),
           fsErrorText(file->error()));
  }
}

// Writes what an open file holds (with syncFiles its way to the disk begins: the batch's commit
// syncs the file system once), then closes it. (A file whose input ended and that is closed
// later is not asked twice to begin its way to the disk.)
void FileRouter::closeFile(OutputPathRecord* record) {
  const std::unique_ptr<RowSink> file = std::move(record->file);
  (void)file->flush();
  if (folder_->syncFiles()) file->startWriteback();
  collectLoss(file.get());
  record->size = file->written();
  input_->closedRecords.push_back(record);
  if (file->error() != 0) {
    record->error = file->error();
    (void)file->close();
    return;
  }
  const std::string path = file->path();
  if (!file->close()) {
    record->error = errno != 0 ? errno : EIO;
    input_->failed = true;
    BC_LOG(kLogError, "Could not close output file %s: %s", logEscape(path).c_str(),
           std::strerror(record->error));
  }
}

// Closes every open file. forLimit: closed only to free descriptors; the keys then stay counted.
void FileRouter::closeAll(bool forLimit) {
  if (forLimit) {
    for (const auto& [key, file] : openFiles_) countedKeys_.insert(key);
  } else {
    countedKeys_.clear();
  }
  // Taken first: a file whose closing runs out of memory is closed by its record as it stands,
  // and no later pass meets it half closed.
  std::vector<OutputPathRecord*> open;
  open.swap(openPaths_);
  openFiles_.clear();
  fileGeneration_++;
  for (OutputPathRecord* record : open) {
    if (record->file != nullptr) closeFile(record);
  }
}

// Closes every open file as it stands (see RowSink::discard): nothing more reaches the files.
void FileRouter::discardAll() {
  for (OutputPathRecord* record : openPaths_) {
    if (record->file == nullptr) continue;
    record->file->discard();
    record->size = record->file->written();
    record->file.reset();
  }
  openPaths_.clear();
  openFiles_.clear();
  fileGeneration_++;
}

namespace {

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

}  // namespace

std::uint64_t FileRouter::fileKey(const std::uint8_t image[24], const DecodeResult* result) const {
  Md5Context ctx;
  md5Init(&ctx);
  md5Update(&ctx, reinterpret_cast<const std::uint8_t*>(naming_->deviceName.data()),
            static_cast<std::uint32_t>(naming_->deviceName.size()));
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

namespace {

bool sameNameHashes(const std::vector<std::uint32_t>& hashes, const DecodedVector& values) {
  if (hashes.size() != values.size()) return false;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != values[i].nameHash) return false;
  }
  return true;
}

// Bounds the remembered keys of one device; past it they are computed afresh.
constexpr std::size_t kMaxKeyMemoImages = 1u << 16;

}  // namespace

// The remembered file key of a frame, computed on first use.
FileKeyMemo* FileRouter::fileKeyMemo(const FrameFileKey* key, const DecodeResult* result) {
  if (keyMemoDevice_ != naming_->deviceName || keyMemo_.size() >= kMaxKeyMemoImages) {
    keyMemo_.clear();
    keyMemoDevice_ = naming_->deviceName;
  }
  FrameFileKey hashed = *key;
  if (naming_->pgnSrcMerge) hashed.sourceAddress = 0;
  if (naming_->pgnDstMerge) hashed.destinationAddress = 0;
  std::uint8_t image[24];
  keyImage(hashed, image);
  FileKeyImage words;
  std::memcpy(words.words, image, sizeof image);

  std::vector<FileKeyMemo>& memos = keyMemo_[words];
  for (FileKeyMemo& memo : memos) {
    if (sameNameHashes(memo.nameHashes, *result->values)) return &memo;
  }
  FileKeyMemo& memo = memos.emplace_back();
  memo.nameHashes.reserve(result->values->size());
  for (const DecodedSignal& value : *result->values) memo.nameHashes.push_back(value.nameHash);
  memo.fileKey = fileKey(image, result);
  return &memo;
}

// Relative path of the file for a frame, without the extension.
std::string FileRouter::relativePath(const FrameFileKey* key, const DecodeResult* result) const {
  std::string path;
  path.reserve(100);
  DbMessage* message = result->message;
  const BusInfo* bus = busOfFrameKind(static_cast<FrameKind>(key->kind));
  strAppendFormat(&path, "%s%s/%s%u", naming_->deviceName.c_str(), naming_->folderSuffix,
                  bus != nullptr ? bus->name : "", static_cast<unsigned>(key->channel));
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
  if (key->hasSourceAddress && !naming_->pgnSrcMerge) {
    strAppendFormat(&path, "_S%02X", static_cast<unsigned>(key->sourceAddress));
  }
  if (key->hasDestinationAddress && !naming_->pgnDstMerge) {
    strAppendFormat(&path, "_D%02X", static_cast<unsigned>(key->destinationAddress));
  }
  strAppendFormat(&path, "/%04i/%02i/%02i/%08u_%08u", static_cast<int>(naming_->year),
                  static_cast<int>(naming_->month), static_cast<int>(naming_->day),
                  naming_->session, naming_->split);
  return path;
}

// The first component of every relative path of the current device.
std::string FileRouter::deviceFolderName() const {
  return std::string(naming_->deviceName.c_str()) + naming_->folderSuffix;
}

// The path of a record relative to its device folder, with the extension.
std::string FileRouter::pathInDevice(const OutputPathRecord& record) const {
  const std::string device = deviceFolderName();
  return record.path->substr(device.size() + 1) + std::string(format_->extension());
}

namespace {

std::string joinRelative(const std::string& folder, std::string_view child) {
  if (folder.empty()) return std::string(child);
  if (child.empty()) return folder;
  return folder + "/" + std::string(child);
}

}  // namespace

// Opens the output file of a relative path (without the extension) for writing: emptied, or with
// append after its end. The folders are made and entered one by one from the output root, no
// symbolic link followed; the device folder is locked first. A descriptor, or -1 with *error set.
int FileRouter::openOutputFile(FileSystem* root, const std::string& relative, bool append,
                               int* error) {
  std::vector<std::string> made;
  std::vector<std::string>* changed = folder_->syncFiles() ? &made : nullptr;
  StoreFs& fs = folder_->fs();
  if (folder_->rootDescriptor(root) < 0) {
    *error = errno;
    return -1;
  }
  const std::string device = deviceFolderName();
  if (!folder_->lock(*this, root, device, true, changed)) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  if (input_->skip) {
    *error = ECANCELED;
    return -1;
  }
  // relative = device "/" folders "/" name
  const std::string_view rest = std::string_view(relative).substr(device.size() + 1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view folders = slash == std::string_view::npos ? "" : rest.substr(0, slash);
  const std::string name =
      std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1)) +
      std::string(format_->extension());
  const std::string noted = joinRelative(std::string(folders), name);
  StoreFd dir(fs, fs.openFolder(folder_->descriptor(), folders, true, changed));
  if (dir.get() < 0) {
    *error = errno;
    return -1;
  }
  // The journal names the file before it is made or written, so that the rows of an input that
  // does not finish can be taken out again.
  if (!folder_->record().noteFile(noted, !append)) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  StoreFd fd(fs, fs.openFileForWriting(dir.get(), name, !append));
  if (fd.get() < 0) *error = errno;
  dir.reset();
  if (changed != nullptr) {
    for (const std::string& m : made) folder_->noteUnsynced(joinRelative(device, m));
    if (fd.get() >= 0 && !append) folder_->noteUnsynced(joinRelative(device, folders));
  }
  return fd.release();
}

namespace {

// The names of the columns of a decoded message: its values that are not ignored.
std::vector<std::string> columnsOf(const DecodeResult& result) {
  std::vector<std::string> columns;
  for (const DecodedSignal& value : *result.values) {
    if (!value.ignored) columns.push_back(value.name);
  }
  return columns;
}

}  // namespace

// A path taken by a file of other columns in this run gets a numbered twin ("_2", "_3", ...), so
// rows of different layouts never share one file. Turns *relative into the path for columns and
// answers its record, or the end of createdPaths_ for a path not made yet.

FileRouter::PathMap::iterator FileRouter::pathForColumns(const std::vector<std::string>& columns,
                                                         std::string* relative) {
  const std::string base = *relative;
  auto made = createdPaths_.find(*relative);
  for (unsigned n = 2; made != createdPaths_.end() && made->second.columns != columns; ++n) {
    *relative = base;
    strAppendFormat(relative, "_%u", n);
    made = createdPaths_.find(*relative);
  }
  return made;
}

// A numbered twin of a path ("<path>_<n>") made earlier in this run for the same columns (the
// file at the path itself was kept): the rows go on there. The end of createdPaths_ when none.
FileRouter::PathMap::iterator FileRouter::twinMadeBefore(const std::string& relative,
                                                         const std::vector<std::string>& columns) {
  const std::string prefix = relative + "_";
  for (auto it = createdPaths_.lower_bound(prefix);
       it != createdPaths_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string_view number = std::string_view(it->first).substr(prefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    if (it->second.columns == columns) return it;
  }
  return createdPaths_.end();
}

namespace {

// Whether the first line of a file of the locked device folder is `header` (a whole line).
bool hasHeader(StoreFs& fs, int folder, const std::string& path, const std::string& header) {
  std::string text(header.size(), '\0');
  StoreFd fd(fs, fs.openAt(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        fs.pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return text == header;
}

}  // namespace

// How a file needed for the first time in this run meets what the folder holds already.
enum class FileRouter::ExistingFile { None, Append, Replace, Taken };

FileRouter::ExistingFile FileRouter::existingFile(const std::string& relative,
                                                  const std::vector<std::string>& columns,
                                                  std::vector<IndexSegment>* segments) {
  const std::string path =
      relative.substr(deviceFolderName().size() + 1) + std::string(format_->extension());
  struct stat st {};
  if (folder_->fs().fstatAt(folder_->descriptor(), path.c_str(), &st) != 0) {
    return ExistingFile::None;
  }
  const IndexFile* known = folder_->record().file(path);
  // An empty file of one name holds nothing to keep (one that a conversion made and that ran out
  // of memory before the record knew it): made afresh.
  if (S_ISREG(st.st_mode) && known == nullptr && st.st_size == 0 && st.st_nlink == 1) {
    return ExistingFile::None;
  }
  if (!S_ISREG(st.st_mode) || known == nullptr ||
      static_cast<std::uint64_t>(st.st_size) != known->length()) {
    return ExistingFile::Taken;  // not ours, or changed since: never emptied
  }
  if (hasHeader(folder_->fs(), folder_->descriptor(), path, format_->header(columns))) {
    *segments = known->segments;
    return ExistingFile::Append;
  }
  // Other columns (the databases changed): replaced when it holds only this input's rows.
  for (const IndexSegment& segment : known->segments) {
    if (segment.input != input_->current.key) return ExistingFile::Taken;
  }
  return ExistingFile::Replace;
}

// Opens the output file of a relative path: made with its header, or reopened for appending. A
// file that cannot be had (or failedBefore, its earlier error) gives a failed sink that counts its
// rows as lost, reported once; null only when memory runs out.
std::unique_ptr<RowSink> FileRouter::openSink(FileSystem* root, const std::string& relative,
                                              const std::vector<std::string>& columns, bool reopen,
                                              int failedBefore) {
  const RowFormat& format = *format_;
  std::string full;
  fsFullPath(root, relative, &full);
  full += format.extension();
  const auto count = static_cast<std::uint32_t>(columns.size());
  std::unique_ptr<RowSink> file;
  int error = failedBefore;
  if (error == 0) {
    int fd = openOutputFile(root, relative, reopen, &error);
    if (fd < 0 && (error == EMFILE || error == ENFILE) && !openPaths_.empty()) {
      closeAll(true);
      fd = openOutputFile(root, relative, reopen, &error);
    }
    if (fd >= 0) {
      file = reopen ? format.append(folder_->fs(), fd, full, count)
                    : format.create(folder_->fs(), fd, full, columns);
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

RowSink* FileRouter::fileFor(const FrameFileKey* key, const DecodeResult* result,
                             FileSystem* root) {
  FileKeyMemo* memo = fileKeyMemo(key, result);
  if (memo->file != nullptr && memo->generation == fileGeneration_) return memo->file;
  const std::uint64_t fk = memo->fileKey;
  auto open = openFiles_.find(fk);
  if (open != openFiles_.end()) {
    memo->file = open->second;
    memo->generation = fileGeneration_;
    return open->second;
  }

  std::vector<std::string> columns = columnsOf(*result);
  std::string relative = relativePath(key, result);
  auto made = pathForColumns(columns, &relative);
  if (made == createdPaths_.end()) made = twinMadeBefore(relative, columns);
  if (made != createdPaths_.end()) relative = made->first;
  RowSink* file = nullptr;
  if (made != createdPaths_.end() && made->second.file != nullptr) {
    // Another key of the same file is open: share its handle.
    file = made->second.file.get();
  } else {
    // Past the limit of open files every file is closed (and reopened for appending when it is
    // needed again), so that descriptors stay free for the input files.
    if (openPaths_.size() >= maxOpenFiles_) closeAll(true);
    // A file made earlier in this run and closed since goes on after its rows; one that failed
    // takes no more rows.
    const bool reopen = made != createdPaths_.end();
    // A file that an earlier run wrote goes on after its rows; one that is not ours, or holds
    // rows of other layouts, is kept and the rows go to the next free numbered twin.
    ExistingFile existing = ExistingFile::None;
    std::vector<IndexSegment> earlier;
    std::string keptBase;  // the path whose kept file made this one a twin
    if (!reopen && folder_->lock(*this, root, deviceFolderName(), true, nullptr) && !input_->skip) {
      const std::string base = relative;
      for (unsigned n = 2;; ++n) {
        earlier.clear();
        existing = createdPaths_.count(relative) != 0 ? ExistingFile::Taken
                                                      : existingFile(relative, columns, &earlier);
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
        kept += format_->extension();
        used += format_->extension();
        BC_LOG(kLogWarning,
               "Output file %s holds rows this run does not replace: kept; the rows go to %s",
               logEscape(kept).c_str(), logEscape(used).c_str());
      }
    }
    const bool append = reopen || existing == ExistingFile::Append;
    std::unique_ptr<RowSink> sink =
        openSink(root, relative, columns, append, reopen ? made->second.error : 0);
    if (sink == nullptr) return nullptr;
    file = sink.get();
    OutputPathRecord* record = nullptr;
    if (reopen) {
      record = &made->second;
    } else {
      const auto entry = createdPaths_.emplace(relative, OutputPathRecord{}).first;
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
    if (folder_->syncFiles() && file->descriptor() >= 0) {
      // The rows go on their way to the disk while the input is converted: the batch's sync
      // then waits for little.
      file->setWriteback(kWritebackBytes);
    }
    folder_->armFirstWrite(*this, record);
    record->error = file->error();
    openPaths_.push_back(record);
  }
  openFiles_.emplace(fk, file);
  memo->file = file;
  memo->generation = fileGeneration_;
  if (file->error() == 0 && countedKeys_.erase(fk) == 0) filesEntered_++;
  return file;
}

// Forgets every file of this run (after discardAll, when the device folder is given up).
void FileRouter::forgetAll() {
  countedKeys_.clear();
  createdPaths_.clear();
}

// Forgets the files that refused the rows of a skipped input.
void FileRouter::forgetRefused() {
  for (auto it = createdPaths_.begin(); it != createdPaths_.end();) {
    it = it->second.error == ECANCELED ? createdPaths_.erase(it) : std::next(it);
  }
}

OutputPathRecord* FileRouter::recordOf(const std::string& relative) {
  const auto made = createdPaths_.find(relative);
  return made != createdPaths_.end() ? &made->second : nullptr;
}

OutputPathRecord* FileRouter::twinOf(const std::string& baseRelative) {
  auto twin = createdPaths_.begin();
  while (twin != createdPaths_.end() && twin->second.twinOf != baseRelative) ++twin;
  return twin != createdPaths_.end() ? &twin->second : nullptr;
}

void FileRouter::renameTwin(OutputPathRecord* twin) {
  auto node = createdPaths_.extract(*twin->path);
  node.key() = twin->twinOf;
  const auto placed = createdPaths_.insert(std::move(node)).position;
  placed->second.path = &placed->first;
  placed->second.twinOf.clear();
}

void FileRouter::forget(OutputPathRecord* record) {
  auto& closed = input_->closedRecords;
  closed.erase(std::remove(closed.begin(), closed.end(), record), closed.end());
  createdPaths_.erase(createdPaths_.find(*record->path));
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
