// Turns the bus-event channel groups of an opened bus-log file into one time-ordered sequence
// of frame records.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/mdf_reader_handle.h"
#include "platform/log.h"

namespace {

// The run of records filled by the group in hand.
struct FrameSpan {
  BusFrame* first;
  std::uint64_t count;
};

using ChannelHandler = void (*)(const FrameSpan& span, const mdf::IChannelObserver& observer);
using FinishingStep = void (*)(BusFrame& frame);

// Hands sample i of the observer's engineering values to store(record i, value).
template <typename V, typename Store>
void storeValues(const FrameSpan& span, const mdf::IChannelObserver& observer, Store store) {
  std::vector<V> values;
  observer.GetEngSamples(values);
  const std::uint64_t n = std::min<std::uint64_t>(values.size(), span.count);
  for (std::uint64_t i = 0; i < n; ++i) store(span.first[i], values[i]);
}

void handleTime(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<double>(s, o, [](BusFrame& f, double v) { f.time = v; });
}
void handleChannel(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.busChannel = v; });
}
void handleId(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint32_t>(s, o, [](BusFrame& f, std::uint32_t v) { f.id |= v; });
}
void handleIde(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) {
    f.can.ide = v != 0;
    f.id |= static_cast<std::uint32_t>(v != 0) << 31;
  });
}
void handleCanDlc(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.can.dlc = v; });
}
void handleCanDir(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.can.dir = v != 0; });
}
void handleCanEdl(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.can.edl = v != 0; });
}
void handleCanBrs(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.can.brs = v != 0; });
}
void handleCanEsi(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.can.esi = v != 0; });
}
void handleErrorType(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o,
                            [](BusFrame& f, std::uint8_t v) { f.canError.errorType = v <= 5 ? v : 0; });
}
void handleLinDir(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.lin.dir = v != 0; });
}
void handleLinReceived(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o,
                            [](BusFrame& f, std::uint8_t v) { f.lin.receivedDataByteCount = v; });
}
void handleLinChecksum(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.lin.checksum = v; });
}
void handleLinChecksumModel(const FrameSpan& s, const mdf::IChannelObserver& o) {
  storeValues<std::uint8_t>(s, o, [](BusFrame& f, std::uint8_t v) { f.lin.checksumModel = v; });
}
// Raw bytes of each sample, without a copy through an intermediate vector.
void handlePayload(const FrameSpan& s, const mdf::IChannelObserver& o) {
  const std::uint64_t n = std::min<std::uint64_t>(o.NofSamples(), s.count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    o.GetBytes(i, bytes, size);
    std::string& data = s.first[i].data;
    data.clear();
    if (bytes != nullptr) data.append(reinterpret_cast<const char*>(bytes), size);
  }
}
void handleIgnore(const FrameSpan&, const mdf::IChannelObserver&) {}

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
  std::vector<BusFrame> records(recordTotal);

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

      const FrameSpan span{records.data() + taken, count};
      for (const auto& observer : observers) {
        if (!observer || &observer->ChannelGroup() != cg) continue;
        const std::string name = observer->Name();
        auto entry = table.find(name);
        if (entry != table.end()) {
          entry->second(span, *observer);
        } else if (logOutputLevel <= 4) {
          logWrite(4, nullptr, "Unmapped key: %s\n", name.c_str());
        }
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        BusFrame& frame = span.first[i];
        frame.time = fileStart + frame.time;
        frame.kind = kind->kind;
        kind->finish(frame);
      }
      if (taken > 0) {
        std::inplace_merge(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(taken),
                           records.begin() + static_cast<std::ptrdiff_t>(taken + count),
                           [](const BusFrame& a, const BusFrame& b) { return busFrameTimeLess(&a, &b); });
      }
      taken += count;
    }
  }

  auto iterator = std::make_unique<FrameIterator>();
  frameIteratorInit(iterator.get(), &records);
  return iterator.release();
}
