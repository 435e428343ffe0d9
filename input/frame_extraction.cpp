// Turns the bus-event channel groups of an opened bus-log file into one time-ordered sequence
// of frame records.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/mdf_reader_handle.h"
#include "platform/log.h"

namespace {

// Samples are written to the records a block at a time: every channel of the group fills the
// block's records while they are in the processor cache, instead of every channel walking all of
// the group's records.
constexpr std::uint64_t kBlock = 512;

// Value buffers of one block, shared by all channels.
struct Scratch {
  double f64[kBlock];
  std::uint8_t u8[kBlock];
  std::uint32_t u32[kBlock];
  double* of(double*) { return f64; }
  std::uint8_t* of(std::uint8_t*) { return u8; }
  std::uint32_t* of(std::uint32_t*) { return u32; }
};

// The records of the group in hand: sample i goes to frames[slot[i]], its place in time order.
struct FrameSpan {
  BusFrame* frames;
  const std::size_t* slot;
  std::uint64_t count;
  Scratch* scratch;
  BusFrame& operator[](std::uint64_t i) const { return frames[slot[i]]; }
};

// Copies the observer's samples begin .. end - 1 (end at most the span's count) into the records
// of those samples.
using ChannelHandler = void (*)(const FrameSpan& span, const mdf::IChannelObserver& observer,
                                std::uint64_t begin, std::uint64_t end);
using FinishingStep = void (*)(BusFrame& frame);

// Sample i of the observer's engineering values (as many as it has) to kStore(record i, value).
template <typename V, void (*kStore)(BusFrame&, V)>
void storeValues(const FrameSpan& span, const mdf::IChannelObserver& observer, std::uint64_t begin,
                 std::uint64_t end) {
  end = std::min(end, observer.NofSamples());
  if (begin >= end) return;
  V* values = span.scratch->of(static_cast<V*>(nullptr));
  observer.GetEngSamples(begin, end - begin, values);
  for (std::uint64_t i = begin; i < end; ++i) kStore(span[i], values[i - begin]);
}

void setTime(BusFrame& f, double v) { f.time = v; }
void setChannel(BusFrame& f, std::uint8_t v) { f.busChannel = v; }
void orId(BusFrame& f, std::uint32_t v) { f.id |= v; }
void setIde(BusFrame& f, std::uint8_t v) {
  f.can.ide = v != 0;
  f.id |= static_cast<std::uint32_t>(v != 0) << 31;
}
void setCanDlc(BusFrame& f, std::uint8_t v) { f.can.dlc = v; }
void setCanDir(BusFrame& f, std::uint8_t v) { f.can.dir = v != 0; }
void setCanEdl(BusFrame& f, std::uint8_t v) { f.can.edl = v != 0; }
void setCanBrs(BusFrame& f, std::uint8_t v) { f.can.brs = v != 0; }
void setCanEsi(BusFrame& f, std::uint8_t v) { f.can.esi = v != 0; }
void setErrorType(BusFrame& f, std::uint8_t v) { f.canError.errorType = v <= 5 ? v : 0; }
void setLinDir(BusFrame& f, std::uint8_t v) { f.lin.dir = v != 0; }
void setLinReceived(BusFrame& f, std::uint8_t v) { f.lin.receivedDataByteCount = v; }
void setLinChecksum(BusFrame& f, std::uint8_t v) { f.lin.checksum = v; }
void setLinChecksumModel(BusFrame& f, std::uint8_t v) { f.lin.checksumModel = v; }

constexpr ChannelHandler handleTime = storeValues<double, setTime>;
constexpr ChannelHandler handleChannel = storeValues<std::uint8_t, setChannel>;
constexpr ChannelHandler handleId = storeValues<std::uint32_t, orId>;
constexpr ChannelHandler handleIde = storeValues<std::uint8_t, setIde>;
constexpr ChannelHandler handleCanDlc = storeValues<std::uint8_t, setCanDlc>;
constexpr ChannelHandler handleCanDir = storeValues<std::uint8_t, setCanDir>;
constexpr ChannelHandler handleCanEdl = storeValues<std::uint8_t, setCanEdl>;
constexpr ChannelHandler handleCanBrs = storeValues<std::uint8_t, setCanBrs>;
constexpr ChannelHandler handleCanEsi = storeValues<std::uint8_t, setCanEsi>;
constexpr ChannelHandler handleErrorType = storeValues<std::uint8_t, setErrorType>;
constexpr ChannelHandler handleLinDir = storeValues<std::uint8_t, setLinDir>;
constexpr ChannelHandler handleLinReceived = storeValues<std::uint8_t, setLinReceived>;
constexpr ChannelHandler handleLinChecksum = storeValues<std::uint8_t, setLinChecksum>;
constexpr ChannelHandler handleLinChecksumModel = storeValues<std::uint8_t, setLinChecksumModel>;

// The longest payload a frame keeps: a LIN frame's 8-bit received byte count (CAN: 64).
constexpr std::size_t kMaxPayload = 255;

// Appends a payload. Kept out of line and out of the compiler's interprocedural analysis: with
// the payload cap in view, GCC inlines the copy as rep movs, which costs several times the
// library's memcpy for payloads of a few bytes.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noipa]]
#endif
void appendPayload(std::string& data, const char* bytes, std::size_t size) {
  data.append(bytes, size);
}

// Raw bytes of each sample, without a copy through an intermediate vector.
void handlePayload(const FrameSpan& s, const mdf::IChannelObserver& o, std::uint64_t begin,
                   std::uint64_t end) {
  end = std::min(end, o.NofSamples());
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    o.GetBytes(i, bytes, size);
    std::string& data = s[i].data;
    data.clear();
    // Records may share one long value: copy no more than a finishing step can keep.
    if (bytes != nullptr)
      appendPayload(data, reinterpret_cast<const char*>(bytes), std::min(size, kMaxPayload));
  }
}
void handleIgnore(const FrameSpan&, const mdf::IChannelObserver&, std::uint64_t, std::uint64_t) {}

