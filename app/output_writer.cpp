// The output writer stage: the stage calls of the pipeline, the decoding of a frame with the
// databases of its bus and channel, the range rule, the day switch and the row that goes to the
// file the file router chooses (with the files each message's rows went to last); the counters
// and the bookkeeping of the current input. Which file a row goes to: app/store/file_router.cpp;
// the device folder, taking rows out again and committing them: app/store/device_folder.cpp.

#include "app/output_writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_file.h"
#include "app/run_signals.h"
#include "decoding/message_plan.h"
#include "decoding/signal_decode.h"
#include "platform/log.h"

// The UTC date of one day, by its number of days since 1970-01-01.
struct UtcDayMemo {
  bool valid = false;
  std::int64_t dayNumber = 0;
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
};

// The output file that a message's rows went to last for one frame kind, channel, address set and
// choice of multiplex groups; valid while `generation` equals the router's generation().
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

// What the writer remembers to find a row's file fast, and what it reuses for every row.
struct WriterCaches {
  UtcDayMemo lastDay;  // date of the day of the last frame time
  // Plans of the databases met so far (compiled before their first frame) and the decoded
  // values of the frame being written.
  std::vector<WriterPlan> plans;
  std::vector<PlanValue> planValues;
  PlanReport planReport;
  std::vector<double> rowValues;  // values of the row being written, reused for every row
  DecodeResult decoded;           // the message being written, reused for every decoding
};

namespace {

constexpr std::size_t kDeviceNameLength = 15;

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
  UtcDayMemo& memo = writer->caches->lastDay;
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
    writer->input.lostRows++;
    writer->input.failed = true;
    return;
  }
  writer->router().collectLoss(file);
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
      (year != writer->naming.year || month != writer->naming.month || day != writer->naming.day)) {
    writer->router().closeAll();
    writer->naming.year = year;
    writer->naming.month = month;
    writer->naming.day = day;
  }
}

