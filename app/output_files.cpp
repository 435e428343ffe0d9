// Where a row goes: the file key of a decoded frame, the path of its file in the output tree,
// the device folder's lock and record, opening a file (made, appended to, kept with a numbered
// twin) as a sink of the writer's row format, the open-file map and its limit, and closing files.

#include "app/output_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/output_writer_parts.h"
#include "app/run_signals.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/string_append.h"

namespace {

// With -d, each output file's writeback begins every this many bytes written.
constexpr std::uint64_t kWritebackBytes = 4 << 20;

}  // namespace

// Takes the rows a file lost into the losses of the current input and reports its failure once.
void collectLoss(OutputWriter* writer, RowSink* file) {
  if (file == nullptr) return;
  writer->inputs->lostRows += file->takeLostRows();
  if (file->takeErrorReport()) {
    writer->inputs->failed = true;
    BC_LOG(kLogError, "Could not write output file %s: %s", logEscape(file->path()).c_str(),
           fsErrorText(file->error()));
  }
}

namespace {

// Writes what an open file holds (with syncFiles its way to the disk begins: the batch's commit
// syncs the file system once), then closes it. (A file whose input ended and that is closed
// later is not asked twice to begin its way to the disk.)
void closeFile(OutputWriter* writer, OutputPathRecord* record) {
  const std::unique_ptr<RowSink> file = std::move(record->file);
  (void)file->flush();
  if (writer->syncFiles) file->startWriteback();
  collectLoss(writer, file.get());
  record->size = file->written();
  writer->inputs->closedRecords.push_back(record);
  if (file->error() != 0) {
    record->error = file->error();
    (void)file->close();
    return;
  }
  const std::string path = file->path();
  if (!file->close()) {
    record->error = errno != 0 ? errno : EIO;
    writer->inputs->failed = true;
    BC_LOG(kLogError, "Could not close output file %s: %s", logEscape(path).c_str(),
           std::strerror(record->error));
  }
}

}  // namespace

// Closes every open file. forLimit: closed only to free descriptors; the keys then stay counted.
void closeAllFiles(OutputWriter* writer, bool forLimit) {
  if (forLimit) {
    for (const auto& [key, file] : writer->openFiles) writer->countedKeys.insert(key);
  } else {
    writer->countedKeys.clear();
  }
  // Taken first: a file whose closing runs out of memory is closed by its record as it stands,
  // and no later pass meets it half closed.
  std::vector<OutputPathRecord*> open;
  open.swap(writer->openPaths);
  writer->openFiles.clear();
  writer->fileGeneration++;
  for (OutputPathRecord* record : open) {
    if (record->file != nullptr) closeFile(writer, record);
  }
}

// Closes every open file as it stands (see RowSink::discard): nothing more reaches the files.
void discardAllFiles(OutputWriter* writer) {
  for (OutputPathRecord* record : writer->openPaths) {
    if (record->file == nullptr) continue;
    record->file->discard();
    record->size = record->file->written();
    record->file.reset();
  }
  writer->openPaths.clear();
  writer->openFiles.clear();
  writer->fileGeneration++;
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
  if (writer->caches->keyMemoDevice != writer->deviceName ||
      writer->caches->keyMemo.size() >= kMaxKeyMemoImages) {
    writer->caches->keyMemo.clear();
    writer->caches->keyMemoDevice = writer->deviceName;
  }
  FrameFileKey hashed = *key;
  if (writer->pgnSrcMerge) hashed.sourceAddress = 0;
  if (writer->pgnDstMerge) hashed.destinationAddress = 0;
  std::uint8_t image[24];
  keyImage(hashed, image);
  FileKeyImage words;
  std::memcpy(words.words, image, sizeof image);

  std::vector<FileKeyMemo>& memos = writer->caches->keyMemo[words];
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
  const BusInfo* bus = busOfFrameKind(static_cast<FrameKind>(key->kind));
  strAppendFormat(&path, "%s%s/%s%u", writer->deviceName.c_str(), writer->folderSuffix,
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

}  // namespace

// The first component of every relative path of the current device.
std::string deviceFolderName(const OutputWriter* writer) {
  return std::string(writer->deviceName.c_str()) + writer->folderSuffix;
}

namespace {

std::string joinRelative(const std::string& folder, std::string_view child) {
  if (folder.empty()) return std::string(child);
  if (child.empty()) return folder;
  return folder + "/" + std::string(child);
}

}  // namespace

void releaseDeviceFolder(OutputWriter* writer) {
  // What waits for its commit is committed while the folder is still held.
  if (writer->index.isOpen()) writer->inputs->deferredResult |= commitBatch(writer);
  (void)writer->index.close();
  if (writer->lockedFolder >= 0) writer->fs->close(writer->lockedFolder);  // ends the lock
  writer->lockedFolder = -1;
  writer->lockedName.clear();
}

// Takes the exclusive lock of an open device folder. While another run holds it, says so once and
// waits; a stop request ends the wait (false, errno EINTR). A file system without locks is
// written unlocked.
bool lockFolder(StoreFs& fs, int fd, const std::string& shownPath) {
  if (fs.lock(fd) == 0) return true;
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
    if (fs.lock(fd) == 0) return true;
    if (errno != EWOULDBLOCK) return true;
  }
}