std::unordered_map<std::string, ChannelHandler> buildChannelTable() {
  return {
      {"Timestamp", handleTime},
      {"CAN_DataFrame", handleIgnore},
      {"CAN_DataFrame.BusChannel", handleChannel},
      {"CAN_DataFrame.ID", handleId},
      {"CAN_DataFrame.IDE", handleIde},
      {"CAN_DataFrame.DLC", handleCanDlc},
      {"CAN_DataFrame.DataLength", handleIgnore},
      {"CAN_DataFrame.Dir", handleCanDir},
      {"CAN_DataFrame.DataBytes", handlePayload},
      {"CAN_DataFrame.EDL", handleCanEdl},
      {"CAN_DataFrame.BRS", handleCanBrs},
      {"CAN_DataFrame.ESI", handleCanEsi},
      {"CAN_ErrorFrame", handleIgnore},
      {"CAN_ErrorFrame.BusChannel", handleChannel},
      {"CAN_ErrorFrame.ErrorType", handleErrorType},
      {"CAN_RemoteFrame", handleIgnore},
      {"CAN_RemoteFrame.BusChannel", handleChannel},
      {"CAN_RemoteFrame.ID", handleId},
      {"CAN_RemoteFrame.IDE", handleIde},
      {"CAN_RemoteFrame.DLC", handleCanDlc},
      {"CAN_RemoteFrame.DataLength", handleIgnore},
      {"CAN_RemoteFrame.Dir", handleCanDir},
      {"LIN_ChecksumError", handleIgnore},
      {"LIN_ChecksumError.BusChannel", handleChannel},
      {"LIN_ChecksumError.ID", handleId},
      {"LIN_ChecksumError.Dir", handleLinDir},
      {"LIN_ChecksumError.ReceivedDataByteCount", handleLinReceived},
      {"LIN_ChecksumError.DataLength", handleIgnore},
      {"LIN_ChecksumError.DataBytes", handlePayload},
      {"LIN_ChecksumError.Checksum", handleLinChecksum},
      {"LIN_ChecksumError.ChecksumModel", handleLinChecksumModel},
      {"LIN_Frame", handleIgnore},
      {"LIN_Frame.BusChannel", handleChannel},
      {"LIN_Frame.ID", handleId},
      {"LIN_Frame.Dir", handleLinDir},
      {"LIN_Frame.ReceivedDataByteCount", handleLinReceived},
      {"LIN_Frame.DataLength", handleIgnore},
      {"LIN_Frame.DataBytes", handlePayload},
      {"LIN_ReceiveError", handleIgnore},
      {"LIN_ReceiveError.BusChannel", handleChannel},
      {"LIN_ReceiveError.ID", handleId},
      {"LIN_SyncError", handleIgnore},
      {"LIN_SyncError.BusChannel", handleChannel},
      {"LIN_TransmissionError", handleIgnore},
      {"LIN_TransmissionError.BusChannel", handleChannel},
      {"LIN_TransmissionError.ID", handleId},
  };
}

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

