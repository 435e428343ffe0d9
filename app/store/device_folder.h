#pragma once
// The device folder held now: the output root's and the folder's descriptors, the folder's lock
// and its record (OutputIndex, app/store/record.h); recovering a folder and giving it up as a
// crash would; what makes the conversion of an input whole or undone: the rows of an input that
// did not finish taken out again, the rows of an earlier conversion taken out through copies,
// numbered twins taking the name of a removed file, the commit of an input's rows, and with -d
// the batches of ended inputs whose rows go on disk together and the deletion of those inputs.
// What needs the files of this run as well takes the file router (app/store/file_router.h).

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/store/file_router.h"
#include "app/store/record.h"
#include "app/store/store_input.h"
#include "platform/file_system.h"
#include "platform/store_fs.h"

// An input that -d deletes once the rows of its batch are on disk.
struct QueuedDelete {
  InputIdentity identity;
  std::string inputPath;
  std::string fullPath;
  std::function<void()> remove;
};

class DeviceFolder {
 public:
  explicit DeviceFolder(CurrentInput* input) : input_(input) {}
  DeviceFolder(const DeviceFolder&) = delete;
  DeviceFolder& operator=(const DeviceFolder&) = delete;

  // Every call on the output tree goes through the file system seam (the system's, unless a test
  // puts another).
  void setFs(StoreFs* fs) { fs_ = fs; }
  StoreFs& fs() const { return *fs_; }
  // With -d: what an input wrote goes to disk (fsync) before its end-file event answers.
  void setSyncFiles(bool sync) { syncFiles_ = sync; }
  bool syncFiles() const { return syncFiles_; }
  // The output root, as the messages name it.
  void setOutputRoot(FileSystem* root) { outputRoot_ = root; }

  bool held() const { return lockedFolder_ >= 0; }
  int descriptor() const { return lockedFolder_; }
  const std::string& name() const { return lockedName_; }
  OutputIndex& record() { return index_; }
  // Descriptor of the output root, opened on first use (the caller named it: links on the way
  // are followed); -1 with errno set.
  int rootDescriptor(FileSystem* root);

  // Locks the folder `device` (made when `make`, else only when it exists) and reads its record,
  // unless it is held already; another folder held is released first. False with errno set when
  // it cannot be had (ENOENT: it does not exist and make is false). changed: the folders made and
  // the record are noted as new entries to sync.
  bool lock(FileRouter& router, FileSystem* root, const std::string& device, bool make,
            std::vector<std::string>* changed);
  // Commits what waits for its commit while the folder is still held, then closes its record and
  // ends its lock.
  void release(FileRouter& router);
  // Gives the folder up as a crash would: every open file is closed as it stands, the record is
  // closed without its end and the lock ends; what this run knew of the folder's files is
  // forgotten, and the ended inputs waiting for their commit are kept (their deletion reported as
  // failed; report: with a message each, which needs memory). Opening the folder again recovers
  // it.
  void abandon(FileRouter& router, bool report = true);
  // Opens the record of the folder `device` once and closes it again, which recovers a conversion
  // that did not end. quiet: without recovery's own messages.
  void recover(const std::string& device, bool quiet);
  // When ending the run runs out of memory: the record is abandoned and the lock ends.
  void dropLock();
  void closeRoot();

  // Under the folder's lock, before the first row of the current input: an input whose path no
  // longer names the opened file (removed or replaced while this run waited), or that another
  // run converted after this run opened it, is skipped.
  void checkInput();
  // Arms the check that runs before the current input's first bytes reach an open file: its rows
  // of an earlier conversion are taken out, and with -d the journal is put on disk first.
  void armFirstWrite(FileRouter& router, OutputPathRecord* record);
  // Takes every row of the current input out of the files again: each file is cut back to where
  // the input's rows began, and a file that holds no other rows is removed.
  void rollbackInput(FileRouter& router);
  // Records the current input's rows (the bytes each file gained since it began) as committed.
  bool commitInput(FileRouter& router);
  // Puts the rows of the ended inputs on disk (every open file and new folder synced once),
  // commits them in the record, then deletes the queued inputs whose paths still name the files
  // that were converted. The result bits: kInputFailed for each input kept.
  int commitBatch(FileRouter& router);
  // Queues an input for deletion once its batch's rows are on disk; the batch is committed when
  // it holds batchInputs inputs or batchMaxBytes input bytes (without -d at once). The result
  // bits of what was committed.
  int queueDelete(FileRouter& router, QueuedDelete queued, std::uint64_t size);
  // The result bits of batches committed outside queueDelete, taken.
  int takeDeferredResult();

  // A folder below the output root that received new entries since the last sync (with -d).
  void noteUnsynced(const std::string& folder) { unsyncedFolders_.insert(folder); }
  const std::set<std::string>& unsyncedFolders() const { return unsyncedFolders_; }
  std::size_t uncommittedInputs() const { return uncommitted_.size(); }

  // A batch is committed when it holds this many inputs or input bytes.
  std::size_t batchInputs = 64;
  std::uint64_t batchMaxBytes = 1ull << 30;

 private:
  bool syncFolderOf(const std::string& path);
  int makeCopy(const std::string& path, std::uint64_t cutFrom, std::uint64_t cutTo,
               std::uint64_t length);
  bool replaceByCopy(const std::string& path, const InputKey& key);
  bool takeOutOldRows(FileRouter& router, OutputPathRecord* record);
  std::vector<OutputPathRecord*> inputRecords(const FileRouter& router);
  std::string relativeOfLocked(const FileRouter& router, const std::string& path) const;
  void renameSegments(const std::string& from, const std::string& to);
  bool replaceByTwin(FileRouter& router, const std::string& baseRelative);
  void shiftPendingSegments(const std::string& path, std::uint64_t start, std::uint64_t end);
  void shiftSegments(const std::string& path, OutputPathRecord* record, const InputKey& key,
                     std::uint64_t start, std::uint64_t end);
  bool takeOutStaleRows(FileRouter& router, const InputKey& key, const std::string& inputPath);

  CurrentInput* input_;
  StoreFs* fs_ = &systemStoreFs();
  bool syncFiles_ = false;
  FileSystem* outputRoot_ = nullptr;
  int rootFolder_ = -1;  // descriptor of the output root, opened on first use
  // The device folder written now, its descriptor holding an exclusive advisory lock (flock), so
  // that two runs never write one device's files at once.
  int lockedFolder_ = -1;
  std::string lockedName_;
  // The record of the locked device folder (journal of this run and rows of each input).
  OutputIndex index_;
  // Folders below the output root that received new entries since the last sync (with -d).
  std::set<std::string> unsyncedFolders_;
  // With -d, a batch: inputs that ended whole but whose rows are not yet synced and committed,
  // and the inputs to delete once they are.
  std::vector<WriterInput> uncommitted_;
  std::vector<QueuedDelete> deletes_;
  std::uint64_t batchBytes_ = 0;
  int deferredResult_ = 0;  // result bits of a batch committed outside queueDelete
};

// Takes the exclusive lock of an open device folder, waiting while another run holds it.
bool lockFolder(StoreFs& fs, int fd, const std::string& shownPath);

// Whether st is the file of id: the same device and inode, and with contentToo also the same
// size and modification time.
bool sameFile(const struct stat& st, const InputIdentity& id, bool contentToo);