// Decodes the frame with dbDecodeMessage's rules (failures logged) and writes its row.
void writeDecoded(OutputWriter* writer, const BusFrame* frame, MessageDb* db, FrameFileKey* key) {
  DecodeResult* result = &writer->caches->decoded;
  if (!dbDecodeMessageInto(db, key->messageKey, frame->data.data(), frame->data.size(), result)) {
    return;
  }
  key->messageNameHash = result->message->nameHash;
  if (result->values->empty()) return;
  switchDay(writer, frame->time);

  std::vector<double>& row = writer->caches->rowValues;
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
  for (WriterPlan& plan : writer->caches->plans) {
    if (plan.db == db) return plan.plan ? &plan : nullptr;
  }
  // Made whole before it is kept: memory that runs out on the way leaves no half plan behind.
  WriterPlan made;
  made.db = db;
  made.plan = planBuild(db);
  if (made.plan) {
    made.files.resize(made.plan->messages.size());
    if (writer->caches->planValues.size() < made.plan->maxValues) {
      writer->caches->planValues.resize(made.plan->maxValues);
    }
  }
  WriterPlan& plan = writer->caches->plans.emplace_back(std::move(made));
  return plan.plan ? &plan : nullptr;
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
  DecodeResult* result = &writer->caches->decoded;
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
      last.generation == writer->router().generation()) {
    return last.file;
  }
  // Another remembered slot becomes the last one (they trade places).
  if (last.file == nullptr || !sameFileSlot(last, key, addresses, selection)) {
    for (PlanFileSlot& other : files.others) {
      if (sameFileSlot(other, key, addresses, selection)) {
        std::swap(other, last);
        if (last.generation == writer->router().generation()) return last.file;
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
  last.generation = writer->router().generation();
  return file;
}

// The databases of the frame's bus and channel, or null when the frame is not decoded (not a CAN
// data frame or LIN frame, or no database for its channel).
const ChannelDbEntry* databasesOf(const OutputWriter* writer, const BusFrame& frame) {
  const BusInfo* bus = busOfFrameKind(frame.kind);
  if (bus == nullptr) return nullptr;
  const ChannelDbTable* table = writer->busTables[static_cast<std::size_t>(bus->bus)];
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
  PlanValue* values = writer->caches->planValues.data();
  const std::uint32_t count =
      planDecode(plan->plan.get(), message, frame->data.data(), frame->data.size(), values,
                 &selection, &writer->caches->planReport);
  // A field that does not decode is logged; the values before it are kept.
  const bool failed = !writer->caches->planReport.failures.empty();
  if (failed) dbLogDecodeFailures(writer->caches->planReport, *message->message);
  if (count == 0) return;
  switchDay(writer, frame->time);

  std::vector<double>& row = writer->caches->rowValues;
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

}  // namespace

OutputWriter* writerCreate(FileSystem* outputRoot, const ChannelDbTable* canTable,
                           const ChannelDbTable* linTable, bool noAppendRoot, bool concat,
                           bool pgnSrcMerge, bool pgnDstMerge) {
  OutputWriter* writer = new (std::nothrow) OutputWriter;
  if (writer == nullptr) return nullptr;
  writer->caches.reset(new (std::nothrow) WriterCaches);
  if (writer->caches == nullptr) {
    delete writer;
    return nullptr;
  }
  writer->outputRoot = outputRoot;
  writer->busTables[static_cast<std::size_t>(Bus::Can)] = canTable;
  writer->busTables[static_cast<std::size_t>(Bus::Lin)] = linTable;
  writer->concatEnabled = concat;
  writer->naming.pgnSrcMerge = pgnSrcMerge;
  writer->naming.pgnDstMerge = pgnDstMerge;
  writer->naming.folderSuffix = noAppendRoot ? "" : "_out";
  writer->folder().setOutputRoot(outputRoot);
  writer->router().setFormat(&csvRowFormat());
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::min<std::size_t>(64, descriptors / 2);
    writer->router().setMaxOpenFiles(std::max<std::size_t>(descriptors - reserve, 1));
  }
  return writer;
}

OutputWriter::~OutputWriter() {
  if (caches == nullptr) return;  // not made whole: nothing was opened
  // An input whose end never came (its end ran out of memory): nothing of it may be committed or
  // ended; the folder is left as a crash leaves it, for the next run to recover.
  if (inputOpen) folder_.abandon(router_, false);
  try {
    router_.closeAll();
    folder_.release(router_);
  } catch (const std::bad_alloc&) {
    // The same when ending the run runs out of memory (nothing of this allocates).
    router_.discardAll();
    folder_.dropLock();
  }
  folder_.closeRoot();
}

void writerDestroy(OutputWriter* writer) {
  delete writer;
}

const WriterStats* writerStats(const OutputWriter* writer) {
  return writer == nullptr ? nullptr : &writer->stats;
}

namespace {

// Runs a stage call. Memory that runs out in the middle of it leaves the writer's picture of the
// device folder half changed: the folder is given up as a crash would leave it (nothing of that
// allocates), so that it is recovered before anything more is written there, and the failure
// goes on to the caller (which fails the input).
template <typename Call>
auto guarded(OutputWriter* writer, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    writer->folder().abandon(writer->router(), false);
    throw;
  }
}

}  // namespace

bool OutputWriter::onFrame(BusFrame* frame) {
  return guarded(this, [&] { return writerOnFrame(this, frame); });
}

bool OutputWriter::onNewFile(FileInfo* info, bool continues) {
  return guarded(this, [&] { return writerOnNewFile(this, info, continues); });
}

bool OutputWriter::onEndFile(FileInfo* info) {
  return guarded(this, [&] { return writerOnEndFile(this, info); });
}

bool writerOnNewFile(OutputWriter* writer, FileInfo* info, bool continues) {
  DeviceFolder& folder = writer->folder();
  FileRouter& router = writer->router();
  // The input before did not end (its end ran out of memory): what it left is recovered first.
  if (writer->inputOpen) {
    const std::string device = folder.name();
    folder.abandon(router);
    if (!device.empty()) folder.recover(device, true);
  }
  writer->inputOpen = true;
  writer->input.lostRows = 0;
  writer->input.failed = false;
  writer->input.seq++;
  writer->input.closedRecords.clear();
  WriterInput& input = writer->input.current;
  input.key = InputKey{info->serialNumber, info->session, info->split};
  input.identity =
      InputIdentity{info->inputDevice, info->inputInode, info->inputSize, info->inputMtimeNs};
  input.openedNs = info->openedNs;
  input.inputPath = info->inputPath;
  input.fullPath = info->inputFullPath;
  input.segments.clear();
  writer->input.skip = false;
  writer->input.checked = false;
  if (!continues || !writer->concatEnabled || !writer->namingWhole) {
    writer->namingWhole = false;
    router.closeAll();
    writer->input.closedRecords.clear();
    writer->naming.deviceName = writerKeepAlnum(info->serialNumber);
    writer->naming.deviceName.resize(kDeviceNameLength, '\0');
    writer->naming.session = info->session;
    writer->naming.split = info->split;
    writer->namingWhole = true;
    // Another device: its folder is locked now when it exists, else when its first file is
    // made. Only one device folder is held at a time, so two runs never wait for each other in
    // a circle.
    if (folder.held() && folder.name() != router.deviceFolderName()) folder.release(router);
    if (!folder.held()) {
      (void)folder.lock(router, writer->outputRoot, router.deviceFolderName(), false, nullptr);
    }
  }
  if (folder.held() && !writer->input.checked) folder.checkInput();
  for (OutputPathRecord* record : router.openPaths()) folder.armFirstWrite(router, record);
  return true;
}