// A group taken for records: its samples occupy places first .. first + count - 1 of the
// group-by-group order, and the channels that fill them (in observer order).
struct TakenGroup {
  const GroupKind* kind;
  std::size_t first;
  std::size_t count;
  std::vector<std::pair<ChannelHandler, const mdf::IChannelObserver*>> channels;
};

// Place in time order of every taken sample, given the times in group-by-group order. Each step
// takes, among the next samples of the groups, the one earliest in time and on equal times the one
// of the earliest group. So a group keeps its sample order even when its times go backwards, and
// the order is the one that merging every group in turn, stably, into the merged records before it
// gives.
std::vector<std::size_t> timeOrderSlots(const std::vector<TakenGroup>& groups,
                                        const std::vector<double>& times, bool anyNan) {
  std::vector<std::size_t> slot(times.size());
  std::vector<std::size_t> next(groups.size());
  std::vector<std::size_t> end(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    next[g] = groups[g].first;
    end[g] = groups[g].first + groups[g].count;
  }
  std::size_t placed = 0;
  using Head = std::pair<double, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  if (anyNan) {
    // A time that is not a number is neither before nor after any other: each sample is chosen by
    // comparing the groups' next samples in group order, as merging group by group does. That
    // scan takes the first group that has samples left when its next time is not a number, else
    // the earliest group with the smallest next time among those that are numbers: the first of
    // the groups left, or the top of the heap of the groups whose next time is a number (scanning
    // every group for every sample is quadratic).
    std::set<std::size_t> left;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (next[g] == end[g]) continue;
      left.insert(g);
      if (!std::isnan(times[next[g]])) heads.emplace(times[next[g]], g);
    }
    while (!left.empty()) {
      std::size_t g = *left.begin();
      if (!std::isnan(times[next[g]])) {
        g = heads.top().second;
        heads.pop();
      }
      slot[next[g]++] = placed++;
      if (next[g] == end[g]) {
        left.erase(g);
      } else if (!std::isnan(times[next[g]])) {
        heads.emplace(times[next[g]], g);
      }
    }
    return slot;
  }
  // The groups' next samples by (time, group index); a group keeps the lead while its next sample
  // comes before the best other one.
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (next[g] < end[g]) heads.emplace(times[next[g]], g);
  while (!heads.empty()) {
    const std::size_t g = heads.top().second;
    heads.pop();
    do {
      slot[next[g]++] = placed++;
    } while (next[g] < end[g] && (heads.empty() || Head(times[next[g]], g) < heads.top()));
    if (next[g] < end[g]) heads.emplace(times[next[g]], g);
  }
  return slot;
}

}  // namespace