namespace {

// Descriptor of the output root (the caller named it: links on the way are followed).
int openRoot(OutputWriter* writer, FileSystem* root) {
  if (root == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return writer->fs->open(root->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

}  // namespace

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
  writer->inputs->checked = true;
  const WriterInput& input = writer->inputs->current;
  if (input.fullPath.empty() || (input.identity.device == 0 && input.identity.inode == 0)) return;
  struct stat st {};
  if (writer->fs->stat(input.fullPath.c_str(), &st) != 0 || !sameFile(st, input.identity, false)) {
    BC_LOG(kLogWarning,
           "Input file %s was removed or replaced while this run waited for its output folder: "
           "skipped",
           logEscape(input.inputPath).c_str());
    writer->inputs->skip = true;
    return;
  }
  const IndexCommit* commit = writer->index.commitOf(input.key);
  if (commit != nullptr && commit->identity == input.identity && commit->timeNs >= input.openedNs) {
    BC_LOG(kLogWarning, "Input file %s was converted by another run while this run waited: skipped",
           logEscape(input.inputPath).c_str());
    writer->inputs->skip = true;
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
  if (writer->rootFolder < 0) writer->rootFolder = openRoot(writer, root);
  if (writer->rootFolder < 0) return false;
  std::vector<std::string> made;
  std::string shown;
  fsFullPath(root, device, &shown);
  StoreFd folder(*writer->fs, writer->fs->openFolder(writer->rootFolder, device, make,
                                                     changed ? &made : nullptr));
  if (folder.get() < 0) return false;
  if (!lockFolder(*writer->fs, folder.get(), shown)) {
    const int error = errno;
    folder.reset();
    errno = error;
    return false;
  }
  if (!writer->index.open(*writer->fs, folder.get(), shown, writer->syncFiles)) {
    writer->index.abandon();
    folder.reset();
    errno = EIO;
    return false;
  }
  writer->lockedName = device;
  writer->lockedFolder = folder.release();
  if (changed != nullptr) {
    for (const std::string& m : made) writer->unsyncedFolders.insert(m);
    // The record is a new entry of the device folder.
    writer->unsyncedFolders.insert(device);
  }
  if (!writer->inputs->checked) checkInput(writer);
  return true;
}

namespace {

// Opens the output file of a relative path (without the extension) for writing: emptied, or with
// append after its end. The folders are made and entered one by one from the output root, no
// symbolic link followed; the device folder is locked first. A descriptor, or -1 with *error set.
int openOutputFile(OutputWriter* writer, FileSystem* root, const std::string& relative, bool append,
                   int* error) {
  std::vector<std::string> made;
  std::vector<std::string>* changed = writer->syncFiles ? &made : nullptr;
  if (writer->rootFolder < 0) writer->rootFolder = openRoot(writer, root);
  if (writer->rootFolder < 0) {
    *error = errno;
    return -1;
  }
  const std::string device = deviceFolderName(writer);
  if (!lockDevice(writer, root, true, changed)) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  if (writer->inputs->skip) {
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
  const std::string noted = joinRelative(std::string(folders), name);
  StoreFd dir(*writer->fs, writer->fs->openFolder(writer->lockedFolder, folders, true, changed));
  if (dir.get() < 0) {
    *error = errno;
    return -1;
  }
  // The journal names the file before it is made or written, so that the rows of an input that
  // does not finish can be taken out again.
  if (!writer->index.noteFile(noted, !append)) {
    *error = errno != 0 ? errno : EIO;
    return -1;
  }
  StoreFd fd(*writer->fs, writer->fs->openFileForWriting(dir.get(), name, !append));
  if (fd.get() < 0) *error = errno;
  dir.reset();
  if (changed != nullptr) {
    for (const std::string& m : made) writer->unsyncedFolders.insert(joinRelative(device, m));
    if (fd.get() >= 0 && !append) writer->unsyncedFolders.insert(joinRelative(device, folders));
  }
  return fd.release();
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

// A numbered twin of a path ("<path>_<n>") made earlier in this run for the same columns (the
// file at the path itself was kept): the rows go on there. The end of createdPaths when none.
std::map<std::string, OutputPathRecord>::iterator twinMadeBefore(
    OutputWriter* writer, const std::string& relative, const std::vector<std::string>& columns) {
  const std::string prefix = relative + "_";
  for (auto it = writer->createdPaths.lower_bound(prefix);
       it != writer->createdPaths.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string_view number = std::string_view(it->first).substr(prefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    if (it->second.columns == columns) return it;
  }
  return writer->createdPaths.end();
}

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

// How a file needed for the first time in this run meets what the folder holds already.
enum class ExistingFile { None, Append, Replace, Taken };

ExistingFile existingFile(OutputWriter* writer, const std::string& relative,
                          const std::vector<std::string>& columns,
                          std::vector<IndexSegment>* segments) {
  const std::string path = relative.substr(deviceFolderName(writer).size() + 1) +
                           std::string(writer->format->extension());
  struct stat st {};
  if (writer->fs->fstatAt(writer->lockedFolder, path.c_str(), &st) != 0) {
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
  if (hasHeader(*writer->fs, writer->lockedFolder, path, writer->format->header(columns))) {
    *segments = known->segments;
    return ExistingFile::Append;
  }
  // Other columns (the databases changed): replaced when it holds only this input's rows.
  for (const IndexSegment& segment : known->segments) {
    if (segment.input != writer->inputs->current.key) return ExistingFile::Taken;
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
      file = reopen ? format.append(*writer->fs, fd, full, count)
                    : format.create(*writer->fs, fd, full, columns);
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
  auto made = pathForColumns(writer, columns, &relative);
  if (made == writer->createdPaths.end()) made = twinMadeBefore(writer, relative, columns);
  if (made != writer->createdPaths.end()) relative = made->first;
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
    if (!reopen && lockDevice(writer, root, true, nullptr) && !writer->inputs->skip) {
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
