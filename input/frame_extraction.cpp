// Turns the bus-event channel groups of an opened bus-log file into one time-ordered sequence
// of frame records, read from the data blocks as the records are asked for.

#include "input/frame_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "input/mdf/mdf_stream.h"
#include "input/mdf_reader_handle.h"
#include "platform/log.h"

namespace {

// The longest payload a frame keeps: a LIN frame's 8-bit received byte count (CAN: 64).
constexpr std::size_t kMaxPayload = 255;

// What a channel of a bus-event group fills in the frame.
enum class FieldOp {
  Ignore,
  Time,
  Channel,
  Id,
  Ide,
  CanDlc,
  CanDir,
  CanEdl,
  CanBrs,
  CanEsi,
  ErrorType,
  LinDir,
  LinReceived,
  LinChecksum,
  LinChecksumModel,
  Payload,
};

std::unordered_map<std::string, FieldOp> buildChannelTable() {
  return {
      {"Timestamp", FieldOp::Time},
      {"CAN_DataFrame", FieldOp::Ignore},
      {"CAN_DataFrame.BusChannel", FieldOp::Channel},
      {"CAN_DataFrame.ID", FieldOp::Id},
      {"CAN_DataFrame.IDE", FieldOp::Ide},
      {"CAN_DataFrame.DLC", FieldOp::CanDlc},
      {"CAN_DataFrame.DataLength", FieldOp::Ignore},
      {"CAN_DataFrame.Dir", FieldOp::CanDir},
      {"CAN_DataFrame.DataBytes", FieldOp::Payload},
      {"CAN_DataFrame.EDL", FieldOp::CanEdl},
      {"CAN_DataFrame.BRS", FieldOp::CanBrs},
      {"CAN_DataFrame.ESI", FieldOp::CanEsi},
      {"CAN_ErrorFrame", FieldOp::Ignore},
      {"CAN_ErrorFrame.BusChannel", FieldOp::Channel},
      {"CAN_ErrorFrame.ErrorType", FieldOp::ErrorType},
      {"CAN_RemoteFrame", FieldOp::Ignore},
      {"CAN_RemoteFrame.BusChannel", FieldOp::Channel},
      {"CAN_RemoteFrame.ID", FieldOp::Id},
      {"CAN_RemoteFrame.IDE", FieldOp::Ide},
      {"CAN_RemoteFrame.DLC", FieldOp::CanDlc},
      {"CAN_RemoteFrame.DataLength", FieldOp::Ignore},
      {"CAN_RemoteFrame.Dir", FieldOp::CanDir},
      {"LIN_ChecksumError", FieldOp::Ignore},
      {"LIN_ChecksumError.BusChannel", FieldOp::Channel},
      {"LIN_ChecksumError.ID", FieldOp::Id},
      {"LIN_ChecksumError.Dir", FieldOp::LinDir},
      {"LIN_ChecksumError.ReceivedDataByteCount", FieldOp::LinReceived},
      {"LIN_ChecksumError.DataLength", FieldOp::Ignore},
      {"LIN_ChecksumError.DataBytes", FieldOp::Payload},
      {"LIN_ChecksumError.Checksum", FieldOp::LinChecksum},
      {"LIN_ChecksumError.ChecksumModel", FieldOp::LinChecksumModel},
      {"LIN_Frame", FieldOp::Ignore},
      {"LIN_Frame.BusChannel", FieldOp::Channel},
      {"LIN_Frame.ID", FieldOp::Id},
      {"LIN_Frame.Dir", FieldOp::LinDir},
      {"LIN_Frame.ReceivedDataByteCount", FieldOp::LinReceived},
      {"LIN_Frame.DataLength", FieldOp::Ignore},
      {"LIN_Frame.DataBytes", FieldOp::Payload},
      {"LIN_ReceiveError", FieldOp::Ignore},
      {"LIN_ReceiveError.BusChannel", FieldOp::Channel},
      {"LIN_ReceiveError.ID", FieldOp::Id},
      {"LIN_SyncError", FieldOp::Ignore},
      {"LIN_SyncError.BusChannel", FieldOp::Channel},
      {"LIN_TransmissionError", FieldOp::Ignore},
      {"LIN_TransmissionError.BusChannel", FieldOp::Channel},
      {"LIN_TransmissionError.ID", FieldOp::Id},
  };
}

// Appends a payload. Kept out of line and out of the compiler's interprocedural analysis: with
// the payload cap in view, GCC inlines the copy as rep movs, which costs several times the
// library's memcpy for payloads of a few bytes.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noipa]]
#endif
void appendPayload(std::string& data, const char* bytes, std::size_t size) {
  data.append(bytes, size);
}

using FinishingStep = void (*)(BusFrame& frame);

void finishCanData(BusFrame& f) {
  f.data.resize(static_cast<std::size_t>(canDlcToLength(f.can.dlc)), '\0');
}
void finishCanRemote(BusFrame& f) {
  finishCanData(f);
  f.can.remote = true;
}
void finishLin(BusFrame& f) {
  f.data.resize(f.lin.receivedDataByteCount, '\0');
}
void finishEmpty(BusFrame& f) {
  f.data.clear();
}

struct GroupKind {
  const char* name;
  FrameKind kind;
  FinishingStep finish;
};

constexpr GroupKind kGroupKinds[] = {
    {"CAN_DataFrame", FrameKind::CanDataFrame, finishCanData},
    {"CAN_RemoteFrame", FrameKind::CanRemoteFrame, finishCanRemote},
    {"CAN_ErrorFrame", FrameKind::CanErrorFrame, finishEmpty},
    {"LIN_Frame", FrameKind::LinFrame, finishLin},
    {"LIN_ChecksumError", FrameKind::LinChecksumError, finishLin},
    {"LIN_ReceiveError", FrameKind::LinReceiveError, finishEmpty},
    {"LIN_TransmissionError", FrameKind::LinTransmissionError, finishEmpty},
    {"LIN_SyncError", FrameKind::LinSyncError, finishEmpty},
};

// The group kind named by the common prefix of the group's non-master channel names, or null.
const GroupKind* classify(const mdf::IChannelGroup& group) {
  std::set<std::string> prefixes;
  for (const mdf::IChannel* channel : group.Channels()) {
    if (channel == nullptr || channel->Type() == mdf::ChannelType::Master) continue;
    std::string name = channel->Name();
    std::size_t dot = name.find('.');
    if (name.empty() || dot == std::string::npos) continue;
    prefixes.insert(name.substr(0, dot));
  }
  if (prefixes.size() != 1) return nullptr;
  for (const GroupKind& kind : kGroupKinds)
    if (*prefixes.begin() == kind.name) return &kind;
  return nullptr;
}

// One channel that fills a field, read from the group's current record.
struct Field {
  FieldOp op;
  mdf::ChannelReader reader;
};

void applyField(const Field& field, BusFrame& f) {
  const mdf::ChannelReader& r = field.reader;
  switch (field.op) {
    case FieldOp::Channel:
      f.busChannel = r.EngValue<std::uint8_t>();
      break;
    case FieldOp::Id:
      f.id |= r.EngValue<std::uint32_t>();
      break;
    case FieldOp::Ide: {
      const std::uint8_t v = r.EngValue<std::uint8_t>();
      f.can.ide = v != 0;
      f.id |= static_cast<std::uint32_t>(v != 0) << 31;
      break;
    }
    case FieldOp::CanDlc:
      f.can.dlc = r.EngValue<std::uint8_t>();
      break;
    case FieldOp::CanDir:
      f.can.dir = r.EngValue<std::uint8_t>() != 0;
      break;
    case FieldOp::CanEdl:
      f.can.edl = r.EngValue<std::uint8_t>() != 0;
      break;
    case FieldOp::CanBrs:
      f.can.brs = r.EngValue<std::uint8_t>() != 0;
      break;
    case FieldOp::CanEsi:
      f.can.esi = r.EngValue<std::uint8_t>() != 0;
      break;
    case FieldOp::ErrorType: {
      const std::uint8_t v = r.EngValue<std::uint8_t>();
      f.canError.errorType = v <= 5 ? v : 0;
      break;
    }
    case FieldOp::LinDir:
      f.lin.dir = r.EngValue<std::uint8_t>() != 0;
      break;
    case FieldOp::LinReceived:
      f.lin.receivedDataByteCount = r.EngValue<std::uint8_t>();
      break;
    case FieldOp::LinChecksum:
      f.lin.checksum = r.EngValue<std::uint8_t>();
      break;
    case FieldOp::LinChecksumModel:
      f.lin.checksumModel = r.EngValue<std::uint8_t>();
      break;
    case FieldOp::Payload: {
      const std::uint8_t* bytes = nullptr;
      std::size_t size = 0;
      r.Bytes(bytes, size);
      f.data.clear();
      // Records may share one long value: copy no more than a finishing step can keep.
      if (bytes != nullptr)
        appendPayload(f.data, reinterpret_cast<const char*>(bytes), std::min(size, kMaxPayload));
      break;
    }
    case FieldOp::Ignore:
    case FieldOp::Time:
      break;
  }
}

// Every field zero, the payload empty (its storage kept for the next record).
void clearFrame(BusFrame& f) {
  f.time = 0.0;
  f.busChannel = 0;
  f.id = 0;
  f.data.clear();
  f.kind = FrameKind::None;
  f.can = CanFrameFields{};
}

// A taken group: its cursor, the channels that fill its frames (in channel order) and the frame
// made from its next record, the head of the group in the merge.
struct TakenGroup {
  const GroupKind* kind = nullptr;
  mdf::RecordCursor* cursor = nullptr;
  std::optional<mdf::ChannelReader> time;
  std::vector<Field> fields;
  BusFrame head;
  bool live = false;
};

// Gives the group its time reader and the fields its channels fill, in channel order; a field is
// filled from the first channel of its name only.
void mapChannels(const mdf::IChannelGroup& cg,
                 const std::unordered_map<std::string, FieldOp>& table, TakenGroup& group) {
  std::set<std::string> names;
  for (const mdf::IChannel* channel : cg.Channels()) {
    const std::string name = channel->Name();
    auto entry = table.find(name);
    if (entry == table.end()) {
      if (logOutputLevel <= kLogWarning) {
        logWrite(kLogWarning, nullptr, "Unmapped key: %s\n", logEscape(name).c_str());
      }
      continue;
    }
    if (!names.insert(name).second || entry->second == FieldOp::Ignore) continue;
    if (entry->second == FieldOp::Time) {
      group.time.emplace(*group.cursor, *channel);
    } else {
      group.fields.push_back(Field{entry->second, mdf::ChannelReader(*group.cursor, *channel)});
    }
  }
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The frames of a file, made as they are asked for. The order is that of merging the taken groups
// one after the other, stably, into the frames of the groups before them (each merge walks both
// runs from the front and takes the new group's frame only when its time is earlier): at each
// step the frame goes out whose time is the smallest among the groups' next frames, the earliest
// group on equal times. A time that is not a number is neither before nor after another, so a
// step then compares the groups' next frames in group order as those merges do: the first group
// with frames left goes out when its next time is not a number, else the earliest group with the
// smallest next time among the numbers. A group keeps its record order even when its times go
// backwards. After the last frame come the empty records of the groups that are not taken.
class StreamedFrames final : public FrameSource {
 public:
  explicit StreamedFrames(std::shared_ptr<mdf::MdfReader> reader);
  BusFrame* next() override;
  bool damaged(std::uint64_t* lostRecords) const override;

 private:
  bool load(std::size_t g);
  void step(std::size_t g);
  std::size_t pick();
  void pushHead(std::size_t g);
  std::size_t popHead();

  // Declaration order is destruction order in reverse: the groups' readers refer to the stream's
  // cursors, and the stream to the reader.
  std::shared_ptr<mdf::MdfReader> reader_;
  std::unique_ptr<mdf::RecordStream> stream_;
  std::vector<TakenGroup> groups_;
  double fileStart_ = 0.0;
  std::uint64_t emptyLeft_ = 0;  // empty records still to hand out
  BusFrame empty_;
  bool started_ = false;
  bool failed_ = false;
  std::size_t pending_ = kNone;  // group whose head went out last: advanced on the next call
  std::size_t firstLeft_ = 0;    // first group with frames left
  std::size_t leader_ = kNone;   // the group that went out last, while its time is a number
  std::vector<std::pair<double, std::size_t>> heap_;  // the other groups whose time is a number
};

StreamedFrames::StreamedFrames(std::shared_ptr<mdf::MdfReader> reader)
    : reader_(std::move(reader)) {
  const mdf::IHeader* header = reader_->GetHeader();
  if (header == nullptr) throw std::runtime_error("No header");
  fileStart_ = static_cast<double>(header->StartTime()) * 1e-9;
  stream_ = std::make_unique<mdf::RecordStream>(*reader_, kMaxPayload);
  const std::vector<mdf::IDataGroup*> dataGroups = header->DataGroups();
  for (const mdf::IDataGroup* dg : dataGroups) stream_->Prepare(*dg);

  const auto table = buildChannelTable();
  for (const mdf::IDataGroup* dg : dataGroups) {
    for (const mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if (cg->NofSamples() == 0) continue;
      // Variable-length value groups hold no records of their own.
      if ((cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      const GroupKind* kind = classify(*cg);
      if (kind == nullptr) {
        emptyLeft_ += stream_->RecordsHeld(*cg);
        continue;
      }
      TakenGroup group;
      group.kind = kind;
      group.cursor = &stream_->Open(*cg);
      mapChannels(*cg, table, group);
      groups_.push_back(std::move(group));
    }
  }
}

// Moves group g to its next record and makes its head frame; false when it has none.
bool StreamedFrames::load(std::size_t g) {
  TakenGroup& group = groups_[g];
  group.live = group.cursor->Next();
  if (!group.live) return false;
  BusFrame& f = group.head;
  clearFrame(f);
  for (const Field& field : group.fields) applyField(field, f);
  f.time = fileStart_ + (group.time ? group.time->EngValue<double>() : 0.0);
  f.kind = group.kind->kind;
  group.kind->finish(f);
  return true;
}

void StreamedFrames::pushHead(std::size_t g) {
  heap_.emplace_back(groups_[g].head.time, g);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

std::size_t StreamedFrames::popHead() {
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  const std::size_t g = heap_.back().second;
  heap_.pop_back();
  return g;
}

// After group g's head went out: its next head takes its place.
void StreamedFrames::step(std::size_t g) {
  const bool more = load(g);
  const bool number = more && !std::isnan(groups_[g].head.time);
  if (g == leader_) {
    if (!number) leader_ = kNone;
  } else if (number) {
    pushHead(g);  // it went out as the first group left, with a time that was not a number
  }
}

std::size_t StreamedFrames::pick() {
  while (firstLeft_ < groups_.size() && !groups_[firstLeft_].live) ++firstLeft_;
  if (firstLeft_ == groups_.size()) return kNone;
  if (std::isnan(groups_[firstLeft_].head.time)) return firstLeft_;
  if (leader_ != kNone) {
    if (heap_.empty() || std::make_pair(groups_[leader_].head.time, leader_) < heap_.front())
      return leader_;
    pushHead(leader_);
  }
  leader_ = popHead();
  return leader_;
}

BusFrame* StreamedFrames::next() {
  if (failed_) return nullptr;
  try {
    if (!started_) {
      started_ = true;
      for (std::size_t g = 0; g < groups_.size(); ++g)
        if (load(g) && !std::isnan(groups_[g].head.time)) pushHead(g);
    } else if (pending_ != kNone) {
      const std::size_t g = pending_;
      pending_ = kNone;
      step(g);
    }
    const std::size_t g = pick();
    if (g != kNone) {
      pending_ = g;
      return &groups_[g].head;
    }
    if (emptyLeft_ > 0) {
      --emptyLeft_;
      busFrameDestroy(&empty_);
      clearFrame(empty_);
      return &empty_;
    }
  } catch (const std::bad_alloc&) {
    failed_ = true;
    throw;  // memory, not the file, ran out: the caller decides
  } catch (const std::exception&) {
    failed_ = true;
  }
  return nullptr;
}

bool StreamedFrames::damaged(std::uint64_t* lostRecords) const {
  std::uint64_t lost = 0;
  for (const TakenGroup& group : groups_) {
    const std::uint64_t n = group.cursor->Lost();
    lost = n > std::numeric_limits<std::uint64_t>::max() - lost
               ? std::numeric_limits<std::uint64_t>::max()
               : lost + n;
  }
  *lostRecords = lost;
  return failed_ || lost > 0 || stream_->Damaged();
}

}  // namespace

FrameIterator* mdfReaderExtractFrames(MdfReaderHandle* handle) {
  auto iterator = std::make_unique<FrameIterator>();
  iterator->source = std::make_unique<StreamedFrames>(handle->reader);
  return iterator.release();
}