FrameIterator* mdfReaderExtractFrames(MdfReaderHandle* handle) {
  mdf::MdfReader& reader = *handle->reader;
  const mdf::IHeader* header = reader.GetHeader();
  if (header == nullptr) throw std::runtime_error("No header");
  const double fileStart = static_cast<double>(header->StartTime()) * 1e-9;

  // All samples of the file into the observers.
  const std::vector<mdf::IDataGroup*> dataGroups = header->DataGroups();
  mdf::ChannelObserverList observers;
  std::uint64_t recordTotal = 0;
  for (const mdf::IDataGroup* dg : dataGroups) {
    mdf::CreateChannelObserverForDataGroup(*dg, observers);
    for (const mdf::IChannelGroup* cg : dg->ChannelGroups())
      if ((cg->Flags() & mdf::CgFlag::VlsdChannel) == 0) recordTotal += cg->NofSamples();
    reader.ReadData(*dg);
  }

  const auto table = buildChannelTable();

  // The groups taken, in file order, with their channels.
  std::vector<TakenGroup> groups;
  std::uint64_t taken = 0;
  for (const mdf::IDataGroup* dg : dataGroups) {
    for (const mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      const std::uint64_t count = cg->NofSamples();
      if (count == 0) continue;
      // Variable-length value groups hold no records of their own (and are not counted above).
      if ((cg->Flags() & mdf::CgFlag::VlsdChannel) != 0) continue;
      const GroupKind* kind = classify(*cg);
      if (kind == nullptr) continue;
      if (count > recordTotal - taken) throw std::runtime_error("Inconsistent sample counts");

      TakenGroup group{kind, static_cast<std::size_t>(taken), static_cast<std::size_t>(count), {}};
      // A field is filled from the first channel of its name only: a group that repeats a name
      // thousands of times would otherwise have every sample read once per repetition.
      std::set<std::string> names;
      for (const auto& observer : observers) {
        if (!observer || &observer->ChannelGroup() != cg) continue;
        const std::string name = observer->Name();
        auto entry = table.find(name);
        if (entry != table.end()) {
          if (names.insert(name).second) group.channels.emplace_back(entry->second, observer.get());
        } else if (logOutputLevel <= 4) {
          logWrite(4, nullptr, "Unmapped key: %s\n", logEscape(name).c_str());
        }
      }
      groups.push_back(std::move(group));
      taken += count;
    }
  }

  // Times first (file start added), to know where each sample goes.
  std::vector<double> times(static_cast<std::size_t>(taken), 0.0);
  bool anyNan = false;
  for (const TakenGroup& group : groups) {
    double* groupTimes = times.data() + group.first;
    for (const auto& [handler, observer] : group.channels)
      if (handler == handleTime) observer->GetEngSamples(0, group.count, groupTimes);
    for (std::size_t i = 0; i < group.count; ++i) {
      groupTimes[i] = fileStart + groupTimes[i];
      anyNan = anyNan || std::isnan(groupTimes[i]);
    }
  }
  const std::vector<std::size_t> slot = timeOrderSlots(groups, times, anyNan);

  // The records in time order, a block of places at a time. A group keeps its sample order, so
  // its samples in a block are a run of its samples; the group's channels fill them while the
  // block's records, made just before, are in the processor cache (one pass over the records
  // instead of one to make them and another to fill them).
  std::vector<BusFrame> records;
  records.reserve(static_cast<std::size_t>(recordTotal));
  auto scratch = std::make_unique<Scratch>();
  std::vector<std::uint64_t> placed(groups.size(), 0);  // samples of each group filled so far
  for (std::size_t blockStart = 0; blockStart < taken; blockStart += kBlock) {
    const std::size_t blockEnd = static_cast<std::size_t>(std::min<std::uint64_t>(taken, blockStart + kBlock));
    records.resize(blockEnd);  // within the reserved capacity: records never move
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const TakenGroup& group = groups[g];
      const std::size_t* groupSlot = slot.data() + group.first;
      const std::uint64_t begin = placed[g];
      std::uint64_t end = begin;
      while (end < group.count && groupSlot[end] < blockEnd) ++end;
      if (end == begin) continue;
      placed[g] = end;
      const FrameSpan span{records.data(), groupSlot, group.count, scratch.get()};
      for (const auto& [handler, observer] : group.channels)
        if (handler != handleTime) handler(span, *observer, begin, end);
      const double* groupTimes = times.data() + group.first;
      for (std::uint64_t i = begin; i < end; ++i) {
        BusFrame& frame = span[i];
        frame.time = groupTimes[i];
        frame.kind = group.kind->kind;
        group.kind->finish(frame);
      }
    }
  }
  records.resize(static_cast<std::size_t>(recordTotal));  // the groups not taken: empty records

  auto iterator = std::make_unique<FrameIterator>();
  frameIteratorInit(iterator.get(), &records);
  return iterator.release();
}
