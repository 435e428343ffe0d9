#include "app/input_reader.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string_view>

#include "app/container_unwrap.h"
#include "app/input_result.h"
#include "app/run_signals.h"
#include "app/store/output_store.h"
#include "platform/buffered_stream.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/store_fs.h"
#include "platform/stream.h"

namespace {

// Reading, plus the extra bit that the local file system ignores.
constexpr FsOpenFlags kOpenFlags = FsOpenFlags::Read | FsOpenFlags::Extra;

// A path as log lines show it: control bytes and bytes that are no UTF-8 escaped.
std::string shown(const char* path, std::size_t length) {
  return logEscape(std::string_view(path, length));
}

bool acceptedExtension(const char* path, std::size_t length) {
  const std::string_view ext = pathExtension(std::string_view(path, length));
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "mf4" || lower == "mfc" || lower == "mfe" || lower == "mfm";
}

// The path joined with a child name: '/' between them unless the path is empty or ends in '/'.
std::string childPath(const char* path, std::size_t length, const std::string& name) {
  std::string child(path, length);
  if (!child.empty() && child.back() != '/') child += '/';
  child += name;
  return child;
}

enum class Continuation { None, Repeated, Continues };

Continuation compareWithPrevious(const FileInfo& previous, const FileInfo& info) {
  if (previous.serialNumber.empty() || previous.serialNumber != info.serialNumber) {
    return Continuation::None;
  }
  if (info.session == previous.session) {
    if (info.split == previous.split) return Continuation::Repeated;
    if (info.split == previous.split + 1u) return Continuation::Continues;
    return Continuation::None;
  }
  if (info.session == previous.session + 1u && info.split == previous.split + 1u &&
      (previous.split & 0xFFu) == 0) {
    return Continuation::Continues;
  }
  return Continuation::None;
}

// What a file being converted holds open, for the exit after an allocation failure.
struct FileRun {
  Stream* input = nullptr;  // the input stream (buffered, unwrapped), closed by its owner
  FrameIterator* frames = nullptr;
  FileInfo info;
  bool stageOpen = false;  // the new-file event went out and the end-file event not yet
};

// The common exit of a file past the extension filter.
int endFile(InputReader* reader, FileRun* run, const char* path, std::size_t length, int result) {
  if (reader->mdfHandle != nullptr) {
    mdfReaderDestroy(reader->mdfHandle);
    reader->mdfHandle = nullptr;
  }
  if (run->input != nullptr) (void)streamClose(run->input);
  run->input = nullptr;
  if (result != kInputOk) {
    BC_LOG(kLogError, "Error during conversion of %s", shown(path, length).c_str());
  }
  return result;
}

// The output-relative path without the extension, with its folders made when the reader makes
// output folders.
std::string prepareOutputPath(InputReader* reader, const char* outPath, std::size_t outLength) {
  const std::string_view outExt = pathExtension(std::string_view(outPath, outLength));
  std::size_t keep = outLength;
  if (!outExt.empty()) keep = outLength > outExt.size() ? outLength - outExt.size() - 1 : 0;
  const std::string outputPath(outPath, keep);
  if (reader->makeOutputFolders) {
    const std::string_view folder = pathDirname(outputPath);
    (void)fsMakeDirs(reader->outputRoot, folder);
  }
  return outputPath;
}

// Opens the input file and puts the read buffer in front of it. kInputOk, or kInputFailed with a
// message; *input is what the caller closes (null when nothing was opened).
int openBufferedInput(InputReader* reader, const char* path, std::size_t length, Stream** input,
                      FileInfo* info) {
  info->openedNs = indexNowNs();
  *input = fsOpen(reader->inputRoot, std::string_view(path, length), kOpenFlags);
  if (*input == nullptr) {
    BC_LOG(kLogError, "Could not open input file %s", shown(path, length).c_str());
    return kInputFailed;
  }
  // What the path named when it was opened: the output's record tells by it whether the file was
  // converted already, and it is deleted only while the path still names it.
  fsFullPath(reader->inputRoot, std::string_view(path, length), &info->inputFullPath);
  if (const auto* file = dynamic_cast<const FileStream*>(*input)) {
    struct stat st {};
    if (systemStoreFs().fstat(file->descriptor(), &st) == 0) {
      info->inputDevice = static_cast<std::uint64_t>(st.st_dev);
      info->inputInode = static_cast<std::uint64_t>(st.st_ino);
      info->inputSize = static_cast<std::uint64_t>(st.st_size);
      info->inputMtimeNs =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  std::int64_t bufferSize = reader->settings->bufferSize;
  if (bufferSize < 0) bufferSize = streamSize(*input);
  if (bufferSize <= 0) return kInputOk;
  Stream* buffered = nullptr;
  try {
    buffered = bufferedStreamCreate(*input, 1, static_cast<std::uint64_t>(bufferSize));
  } catch (const std::bad_alloc&) {
    buffered = nullptr;
  }
  if (buffered == nullptr) {
    BC_LOG(kLogError, "Could not allocate buffer of size %zd", static_cast<ssize_t>(bufferSize));
    return kInputFailed;
  }
  *input = buffered;
  return kInputOk;
}

// Replaces *input by the decoded content while it is a compressed or encrypted container, then
// opens the MDF reader on it. kInputOk, or the result bits of the failure.
int unwrapAndOpenMdf(InputReader* reader, Stream** input) {
  if (const int unwrapResult = containerUnwrap(input, reader->settings->passwords)) {
    return unwrapResult;
  }
  reader->mdfHandle = mdfReaderCreate(*input);
  if (reader->mdfHandle == nullptr) {
    BC_LOG(kLogError, "Could not open MDF");
    return kInputFailed;
  }
  return kInputOk;
}

// Fills the file information from the MDF header; false (with a message) when the serial,
// session or split is missing.
bool readFileInformation(InputReader* reader, FileInfo* info) {
  info->serialNumber.clear();
  info->startTime = 0.0;
  info->session = 0;
  info->split = 0;
  mdfReaderReadFileInfo(reader->mdfHandle, info);
  if (info->serialNumber.empty() || info->session == 0 || info->split == 0) {
    BC_LOG(kLogError, "Could not parse file header");
    return false;
  }
  return true;
}

// How the file relates to the files before it; the file becomes the previous file. A repeated
// file is logged.
Continuation classifyFile(InputReader* reader, const FileInfo& info) {
  Continuation relation = compareWithPrevious(reader->previousFile, info);
  reader->previousFile = info;
  // Converted earlier in the run, with other files between: its rows are in the output already.
  if (!reader->convertedFiles.emplace(info.serialNumber, info.session, info.split).second) {
    relation = Continuation::Repeated;
  }
  if (relation == Continuation::Repeated) {
    BC_LOG(kLogWarning, "Repeated input file (%s, %08u, %08u)",
           logEscape(info.serialNumber).c_str(), info.session, info.split);
  }
  return relation;
}

enum class FeedOutcome { Fed, Failed, NoRecords };

// The new-file event, then every record to the first stage until the end, a stage failure or a
// stop request. NoRecords when the records cannot be read at all (no end-file event follows).
FeedOutcome feedFrames(InputReader* reader, FileRun* run, bool continues, const char* path,
                       std::size_t length) {
  PipelineStage* stage = reader->firstStage;
  run->stageOpen = true;
  if (!stage->onNewFile(&run->info, continues ? 1 : 0)) {
    BC_LOG(kLogError, "Error on new file");
    run->info.abandoned = true;
    return FeedOutcome::Failed;
  }
  run->frames = mdfReaderReadFrames(reader->mdfHandle);
  FrameIterator* frames = run->frames;
  if (frames == nullptr) {
    run->stageOpen = false;
    return FeedOutcome::NoRecords;
  }
  bool ok = true;
  while (BusFrame* frame = frameIteratorNext(frames)) {
    reader->recordCount += 1;
    if (!stage->onFrame(frame)) {
      BC_LOG(kLogError, "Error during handle record callback");
      run->info.abandoned = true;
      ok = false;
      break;
    }
    if (runInterrupted()) {  // stopped: the input stays unfinished and is kept
      run->info.abandoned = true;
      ok = false;
      break;
    }
  }
  std::uint64_t lost = 0;
  if (ok && frameIteratorDamaged(frames, &lost)) {
    BC_LOG(kLogError, "Damaged input file %s: %llu records lost", shown(path, length).c_str(),
           static_cast<unsigned long long>(lost));
    ok = false;
  }
  run->frames = nullptr;
  frameIteratorDestroy(frames);
  return ok ? FeedOutcome::Fed : FeedOutcome::Failed;
}

// The end-file event, the MDF reader's destruction and the input's close; then, when everything
// succeeded, the input is deleted if asked. The file's result bits.
int finishFile(InputReader* reader, FileRun* run, const char* path, std::size_t length, bool fed) {
  // The input is closed first: when that fails, its rows are taken out at the end-file event.
  mdfReaderDestroy(reader->mdfHandle);
  reader->mdfHandle = nullptr;
  const int closeResult = streamClose(run->input);
  run->input = nullptr;
  if (closeResult != 0) {
    BC_LOG(kLogError, "Could not close input file after conversion: %s",
           shown(path, length).c_str());
    run->info.abandoned = true;
  }

  run->stageOpen = false;
  const bool endOk = reader->firstStage->onEndFile(&run->info);
  if (!endOk) BC_LOG(kLogError, "Error during end file callback");

  int result = (!endOk || closeResult != 0 || !fed) ? kInputFailed : kInputOk;
  if (result == kInputOk && reader->settings->deleteConverted && !runInterrupted()) {
    FileSystem* root = reader->inputRoot;
    std::string name(path, length);
    auto remove = [root, name] {
      if (!fsRemove(root, name)) {
        BC_LOG(kLogError, "Could not remove input file after conversion: %s",
               logEscape(name).c_str());
      }
    };
    if (reader->converted != nullptr) {
      // Deleted with others once their rows are on disk; what that decides about earlier
      // inputs comes back here.
      reader->deferredResult |= reader->converted->queueDelete(run->info, std::move(remove));
    } else {
      remove();
    }
  }
  return endFile(reader, run, path, length, result);
}

// The file steps after the extension filter.
int convertFile(InputReader* reader, FileRun* run, const char* path, std::size_t length,
                const char* outPath, std::size_t outLength) {
  FileInfo& info = run->info;
  info.outputPath = prepareOutputPath(reader, outPath, outLength);
  info.inputPath.assign(path, length);

  if (const int result = openBufferedInput(reader, path, length, &run->input, &info)) {
    return endFile(reader, run, path, length, result);
  }
  if (const int result = unwrapAndOpenMdf(reader, &run->input)) {
    return endFile(reader, run, path, length, result);
  }
  if (!readFileInformation(reader, &info)) return endFile(reader, run, path, length, 8);
  const Continuation relation = classifyFile(reader, info);
  if (relation == Continuation::Repeated) return endFile(reader, run, path, length, 0);

  const FeedOutcome fed =
      feedFrames(reader, run, relation == Continuation::Continues, path, length);
  if (fed == FeedOutcome::NoRecords) return endFile(reader, run, path, length, 8);
  return finishFile(reader, run, path, length, fed == FeedOutcome::Fed);
}

// A file whose conversion ran out of memory: everything it holds is let go (the stages get their
// end-file event, which takes its rows out of the output), then it fails like any other file. It
// is kept, never deleted.
int abandonFile(InputReader* reader, FileRun* run, const char* path, std::size_t length) {
  if (run->frames != nullptr) frameIteratorDestroy(run->frames);
  run->frames = nullptr;
  if (reader->mdfHandle != nullptr) mdfReaderDestroy(reader->mdfHandle);
  reader->mdfHandle = nullptr;
  if (run->input != nullptr) (void)streamClose(run->input);
  run->input = nullptr;
  run->info.abandoned = true;
  if (run->stageOpen) {
    run->stageOpen = false;
    try {
      (void)reader->firstStage->onEndFile(&run->info);
    } catch (const std::bad_alloc&) {
    }
  }
  // With the file's memory given back the messages can be built; should they still not be, they
  // go out without the path.
  try {
    BC_LOG(kLogError, "Out of memory while converting %s", shown(path, length).c_str());
    return endFile(reader, run, path, length, kInputFailed);
  } catch (const std::bad_alloc&) {
    BC_LOG(kLogError, "Out of memory while converting an input file");
  }
  return kInputFailed;
}

int processFile(InputReader* reader, const char* path, std::size_t length, const char* outPath,
                std::size_t outLength, std::uint64_t size) {
  if (!acceptedExtension(path, length)) return kInputOk;
  reader->fileCount += 1;
  reader->totalBytes += size;

  FileRun run;
  try {
    return convertFile(reader, &run, path, length, outPath, outLength);
  } catch (const std::bad_alloc&) {
  }
  return abandonFile(reader, &run, path, length);
}

}  // namespace

InputReader* readerCreate(FileSystem* inputRoot, FileSystem* outputRoot, int mode,
                          AppSettings* settings, PipelineStage* firstStage) {
  if (inputRoot == nullptr || outputRoot == nullptr || settings == nullptr ||
      firstStage == nullptr) {
    return nullptr;
  }
  InputReader* reader = new (std::nothrow) InputReader;
  if (reader == nullptr) return nullptr;
  reader->inputRoot = inputRoot;
  reader->outputRoot = outputRoot;
  reader->makeOutputFolders = mode != 0;
  reader->settings = settings;
  reader->firstStage = firstStage;
  mdfLogInstall();
  return reader;
}

void readerDestroy(InputReader* reader) {
  delete reader;
}

int readerRun(InputReader* reader, const std::vector<std::string>& paths) {
  int result = kInputOk;
  for (const std::string& path : paths) {
    std::string outputPath = path;
    if (!reader->settings->noAppendRoot) {
      FsStat st{};
      if (!fsStat(reader->inputRoot, path, &st)) {
        BC_LOG(kLogFatal, "Could not query %s for information", logEscape(path).c_str());
        if (reader->converted != nullptr) (void)reader->converted->flushDeletes();
        return kRunAborted;
      }
      if (st.kind == FsEntryKind::Directory) {
        const std::size_t slash = outputPath.find('/');
        if (slash == std::string::npos) {
          outputPath += "_out";
        } else {
          outputPath.insert(slash, "_out");
        }
      }
    }
    result |= readerProcessPath(reader, path, outputPath);
  }
  if (reader->converted != nullptr) result |= reader->converted->flushDeletes();
  result |= reader->deferredResult;
  reader->deferredResult = kInputOk;
  return result;
}

int readerProcessPath(InputReader* reader, std::string_view path, std::string_view outputPath) {
  if (runInterrupted()) return kInputOk;  // nothing more is started after a stop request
  FsStat st{};
  if (!fsStat(reader->inputRoot, path, &st)) {
    BC_LOG(kLogFatal, "Error during stat of %s, exiting", logEscape(path).c_str());
    return kInputFailed;  // what the path holds is not converted: the run must not look successful
  }
  switch (st.kind) {
    case FsEntryKind::NotFound:
      BC_LOG(kLogWarning, "Could not find input file/folder %s", logEscape(path).c_str());
      return kInputMissing;
    case FsEntryKind::Directory: {
      if ((st.device != 0 || st.inode != 0) &&
          !reader->walkedFolders.emplace(st.device, st.inode).second) {
        BC_LOG(kLogWarning, "Folder %s was walked already in this run", logEscape(path).c_str());
        return kInputOk;
      }
      FsNameSet entries;
      std::vector<FsListFailure> unreadable;
      int result = kInputOk;
      if (const int error = fsListChecked(reader->inputRoot, path, &entries, &unreadable)) {
        BC_LOG(kLogError, "Could not read folder %s: %s", logEscape(path).c_str(),
               std::strerror(error));
        result = kInputFailed;
      }
      for (const FsListFailure& failure : unreadable) {
        const std::string child = childPath(path.data(), path.size(), failure.name);
        BC_LOG(kLogError, "Could not read %s: %s", logEscape(child).c_str(),
               std::strerror(failure.error));
        result = 8;
      }
      for (const FsEntry& entry : entries) {
        const std::string child = childPath(path.data(), path.size(), entry.name);
        const std::string childOut = childPath(outputPath.data(), outputPath.size(), entry.name);
        // An entry gone since the folder was read (another run converted and deleted it) is
        // no input of this run.
        FsStat now{};
        if (fsStat(reader->inputRoot, child, &now) && now.kind == FsEntryKind::NotFound) {
          BC_LOG(kLogWarning, "Input file %s was removed before it was converted: skipped",
                 logEscape(child).c_str());
          continue;
        }
        result |= readerProcessPath(reader, child, childOut);
      }
      return result;
    }
    case FsEntryKind::File:
      return processFile(reader, path.data(), path.size(), outputPath.data(), outputPath.size(),
                         st.size);
    case FsEntryKind::Other:
    default:
      return kInputNotFileOrFolder;
  }
}