bool writerOnEndFile(OutputWriter* writer, FileInfo* info) {
  if (!writer->inputOpen) return true;  // no input to end
  DeviceFolder& folder = writer->folder();
  FileRouter& router = writer->router();
  const bool unfinished = runInterrupted() || (info != nullptr && info->abandoned);
  // The rows of an input that did not finish are taken out again: they need not be written.
  for (OutputPathRecord* record : router.openPaths()) {
    RowSink* file = record->file.get();
    if (file == nullptr || unfinished) continue;
    (void)file->flush();
    if (folder.syncFiles()) file->startWriteback();
    router.collectLoss(file);
  }
  // A skipped input's rows were refused on purpose: none of them is lost.
  bool ok = writer->input.skip || (writer->input.lostRows == 0 && !writer->input.failed);
  if (!ok && writer->input.lostRows > 0) {
    BC_LOG(kLogError, "Lost %llu rows of input file %s",
           static_cast<unsigned long long>(writer->input.lostRows),
           info != nullptr ? logEscape(info->inputPath).c_str() : "");
  }
  writer->input.lostRows = 0;
  writer->input.failed = false;
  if (info != nullptr) writer->input.current.inputPath = info->inputPath;
  if (writer->input.skip) {
    // Nothing of it was written; files that refused its rows are forgotten.
    router.closeAll();
    router.forgetRefused();
    writer->input.closedRecords.clear();
    writer->inputOpen = false;
    return true;
  }
  if (!ok || unfinished) {
    folder.rollbackInput(router);
  } else if (folder.record().damaged()) {
    // Its rows went to files the damaged record does not know (numbered twins of those it would
    // know) and stay there; it cannot be committed, so it fails and is kept.
    ok = false;
    router.closeAll();
    BC_LOG(kLogError, "Input file %s kept: the output record of its device folder is damaged",
           logEscape(writer->input.current.inputPath).c_str());
  } else if (!folder.commitInput(router)) {
    ok = false;
    folder.rollbackInput(router);
  } else {
    writer->endedWhole.insert(writer->input.current.key);
  }
  writer->input.closedRecords.clear();
  writer->inputOpen = false;
  return ok;
}

int writerQueueDelete(OutputWriter* writer, const FileInfo& info, std::function<void()> remove) {
  int bits = writer->folder().takeDeferredResult();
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
  bits |= writer->folder().queueDelete(writer->router(), std::move(queued), info.inputSize);
  return bits;
}

int writerFlushDeletes(OutputWriter* writer) {
  int bits = writer->folder().commitBatch(writer->router());
  bits |= writer->folder().takeDeferredResult();
  return bits;
}

RowSink* writerGetFile(OutputWriter* writer, const FrameFileKey* key, const DecodeResult* result,
                       FileSystem* root) {
  RowSink* file = writer->router().fileFor(key, result, root);
  writer->stats.files = writer->router().filesEntered();
  return file;
}

int OutputWriter::queueDelete(const FileInfo& info, std::function<void()> remove) {
  return guarded(this, [&] { return writerQueueDelete(this, info, std::move(remove)); });
}

int OutputWriter::flushDeletes() {
  return guarded(this, [&] { return writerFlushDeletes(this); });
}

bool writerOnFrame(OutputWriter* writer, BusFrame* frame) {
  if (writer->input.skip) return true;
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
