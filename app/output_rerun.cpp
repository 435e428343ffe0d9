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
#include <string>
#include <vector>

#include "app/output_writer_parts.h"
#include "platform/log.h"

namespace {

std::string pathInDevice(const OutputWriter* writer, const OutputPathRecord& record);

// Copies bytes [from, to) of the open file `in` to the end of `out`; false with errno set.
bool copyRange(StoreFs& fs, int in, int out, std::uint64_t from, std::uint64_t to) {
  std::vector<char> buffer(1 << 16);
  while (from < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
    const ssize_t n = fs.pread(in, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = fs.write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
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
  const InputKey& key = writer->inputs->current.key;
  std::size_t index = 0;
  while (index < record->segments.size() && record->segments[index].input != key) ++index;
  if (index == record->segments.size() || file == nullptr || file->descriptor() < 0) return true;
  const IndexSegment old = record->segments[index];
  const std::string path = pathInDevice(writer, *record);
  const std::string copy = path + kReplacementSuffix;
  StoreFs& fs = *writer->fs;
  const int in =
      fs.openAt(writer->lockedFolder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  const int out = fs.openAt(writer->lockedFolder, copy.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok =
      in >= 0 && out >= 0 && copyRange(fs, in, out, 0, old.start) &&
      copyRange(fs, in, out, old.end, file->written()) &&
      (!writer->syncFiles || fs.syncDescriptor(out)) && writer->index.removeSegment(path, key) &&
      fs.renameAt(writer->lockedFolder, copy.c_str(), writer->lockedFolder, path.c_str()) == 0;
  const int error = errno;
  if (in >= 0) fs.close(in);
  if (!ok) {
    if (out >= 0) fs.close(out);
    (void)fs.unlinkAt(writer->lockedFolder, copy.c_str(), 0);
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
      if (writer->fs->unlinkAt(writer->lockedFolder, path.c_str(), 0) == 0 || errno == ENOENT) {
        removed.push_back(*record->path);
        std::string folder = path;
        for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
             slash = folder.rfind('/')) {
          folder.resize(slash);
          if (writer->fs->unlinkAt(writer->lockedFolder, folder.c_str(), AT_REMOVEDIR) != 0) break;
        }
        continue;
      }
    } else {
      const int fd = writer->fs->openAt(writer->lockedFolder, path.c_str(),
                                        O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
      const bool cut = fd >= 0 &&
                       writer->fs->truncate(fd, static_cast<off_t>(record->segmentStart)) == 0 &&
                       (!writer->syncFiles || writer->fs->syncDescriptor(fd));
      if (fd >= 0) writer->fs->close(fd);
      if (cut) {
        record->size = record->segmentStart;
        continue;
      }
    }
    BC_LOG(kLogError, "Could not take the rows of input file %s out of output file %s/%s: %s",
           logEscape(writer->inputs->current.inputPath).c_str(),
           logEscape(writer->lockedName).c_str(), logEscape(path).c_str(), std::strerror(errno));
  }
  for (const std::string& path : removed) writer->createdPaths.erase(path);
  writer->inputs->closedRecords.clear();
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
  if (writer->fs->renameAt(writer->lockedFolder, from.c_str(), writer->lockedFolder, to.c_str()) !=
      0) {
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
    if (writer->fs->fstatAt(writer->lockedFolder, path.c_str(), &st) != 0) {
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
      if (writer->fs->unlinkAt(writer->lockedFolder, path.c_str(), 0) != 0 && errno != ENOENT) {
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
        if (writer->fs->unlinkAt(writer->lockedFolder, folder.c_str(), AT_REMOVEDIR) != 0) break;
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
    StoreFs& fs = *writer->fs;
    const int in =
        fs.openAt(writer->lockedFolder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    const int out = fs.openAt(writer->lockedFolder, copy.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    const bool copied =
        in >= 0 && out >= 0 && copyRange(fs, in, out, 0, old.start) &&
        copyRange(fs, in, out, old.end, expected) &&
        (!writer->syncFiles || fs.syncDescriptor(out)) && writer->index.removeSegment(path, key) &&
        fs.renameAt(writer->lockedFolder, copy.c_str(), writer->lockedFolder, path.c_str()) == 0;
    const int error = errno;
    if (in >= 0) fs.close(in);
    if (out >= 0) fs.close(out);
    if (!copied) {
      (void)fs.unlinkAt(writer->lockedFolder, copy.c_str(), 0);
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

}  // namespace

// Records the current input's rows (the bytes each file gained since it began) as committed.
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
  const bool swept = takeOutStaleRows(writer, input.key, input.inputPath);
  return writer->index.commit(input.key, input.identity, indexNowNs(), input.segments) && swept;
}

// Puts the rows of the ended inputs on disk (every open file and new folder synced once),
// commits them in the record, then deletes the queued inputs whose paths still name the files
// that were converted. The result bits: kInputFailed for each input kept.
int commitBatch(OutputWriter* writer) {
  if (writer->inputs->uncommitted.empty() && writer->inputs->deletes.empty()) return kInputOk;
  bool synced = true;
  if (!writer->inputs->uncommitted.empty()) {
    // One sync of the output's file system puts every file and folder the batch wrote on disk
    // (each file's writeback began when its input ended or the file was closed).
    for (OutputPathRecord* record : writer->openPaths) {
      if (record->file == nullptr || !record->file->flush()) synced = false;
    }
    if (writer->rootFolder >= 0) {
      if (writer->fs->syncAll(writer->rootFolder) != 0) {
        BC_LOG(kLogError, "Could not sync the output folder: %s", std::strerror(errno));
        synced = false;
      }
    }
    for (OutputPathRecord* record : writer->openPaths) {
      if (record->file != nullptr) record->file->markSynced();
    }
    writer->unsyncedFolders.clear();
    const std::int64_t now = indexNowNs();
    for (std::size_t i = 0; i < writer->inputs->uncommitted.size(); ++i) {
      if (!writer->index.isOpen()) {
        if (!writer->inputs->uncommitted[i].segments.empty()) synced = false;
        continue;
      }
      // Taking out its earlier rows shifts the segments of the inputs after it.
      const InputKey key = writer->inputs->uncommitted[i].key;
      if (!takeOutStaleRows(writer, key, writer->inputs->uncommitted[i].inputPath)) synced = false;
      const WriterInput& input = writer->inputs->uncommitted[i];
      if (!writer->index.commit(input.key, input.identity, now, input.segments)) synced = false;
    }
    if (writer->index.isOpen() && !writer->index.sync()) synced = false;
    writer->inputs->uncommitted.clear();
  }
  int bits = kInputOk;
  for (QueuedDelete& queued : writer->inputs->deletes) {
    if (!synced) {
      BC_LOG(kLogError, "Input file %s kept: its rows could not be put on disk",
             logEscape(queued.inputPath).c_str());
      bits |= kInputFailed;
      continue;
    }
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
