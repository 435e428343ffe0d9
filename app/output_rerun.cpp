// What makes a conversion of an input whole or undone: the rows of an input that did not finish
// taken out again, the rows of an earlier conversion of an input taken out of the files (before
// its new rows are written, or when it commits), numbered twins taking the name of a removed
// file, and the commit of an input's rows in the device folder's record, with -d in batches
// whose inputs are deleted once their rows are on disk.

#include "app/output_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/output_writer_parts.h"
#include "platform/log.h"

namespace {

std::string pathInDevice(const OutputWriter* writer, const OutputPathRecord& record);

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

void shiftPendingSegments(OutputWriter* writer, const std::string& path, std::uint64_t start,
                          std::uint64_t end);

// With -d, the name of a new or renamed file is on disk once its folder is synced: the copy that
// an R record announces must be there when the record is.
bool syncFolderOf(OutputWriter* writer, const std::string& path) {
  if (!writer->syncFiles) return true;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  StoreFd fd(*writer->fs, writer->fs->openFolder(writer->lockedFolder, folder, false, nullptr));
  if (fd.get() < 0) return false;
  const bool ok = writer->fs->syncDescriptor(fd.get());
  const int error = errno;
  fd.reset();
  errno = error;
  return ok;
}

// Makes the copy of a file of the locked folder without bytes [cutFrom, cutTo) of its first
// `length` bytes, under the name the record announces next, whole (with -d on disk). The copy's
// descriptor, open for writing at its end, or -1 with errno set and no copy left.
int makeCopy(OutputWriter* writer, const std::string& path, std::uint64_t cutFrom,
             std::uint64_t cutTo, std::uint64_t length) {
  StoreFs& fs = *writer->fs;
  const std::string copy = writer->index.nextCopy(path);
  constexpr std::size_t kCopyBytes = 1 << 16;
  const std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  StoreFd in(fs,
             fs.openAt(writer->lockedFolder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  StoreFd out(fs, in.get() < 0
                      ? -1
                      : fs.openAt(writer->lockedFolder, copy.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  const bool ok =
      out.get() >= 0 && copyRange(fs, buffer.get(), kCopyBytes, in.get(), out.get(), 0, cutFrom) &&
      copyRange(fs, buffer.get(), kCopyBytes, in.get(), out.get(), cutTo, length) &&
      (!writer->syncFiles || fs.syncDescriptor(out.get())) && syncFolderOf(writer, copy);
  const int error = errno != 0 ? errno : EIO;
  in.reset();
  if (ok) return out.release();
  const bool made = out.get() >= 0;
  out.reset();
  // A copy that stays (its removal failed too) has the name recovery removes.
  if (made) (void)fs.unlinkAt(writer->lockedFolder, copy.c_str(), 0);
  errno = error;
  return -1;
}

// Announces the copy made by makeCopy (an R record) and renames it over the file. False with
// errno set; the record may then say more than the files do, and the folder must be given up
// and recovered (the input fails).
bool replaceByCopy(OutputWriter* writer, const std::string& path, const InputKey& key) {
  const std::string copy = writer->index.nextCopy(path);
  if (!writer->index.removeSegment(path, key)) return false;
  // With -d the rename is on disk before any commit that counts on it: inputs may be deleted
  // after their commit, and a run without them would not recover the folder.
  return writer->fs->renameAt(writer->lockedFolder, copy.c_str(), writer->lockedFolder,
                              path.c_str()) == 0 &&
         syncFolderOf(writer, path);
}

void shiftPendingSegments(OutputWriter* writer, const std::string& path, std::uint64_t start,
                          std::uint64_t end);

// The current input converted again into a file that holds its rows of an earlier conversion:
// a copy of the file without them replaces it (announced first, so that a crash finishes or
// drops the copy), and the input's new rows go after the rows of the others. False with errno
// set: the write that asked fails, so does the input, and its end gives the folder up.
bool takeOutOldRows(OutputWriter* writer, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  const InputKey& key = writer->inputs->current.key;
  std::size_t index = 0;
  while (index < record->segments.size() && record->segments[index].input != key) ++index;
  if (index == record->segments.size() || file == nullptr || file->descriptor() < 0) return true;
  const IndexSegment old = record->segments[index];
  const std::string path = pathInDevice(writer, *record);
  StoreFd out(*writer->fs, makeCopy(writer, path, old.start, old.end, file->written()));
  if (out.get() < 0) return false;
  if (!replaceByCopy(writer, path, key)) {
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
  shiftPendingSegments(writer, path, old.start, old.end);
  record->segmentStart = file->written();
  record->hasSegments = !record->segments.empty();
  BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
         logEscape(writer->inputs->current.inputPath).c_str(),
         logEscape(writer->lockedName).c_str(), logEscape(path).c_str());
  return true;
}

}  // namespace

// Arms the check that runs before the current input's first bytes reach an open file: its rows
// of an earlier conversion are taken out, and with -d the journal is put on disk first.
void armFirstWrite(OutputWriter* writer, OutputPathRecord* record) {
  RowSink* file = record->file.get();
  if (file == nullptr || file->descriptor() < 0) return;
  bool listed = false;
  for (const IndexSegment& segment : record->segments)
    listed = listed || segment.input == writer->inputs->current.key;
  if (!listed && !writer->syncFiles) return;
  file->setBeforeFirstWrite([writer, record] {
    if (!takeOutOldRows(writer, record)) return false;
    return !writer->syncFiles || writer->index.sync();
  });
}

namespace {

// The records of the files the current input may have written: the open ones and those closed
// during it, each once.
std::vector<OutputPathRecord*> inputRecords(OutputWriter* writer) {
  std::vector<OutputPathRecord*> records;
  for (std::vector<OutputPathRecord*>* list :
       {&writer->openPaths, &writer->inputs->closedRecords}) {
    for (OutputPathRecord* record : *list) {
      if (record->mark == writer->inputs->seq || record->path == nullptr) continue;
      record->mark = writer->inputs->seq;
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

}  // namespace

// Gives the device folder up as a crash would (see output_writer_parts.h).
void abandonFolder(OutputWriter* writer, bool report) {
  discardAllFiles(writer);
  writer->countedKeys.clear();
  writer->inputs->closedRecords.clear();
  writer->createdPaths.clear();
  writer->unsyncedFolders.clear();
  // The batch's ended inputs lose their rows with the folder: they are kept.
  writer->inputs->uncommitted.clear();
  for (const QueuedDelete& queued : writer->inputs->deletes) {
    if (report) {
      BC_LOG(kLogError, "Input file %s kept: its rows could not be put on disk",
             logEscape(queued.inputPath).c_str());
    }
    writer->inputs->deferredResult |= kInputFailed;
  }
  writer->inputs->deletes.clear();
  writer->inputs->batchBytes = 0;
  writer->index.abandon();
  if (writer->lockedFolder >= 0) writer->fs->close(writer->lockedFolder);  // ends the lock
  writer->lockedFolder = -1;
  writer->lockedName.clear();
}

// Opens the device folder's record once and closes it again: a conversion that did not end is
// recovered (its files cut back to their committed rows). quiet: the run undoes its own input
// and says so itself.
void recoverFolder(OutputWriter* writer, const std::string& device, bool quiet) {
  if (writer->rootFolder < 0) return;
  StoreFs& fs = *writer->fs;
  std::string shown;
  fsFullPath(writer->outputRoot, device, &shown);
  StoreFd folder(fs, fs.openFolder(writer->rootFolder, device, false, nullptr));
  if (folder.get() < 0) return;
  if (lockFolder(fs, folder.get(), shown)) {
    OutputIndex index;
    if (index.open(fs, folder.get(), shown, writer->syncFiles, quiet)) (void)index.close();
  }
}

// Takes every row of the current input out of the files again. With -d the inputs that ended
// whole before it are committed first; then the folder is given up and recovered, which cuts
// every file back to its committed rows and removes the files that hold none.
void rollbackInput(OutputWriter* writer) {
  bool any = false;
  for (OutputPathRecord* record : inputRecords(writer)) {
    const std::uint64_t size = record->file != nullptr ? record->file->written() : record->size;
    if (writer->lockedFolder < 0 || !record->opened) continue;  // nothing of it on disk
    if (size > record->segmentStart || !record->hasSegments ||
        (record->file != nullptr && record->file->buffered() > 0)) {
      any = true;
    }
  }
  discardAllFiles(writer);
  if (writer->lockedFolder < 0) {
    writer->inputs->closedRecords.clear();
    return;
  }
  if (writer->syncFiles) writer->inputs->deferredResult |= commitBatch(writer);
  const std::string device = writer->lockedName;
  abandonFolder(writer);
  recoverFolder(writer, device, true);
  if (any) {
    BC_LOG(kLogWarning, "Rows of input file %s taken out of the output: it did not finish",
           logEscape(writer->inputs->current.inputPath).c_str());
  }
}

namespace {

// The relative path (without the extension, the key of createdPaths) of a file of the locked
// device folder.
std::string relativeOfLocked(const OutputWriter* writer, const std::string& path) {
  return writer->lockedName + "/" +
         path.substr(0, path.size() - writer->format->extension().size());
}

// Renames, in the inputs whose rows are not committed yet, the segments of a file.
void renameSegments(OutputWriter* writer, const std::string& from, const std::string& to) {
  for (std::vector<CommitSegment>* segments : {&writer->inputs->current.segments}) {
    for (CommitSegment& s : *segments) {
      if (s.path == from) s.path = to;
    }
  }
  for (WriterInput& input : writer->inputs->uncommitted) {
    for (CommitSegment& s : input.segments) {
      if (s.path == from) s.path = to;
    }
  }
}

// The kept file at baseRelative no longer exists (it held no rows of any input any more): a twin
// made in this run because of it takes its name (recorded first, so that a crash finishes it).
bool replaceByTwin(OutputWriter* writer, const std::string& baseRelative) {
  auto twin = writer->createdPaths.begin();
  while (twin != writer->createdPaths.end() && twin->second.twinOf != baseRelative) ++twin;
  if (twin == writer->createdPaths.end() || twin->second.error != 0 || !twin->second.opened) {
    return true;
  }
  if (twin->second.file != nullptr) closeAllFiles(writer, true);
  const std::size_t deviceLength = writer->lockedName.size() + 1;
  const std::string extension(writer->format->extension());
  const std::string from = twin->first.substr(deviceLength) + extension;
  const std::string to = baseRelative.substr(deviceLength) + extension;
  // Announced first (M), so that recovery finishes a rename that did not happen; a failure after
  // that gives the folder up.
  if (!writer->index.noteFile(to, false) || !writer->index.moveFile(from, to) ||
      writer->fs->renameAt(writer->lockedFolder, from.c_str(), writer->lockedFolder, to.c_str()) !=
          0 ||
      !syncFolderOf(writer, to)) {
    BC_LOG(kLogError, "Could not rename output file %s/%s to %s: %s",
           logEscape(writer->lockedName).c_str(), logEscape(from).c_str(), logEscape(to).c_str(),
           std::strerror(errno));
    return false;
  }
  auto node = writer->createdPaths.extract(twin);
  node.key() = baseRelative;
  const auto placed = writer->createdPaths.insert(std::move(node)).position;
  placed->second.path = &placed->first;
  placed->second.twinOf.clear();
  renameSegments(writer, from, to);
  BC_LOG(kLogInfo, "Output file %s/%s replaces %s, which held no rows of any input any more",
         logEscape(writer->lockedName).c_str(), logEscape(from).c_str(), logEscape(to).c_str());
  return true;
}

// Forgets a record of createdPaths whose file was removed.
void forgetRecord(OutputWriter* writer, std::map<std::string, OutputPathRecord>::iterator made) {
  OutputPathRecord* record = &made->second;
  auto& closed = writer->inputs->closedRecords;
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
  shift(&writer->inputs->current.segments);
  for (WriterInput& input : writer->inputs->uncommitted) shift(&input.segments);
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
// not be taken out: the record may then say more than the files do, and the folder must be given
// up and recovered.
bool takeOutStaleRows(OutputWriter* writer, const InputKey& key, const std::string& inputPath) {
  if (!writer->index.isOpen() || writer->lockedFolder < 0) return true;
  const std::vector<std::string> stale = writer->index.filesHolding(key);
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
    if (writer->fs->fstatAt(writer->lockedFolder, path.c_str(), &st) != 0) {
      if (errno != ENOENT || !writer->index.dropFile(path)) return false;
      continue;
    }
    const std::uint64_t expected = record != nullptr ? record->size : known->length();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected ||
        old.end > expected || (record != nullptr && record->error != 0)) {
      continue;  // changed by someone else: never touched
    }
    const std::uint64_t length = old.end - old.start;
    if (!writer->index.noteFile(path, false)) return false;
    if (expected - length <= headerEnd) {
      // No rows of any input remain: the file goes, and is gone on disk before the record says
      // so (with -d).
      if ((writer->fs->unlinkAt(writer->lockedFolder, path.c_str(), 0) != 0 && errno != ENOENT) ||
          !syncFolderOf(writer, path)) {
        BC_LOG(kLogError, "Could not remove output file %s/%s: %s",
               logEscape(writer->lockedName).c_str(), logEscape(path).c_str(),
               std::strerror(errno));
        return false;
      }
      if (!writer->index.dropFile(path)) return false;
      std::string folder = path;
      for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
           slash = folder.rfind('/')) {
        folder.resize(slash);
        if (writer->fs->unlinkAt(writer->lockedFolder, folder.c_str(), AT_REMOVEDIR) != 0) break;
      }
      if (record != nullptr) forgetRecord(writer, made);
      BC_LOG(kLogInfo,
             "Output file %s/%s removed: its only rows were those of input file %s of an earlier "
             "conversion",
             logEscape(writer->lockedName).c_str(), logEscape(path).c_str(),
             logEscape(inputPath).c_str());
      if (!replaceByTwin(writer, relative)) return false;
      continue;
    }
    StoreFd out(*writer->fs, makeCopy(writer, path, old.start, old.end, expected));
    const bool copied = out.get() >= 0 && replaceByCopy(writer, path, key);
    const int error = errno != 0 ? errno : EIO;
    out.reset();
    if (!copied) {
      BC_LOG(kLogError,
             "Could not take the rows of input file %s of an earlier conversion out of output "
             "file %s/%s: %s",
             logEscape(inputPath).c_str(), logEscape(writer->lockedName).c_str(),
             logEscape(path).c_str(), std::strerror(error));
      return false;
    }
    shiftSegments(writer, path, record, key, old.start, old.end);
    BC_LOG(kLogInfo, "Rows of input file %s of an earlier conversion taken out of %s/%s",
           logEscape(inputPath).c_str(), logEscape(writer->lockedName).c_str(),
           logEscape(path).c_str());
  }
  return true;
}

}  // namespace

// Records the current input's rows (the bytes each file gained since it began) as committed.
// False when they could not be: the caller takes them out again.
bool commitInput(OutputWriter* writer) {
  WriterInput& input = writer->inputs->current;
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
    writer->inputs->uncommitted.push_back(input);
    return true;
  }
  if (!writer->index.isOpen()) return input.segments.empty();
  // Its rows of an earlier conversion go first; an input whose earlier rows stay is never
  // committed a second time.
  return takeOutStaleRows(writer, input.key, input.inputPath) &&
         writer->index.commit(input.key, input.identity, indexNowNs(), input.segments);
}

// Puts the rows of the ended inputs on disk (every open file and new folder synced once),
// commits them in the record, then deletes the queued inputs whose paths still name the files
// that were converted. When a step fails, the folder is given up and recovered and every input
// of the batch is kept. The result bits: kInputFailed for each input kept.
int commitBatch(OutputWriter* writer) {
  if (writer->inputs->uncommitted.empty() && writer->inputs->deletes.empty()) return kInputOk;
  if (!writer->inputs->uncommitted.empty()) {
    bool synced = true;
    // One sync of the output's file system puts every file and folder the batch wrote on disk
    // (each file's writeback began when its input ended or the file was closed).
    for (OutputPathRecord* record : writer->openPaths) {
      if (record->file == nullptr || !record->file->flush()) synced = false;
    }
    if (synced && writer->rootFolder >= 0 && writer->fs->syncAll(writer->rootFolder) != 0) {
      BC_LOG(kLogError, "Could not sync the output folder: %s", std::strerror(errno));
      synced = false;
    }
    if (synced) {
      for (OutputPathRecord* record : writer->openPaths) record->file->markSynced();
      writer->unsyncedFolders.clear();
    }
    const std::int64_t now = indexNowNs();
    for (std::size_t i = 0; synced && i < writer->inputs->uncommitted.size(); ++i) {
      if (!writer->index.isOpen()) {
        if (!writer->inputs->uncommitted[i].segments.empty()) synced = false;
        continue;
      }
      // Taking out its earlier rows shifts the segments of the inputs after it.
      const InputKey key = writer->inputs->uncommitted[i].key;
      const WriterInput& input = writer->inputs->uncommitted[i];
      synced = takeOutStaleRows(writer, key, writer->inputs->uncommitted[i].inputPath) &&
               writer->index.commit(input.key, input.identity, now, input.segments);
    }
    if (synced && writer->index.isOpen() && !writer->index.sync()) synced = false;
    writer->inputs->uncommitted.clear();
    if (!synced) {
      const std::string device = writer->lockedName;
      abandonFolder(writer);  // reports every queued input as kept
      if (!device.empty()) recoverFolder(writer, device, false);
      const int bits = writer->inputs->deferredResult;
      writer->inputs->deferredResult = kInputOk;
      return bits;
    }
  }
  int bits = kInputOk;
  for (QueuedDelete& queued : writer->inputs->deletes) {
    struct stat st {};
    if (!queued.fullPath.empty() && (queued.identity.device != 0 || queued.identity.inode != 0) &&
        (writer->fs->stat(queued.fullPath.c_str(), &st) != 0 ||
         !sameFile(st, queued.identity, true))) {
      BC_LOG(kLogError,
             "Input file %s kept: it was changed or replaced after it was opened for conversion",
             logEscape(queued.inputPath).c_str());
      bits |= kInputFailed;
      continue;
    }
    queued.remove();
  }
  writer->inputs->deletes.clear();
  writer->inputs->batchBytes = 0;
  return bits;
}
