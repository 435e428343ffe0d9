// The device folder held now: its lock and record, recovering it and giving it up, and what makes
// the conversion of an input whole or undone: the rows of an input that did not finish taken out
// again, the rows of an earlier conversion taken out of the files through copies (before its new
// rows are written, or when it commits), numbered twins taking the name of a removed file, and
// the commit of an input's rows in the record, with -d in batches whose inputs are deleted once
// their rows are on disk.

#include "app/store/device_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/input_result.h"
#include "app/run_signals.h"
#include "platform/log.h"

void DeviceFolder::release(FileRouter& router) {
  // What waits for its commit is committed while the folder is still held.
  if (index_.isOpen()) deferredResult_ |= commitBatch(router);
  (void)index_.close();
  if (lockedFolder_ >= 0) fs_->close(lockedFolder_);  // ends the lock
  lockedFolder_ = -1;
  lockedName_.clear();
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

// Descriptor of the output root (the caller named it: links on the way are followed).
int DeviceFolder::rootDescriptor(FileSystem* root) {
  if (rootFolder_ >= 0) return rootFolder_;
  if (root == nullptr) {
    errno = EINVAL;
    return -1;
  }
  rootFolder_ = fs_->open(root->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return rootFolder_;
}

void DeviceFolder::dropLock() {
  index_.abandon();
  if (lockedFolder_ >= 0) fs_->close(lockedFolder_);
  lockedFolder_ = -1;
}

void DeviceFolder::closeRoot() {
  if (rootFolder_ >= 0) fs_->close(rootFolder_);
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
void DeviceFolder::checkInput() {
  input_->checked = true;
  const WriterInput& input = input_->current;
  if (input.fullPath.empty() || (input.identity.device == 0 && input.identity.inode == 0)) return;
  struct stat st {};
  if (fs_->stat(input.fullPath.c_str(), &st) != 0 || !sameFile(st, input.identity, false)) {
    BC_LOG(kLogWarning,
           "Input file %s was removed or replaced while this run waited for its output folder: "
           "skipped",
           logEscape(input.inputPath).c_str());
    input_->skip = true;
    return;
  }
  const IndexCommit* commit = index_.commitOf(input.key);
  if (commit != nullptr && commit->identity == input.identity && commit->timeNs >= input.openedNs) {
    BC_LOG(kLogWarning, "Input file %s was converted by another run while this run waited: skipped",
           logEscape(input.inputPath).c_str());
    input_->skip = true;
  }
}

// Locks the current device's folder (made when `make`, else only when it exists) and reads its
// record, unless it is held already. False with errno set when it cannot be had (ENOENT: it does
// not exist and make is false).
bool DeviceFolder::lock(FileRouter& router, FileSystem* root, const std::string& device, bool make,
                        std::vector<std::string>* changed) {
  if (lockedFolder_ >= 0 && lockedName_ == device) return true;
  release(router);
  if (rootDescriptor(root) < 0) return false;
  std::vector<std::string> made;
  std::string shown;
  fsFullPath(root, device, &shown);
  StoreFd folder(*fs_, fs_->openFolder(rootFolder_, device, make, changed ? &made : nullptr));
  if (folder.get() < 0) return false;
  if (!lockFolder(*fs_, folder.get(), shown)) {
    const int error = errno;
    folder.reset();
    errno = error;
    return false;
  }
  if (!index_.open(*fs_, folder.get(), shown, syncFiles_)) {
    index_.abandon();
    folder.reset();
    errno = EIO;
    return false;
  }
  lockedName_ = device;
  lockedFolder_ = folder.release();
  if (changed != nullptr) {
    for (const std::string& m : made) unsyncedFolders_.insert(m);
    // The record is a new entry of the device folder.
    unsyncedFolders_.insert(device);
  }
  if (!input_->checked) checkInput();
  return true;
}

namespace {

// Copies bytes [from, to) of the open file `in` to the end of `out` through buffer; false with
// errno set.
bool copyRange(StoreFs& fs, char* buffer, std::size_t size, int in, int out, std::uint64_t from,
               std::uint64_t to) {
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, to - from));
    const ssize_t n = fs.pread(in, buffer, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    if (!fs.writeAll(out, buffer, static_cast<std::size_t>(n))) return false;
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// With -d, the name of a new or renamed file is on disk once its folder is synced: the copy that
// an R record announces must be there when the record is.
bool DeviceFolder::syncFolderOf(const std::string& path) {
  if (!syncFiles_) return true;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  StoreFd fd(*fs_, fs_->openFolder(lockedFolder_, folder, false, nullptr));
  if (fd.get() < 0) return false;
  const bool ok = fs_->syncDescriptor(fd.get());
  const int error = errno;
  fd.reset();
  errno = error;
  return ok;
}

// Makes the copy of a file of the locked folder without bytes [cutFrom, cutTo) of its first
// `length` bytes, under the name the record announces next, whole (with -d on disk). The copy's
// descriptor, open for writing at its end, or -1 with errno set and no copy left.
int DeviceFolder::makeCopy(const std::string& path, std::uint64_t cutFrom, std::uint64_t cutTo,
                           std::uint64_t length) {
  StoreFs& fs = *fs_;
  const std::string copy = index_.nextCopy(path);
  constexpr std::size_t kCopyBytes = 1 << 16;
  const std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  // The note of the file is on disk before its copy can be (with -d): recovery removes the copy
  // of a take-out that was not announced only in the files the record notes.
  if (syncFiles_ && !index_.sync()) return -1;
  StoreFd in(fs, fs.openAt(lockedFolder_, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  StoreFd out(fs, in.get() < 0
                      ? -1
                      : fs.openAt(lockedFolder_, copy.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  const bool ok = out.get() >= 0 &&
                  copyRange(fs, buffer.get(), kCopyBytes, in.get(), out.get(), 0, cutFrom) &&
                  copyRange(fs, buffer.get(), kCopyBytes, in.get(), out.get(), cutTo, length) &&
                  (!syncFiles_ || fs.syncDescriptor(out.get())) && syncFolderOf(copy);
  const int error = errno != 0 ? errno : EIO;
  in.reset();
  if (ok) return out.release();
  const bool made = out.get() >= 0;
  out.reset();
  // A copy that stays (its removal failed too) has the name recovery removes.
  if (made) (void)fs.unlinkAt(lockedFolder_, copy.c_str(), 0);
  errno = error;
  return -1;
}

// Announces the copy made by makeCopy (an R record) and renames it over the file. False with
// errno set; the record may then say more than the files do, and the folder must be given up
// and recovered (the input fails).
bool DeviceFolder::replaceByCopy(const std::string& path, const InputKey& key) {
  const std::string copy = index_.nextCopy(path);
  if (!index_.removeSegment(path, key)) return false;
  // With -d the rename is on disk before any commit that counts on it: inputs may be deleted
  // after their commit, and a run without them would not recover the folder.
  return fs_->renameAt(lockedFolder_, copy.c_str(), lockedFolder_, path.c_str()) == 0 &&
         syncFolderOf(path);
}

// The current input converted again into a file that holds its rows of an earlier conversion:
// a copy of the file without them replaces it (announced first, so that a crash finishes or
// drops the copy), and the input's new rows go after the rows of the others. False with errno
// set: the write that asked fails, so does the input, and its end gives the folder up.
bool DeviceFolder::takeOutOldRows(FileRouter& router, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  const InputKey& key = input_->current.key;
  std::size_t index = 0;
  while (index < record->segments.size() && record->segments[index].input != key) ++index;
  if (index == record->segments.size() || file == nullptr || file->descriptor() < 0) return true;
  const IndexSegment old = record->segments[index];
  const std::string path = router.pathInDevice(*record);
  StoreFd out(*fs_, makeCopy(path, old.start, old.end, file->written()));
  if (out.get() < 0) return false;
  if (!replaceByCopy(path, key)) {
    const int error = errno != 0 ? errno : EIO;
    out.reset();
    errno = error;
    return false;
  }
  const std::uint64_t length = old.end - old.start;
  file->continueIn(out.release(), file->written() - length);
  record->segments.erase(record->segments.begin() + static_cast<std::ptrdiff_t>(index));
  for (std::size_t i = index; i < record->segments.size(); ++i) {
    record->segments[i].start -= length;
    record->segments[i].end -= length;
  }
  // Inputs of this batch that wrote the file after those rows and wait for their commit.
  shiftPendingSegments(path, old.start, old.end);
  record->segmentStart = file->written();
  record->hasSegments = !record->segments.empty();
  BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
         logEscape(input_->current.inputPath).c_str(), logEscape(lockedName_).c_str(),
         logEscape(path).c_str());
  return true;
}

// Arms the check that runs before the current input's first bytes reach an open file: its rows
// of an earlier conversion are taken out, and with -d the journal is put on disk first.
void DeviceFolder::armFirstWrite(FileRouter& router, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  if (file == nullptr || file->descriptor() < 0) return;
  bool listed = false;
  for (const IndexSegment& segment : record->segments)
    listed = listed || segment.input == input_->current.key;
  if (!listed && !syncFiles_) return;
  file->setBeforeFirstWrite([this, &router, record] {
    if (!takeOutOldRows(router, record)) return false;
    return !syncFiles_ || index_.sync();
  });
}

// The records of the files the current input may have written: the open ones and those closed
// during it, each once.
std::vector<OutputPathRecord*> DeviceFolder::inputRecords(const FileRouter& router) {
  std::vector<OutputPathRecord*> records;
  const std::vector<OutputPathRecord*>* lists[] = {&router.openPaths(), &input_->closedRecords};
  for (const std::vector<OutputPathRecord*>* list : lists) {
    for (OutputPathRecord* record : *list) {
      if (record->mark == input_->seq || record->path == nullptr) continue;
      record->mark = input_->seq;
      records.push_back(record);
    }
  }
  return records;
}

// Gives the device folder up as a crash would (see device_folder.h).
void DeviceFolder::abandon(FileRouter& router, bool report) {
  router.discardAll();
  router.forgetAll();
  input_->closedRecords.clear();
  unsyncedFolders_.clear();
  // The batch's ended inputs lose their rows with the folder: they are kept.
  uncommitted_.clear();
  for (const QueuedDelete& queued : deletes_) {
    if (report) {
      BC_LOG(kLogError, "Input file %s kept: its rows could not be put on disk",
             logEscape(queued.inputPath).c_str());
    }
    deferredResult_ |= kInputFailed;
  }
  deletes_.clear();
  batchBytes_ = 0;
  index_.abandon();
  if (lockedFolder_ >= 0) fs_->close(lockedFolder_);  // ends the lock
  lockedFolder_ = -1;
  lockedName_.clear();
}

// Opens the device folder's record once and closes it again: a conversion that did not end is
// recovered (its files cut back to their committed rows). quiet: the run undoes its own input
// and says so itself.
void DeviceFolder::recover(const std::string& device, bool quiet) {
  if (rootFolder_ < 0) return;
  StoreFs& fs = *fs_;
  std::string shown;
  fsFullPath(outputRoot_, device, &shown);
  StoreFd folder(fs, fs.openFolder(rootFolder_, device, false, nullptr));
  if (folder.get() < 0) return;
  if (lockFolder(fs, folder.get(), shown)) {
    OutputIndex index;
    if (index.open(fs, folder.get(), shown, syncFiles_, quiet)) (void)index.close();
  }
}

// Takes every row of the current input out of the files again. With -d the inputs that ended
// whole before it are committed first; then the folder is given up and recovered, which cuts
// every file back to its committed rows and removes the files that hold none.
void DeviceFolder::rollbackInput(FileRouter& router) {
  bool any = false;
  for (OutputPathRecord* record : inputRecords(router)) {
    const std::uint64_t size = record->file != nullptr ? record->file->written() : record->size;
    if (lockedFolder_ < 0 || !record->opened) continue;  // nothing of it on disk
    if (size > record->segmentStart || !record->hasSegments ||
        (record->file != nullptr && record->file->buffered() > 0)) {
      any = true;
    }
  }
  router.discardAll();
  if (lockedFolder_ < 0) {
    input_->closedRecords.clear();
    return;
  }
  if (syncFiles_) deferredResult_ |= commitBatch(router);
  const std::string device = lockedName_;
  abandon(router);
  recover(device, true);
  if (any) {
    BC_LOG(kLogWarning, "Rows of input file %s taken out of the output: it did not finish",
           logEscape(input_->current.inputPath).c_str());
  }
}

// The relative path (without the extension, the key of the router's paths) of a file of the
// locked device folder.
std::string DeviceFolder::relativeOfLocked(const FileRouter& router,
                                           const std::string& path) const {
  return lockedName_ + "/" + path.substr(0, path.size() - router.format().extension().size());
}

// Renames, in the inputs whose rows are not committed yet, the segments of a file.
void DeviceFolder::renameSegments(const std::string& from, const std::string& to) {
  for (std::vector<CommitSegment>* segments : {&input_->current.segments}) {
    for (CommitSegment& s : *segments) {
      if (s.path == from) s.path = to;
    }
  }
  for (WriterInput& input : uncommitted_) {
    for (CommitSegment& s : input.segments) {
      if (s.path == from) s.path = to;
    }
  }
}

// The kept file at baseRelative no longer exists (it held no rows of any input any more): a twin
// made in this run because of it takes its name (recorded first, so that a crash finishes it).
bool DeviceFolder::replaceByTwin(FileRouter& router, const std::string& baseRelative) {
  OutputPathRecord* twin = router.twinOf(baseRelative);
  if (twin == nullptr || twin->error != 0 || !twin->opened) return true;
  if (twin->file != nullptr) router.closeAll(true);
  const std::size_t deviceLength = lockedName_.size() + 1;
  const std::string extension(router.format().extension());
  const std::string from = twin->path->substr(deviceLength) + extension;
  const std::string to = baseRelative.substr(deviceLength) + extension;
  // Announced first (M), so that recovery finishes a rename that did not happen; a failure after
  // that gives the folder up.
  if (!index_.noteFile(to, false) || !index_.moveFile(from, to) ||
      fs_->renameAt(lockedFolder_, from.c_str(), lockedFolder_, to.c_str()) != 0 ||
      !syncFolderOf(to)) {
    BC_LOG(kLogError, "Could not rename output file %s/%s to %s: %s",
           logEscape(lockedName_).c_str(), logEscape(from).c_str(), logEscape(to).c_str(),
           std::strerror(errno));
    return false;
  }
  router.renameTwin(twin);
  renameSegments(from, to);
  BC_LOG(kLogInfo, "Output file %s/%s replaces %s, which held no rows of any input any more",
         logEscape(lockedName_).c_str(), logEscape(from).c_str(), logEscape(to).c_str());
  return true;
}

// Shifts the segments of a file that lie after bytes [start, end), which were taken out, in the
// inputs whose rows are not committed yet.
void DeviceFolder::shiftPendingSegments(const std::string& path, std::uint64_t start,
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
  shift(&input_->current.segments);
  for (WriterInput& input : uncommitted_) shift(&input.segments);
}

// Shifts the segments of a file that lie after bytes [start, end), which were taken out: of the
// inputs whose rows are not committed yet, and of the file's record in this run.
void DeviceFolder::shiftSegments(const std::string& path, OutputPathRecord* record,
                                 const InputKey& key, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t length = end - start;
  shiftPendingSegments(path, start, end);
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
// not be taken out: the record may then say more than the files do, and the folder must be given
// up and recovered.
bool DeviceFolder::takeOutStaleRows(FileRouter& router, const InputKey& key,
                                    const std::string& inputPath) {
  if (!index_.isOpen() || lockedFolder_ < 0) return true;
  const std::vector<std::string> stale = index_.filesHolding(key);
  for (const std::string& path : stale) {
    const IndexFile* known = index_.file(path);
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
    const std::string relative = relativeOfLocked(router, path);
    OutputPathRecord* record = router.recordOf(relative);
    if (record != nullptr && record->file != nullptr) {
      router.closeAll(true);  // every file of this run is handled closed
    }
    struct stat st {};
    if (fs_->fstatAt(lockedFolder_, path.c_str(), &st) != 0) {
      if (errno != ENOENT || !index_.dropFile(path)) return false;
      continue;
    }
    const std::uint64_t expected = record != nullptr ? record->size : known->length();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected ||
        old.end > expected || (record != nullptr && record->error != 0)) {
      continue;  // changed by someone else: never touched
    }
    const std::uint64_t length = old.end - old.start;
    if (!index_.noteFile(path, false)) return false;
    if (expected - length <= headerEnd) {
      // No rows of any input remain: the file goes, and is gone on disk before the record says
      // so (with -d).
      if ((fs_->unlinkAt(lockedFolder_, path.c_str(), 0) != 0 && errno != ENOENT) ||
          !syncFolderOf(path)) {
        BC_LOG(kLogError, "Could not remove output file %s/%s: %s", logEscape(lockedName_).c_str(),
               logEscape(path).c_str(), std::strerror(errno));
        return false;
      }
      if (!index_.dropFile(path)) return false;
      std::string folder = path;
      for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
           slash = folder.rfind('/')) {
        folder.resize(slash);
        if (fs_->unlinkAt(lockedFolder_, folder.c_str(), AT_REMOVEDIR) != 0) break;
      }
      if (record != nullptr) router.forget(record);
      BC_LOG(kLogInfo,
             "Output file %s/%s removed: its only rows were those of input file %s of an earlier "
             "conversion",
             logEscape(lockedName_).c_str(), logEscape(path).c_str(), logEscape(inputPath).c_str());
      if (!replaceByTwin(router, relative)) return false;
      continue;
    }
    StoreFd out(*fs_, makeCopy(path, old.start, old.end, expected));
    const bool copied = out.get() >= 0 && replaceByCopy(path, key);
    const int error = errno != 0 ? errno : EIO;
    out.reset();
    if (!copied) {
      BC_LOG(kLogError,
             "Could not take the rows of input file %s of an earlier conversion out of output "
             "file %s/%s: %s",
             logEscape(inputPath).c_str(), logEscape(lockedName_).c_str(), logEscape(path).c_str(),
             std::strerror(error));
      return false;
    }
    shiftSegments(path, record, key, old.start, old.end);
    BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
           logEscape(inputPath).c_str(), logEscape(lockedName_).c_str(), logEscape(path).c_str());
  }
  return true;
}

// Records the current input's rows (the bytes each file gained since it began) as committed.
// False when they could not be: the caller takes them out again.
bool DeviceFolder::commitInput(FileRouter& router) {
  WriterInput& input = input_->current;
  for (OutputPathRecord* record : inputRecords(router)) {
    const std::uint64_t size = record->file != nullptr ? record->file->written() : record->size;
    if (size <= record->segmentStart) continue;
    input.segments.push_back(
        CommitSegment{router.pathInDevice(*record), record->segmentStart, size});
    record->segments.push_back(IndexSegment{input.key, record->segmentStart, size});
    record->segmentStart = size;
    record->hasSegments = true;
  }
  if (syncFiles_) {
    // Committed with its batch, once the batch's rows are on disk.
    uncommitted_.push_back(input);
    return true;
  }
  if (!index_.isOpen()) return input.segments.empty();
  // Its rows of an earlier conversion go first; an input whose earlier rows stay is never
  // committed a second time.
  return takeOutStaleRows(router, input.key, input.inputPath) &&
         index_.commit(input.key, input.identity, indexNowNs(), input.segments);
}

// Puts the rows of the ended inputs on disk (every open file and new folder synced once),
// commits them in the record, then deletes the queued inputs whose paths still name the files
// that were converted. When a step fails, the folder is given up and recovered and every input
// of the batch is kept. The result bits: kInputFailed for each input kept.
int DeviceFolder::commitBatch(FileRouter& router) {
  if (uncommitted_.empty() && deletes_.empty()) return kInputOk;
  if (!uncommitted_.empty()) {
    bool synced = true;
    // One sync of the output's file system puts every file and folder the batch wrote on disk
    // (each file's writeback began when its input ended or the file was closed).
    for (OutputPathRecord* record : router.openPaths()) {
      if (record->file == nullptr || !record->file->flush()) synced = false;
    }
    if (synced && rootFolder_ >= 0 && fs_->syncAll(rootFolder_) != 0) {
      BC_LOG(kLogError, "Could not sync the output folder: %s", std::strerror(errno));
      synced = false;
    }
    if (synced) {
      for (OutputPathRecord* record : router.openPaths()) record->file->markSynced();
      unsyncedFolders_.clear();
    }
    const std::int64_t now = indexNowNs();
    for (std::size_t i = 0; synced && i < uncommitted_.size(); ++i) {
      if (!index_.isOpen()) {
        if (!uncommitted_[i].segments.empty()) synced = false;
        continue;
      }
      // Taking out its earlier rows shifts the segments of the inputs after it.
      const InputKey key = uncommitted_[i].key;
      const WriterInput& input = uncommitted_[i];
      synced = takeOutStaleRows(router, key, uncommitted_[i].inputPath) &&
               index_.commit(input.key, input.identity, now, input.segments);
    }
    if (synced && index_.isOpen() && !index_.sync()) synced = false;
    uncommitted_.clear();
    if (!synced) {
      const std::string device = lockedName_;
      abandon(router);  // reports every queued input as kept
      if (!device.empty()) recover(device, false);
      const int bits = deferredResult_;
      deferredResult_ = kInputOk;
      return bits;
    }
  }
  int bits = kInputOk;
  for (QueuedDelete& queued : deletes_) {
    struct stat st {};
    if (!queued.fullPath.empty() && (queued.identity.device != 0 || queued.identity.inode != 0) &&
        (fs_->stat(queued.fullPath.c_str(), &st) != 0 || !sameFile(st, queued.identity, true))) {
      BC_LOG(kLogError,
             "Input file %s kept: it was changed or replaced after it was opened for conversion",
             logEscape(queued.inputPath).c_str());
      bits |= kInputFailed;
      continue;
    }
    queued.remove();
  }
  deletes_.clear();
  batchBytes_ = 0;
  return bits;
}

int DeviceFolder::queueDelete(FileRouter& router, QueuedDelete queued, std::uint64_t size) {
  deletes_.push_back(std::move(queued));
  batchBytes_ += size;
  if (!syncFiles_ || deletes_.size() >= batchInputs || batchBytes_ >= batchMaxBytes) {
    return commitBatch(router);
  }
  return kInputOk;
}

int DeviceFolder::takeDeferredResult() {
  const int bits = deferredResult_;
  deferredResult_ = 0;
  return bits;
}
