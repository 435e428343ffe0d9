#include "decoding/tp_layer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/log.h"

namespace {

constexpr std::uint32_t kBusCan = static_cast<std::uint32_t>(FrameKind::CanDataFrame);
constexpr std::uint32_t kBusLin = static_cast<std::uint32_t>(FrameKind::LinFrame);

// Connection management (PGN 0xEC00) and data transfer (PGN 0xEB00).
const MessageKey kTpCmKey = messageKeyOf(DbBusType::CanPgn, 0xEC0000, true).key;
const MessageKey kTpDtKey = messageKeyOf(DbBusType::CanPgn, 0xEB0000, true).key;

// The J1939 key of an identifier read as extended, whatever its flag.
MessageKey pgnKey(std::uint32_t id) {
  return messageKeyOf(DbBusType::CanPgn, id, true).key;
}

bool isJ1939Channel(const TpLayer* layer, std::uint8_t channel) {
  return std::find(layer->j1939Channels.begin(), layer->j1939Channels.end(), channel) !=
         layer->j1939Channels.end();
}

TpSession* createSession(TpProtocol protocol) {
  switch (protocol) {
    case TpProtocol::J1939Tp:
      return j1939TpSessionCreate();
    case TpProtocol::NmeaTp:
      return fastPacketSessionCreate();
    case TpProtocol::IsoTp:
    case TpProtocol::MuxTp:
      return isoTpSessionCreate(0);
    default:
      BC_LOG(kLogError, "Unsupported transport protocol");
      return nullptr;
  }
}

// The key a CAN data frame or LIN frame is registered under. On a J1939 channel extended frames
// are looked up by PGN, and the data transfers (TP.DT) by the connection management (TP.CM).
MessageKey registrationKey(const TpLayer* layer, const BusFrame& frame) {
  if (frame.kind != FrameKind::CanDataFrame) {
    return messageKeyOf(DbBusType::Lin, frame.id, false).key;
  }
  const bool j1939 = frame.can.ide && isJ1939Channel(layer, frame.busChannel);
  const MessageKey key =
      messageKeyOf(j1939 ? DbBusType::CanPgn : DbBusType::Can, frame.id, frame.can.ide).key;
  return j1939 && key == kTpDtKey ? kTpCmKey : key;
}

// A J1939 TP.CM frame that opens no transfer (anything but RTS 0x10 and BAM 0x20).
bool isJ1939Control(const BusFrame& frame, TpProtocol protocol) {
  if (protocol != TpProtocol::J1939Tp || frame.kind != FrameKind::CanDataFrame ||
      pgnKey(frame.id) != kTpCmKey) {
    return false;
  }
  const std::uint8_t control = frame.data.empty() ? 0 : static_cast<std::uint8_t>(frame.data[0]);
  return control != 0x10 && control != 0x20;
}

// The key of the frame's session: the whole identifier, so that each sender and receiver pair has
// its own session. A J1939 TP.DT joins the session that the TP.CM of the same priority,
// destination and source opened.
MessageKey sessionKey(const BusFrame& frame, TpProtocol protocol) {
  if (frame.kind != FrameKind::CanDataFrame) {
    return messageKeyOf(DbBusType::Lin, frame.id, false).key;
  }
  const MessageKey key = messageKeyOf(DbBusType::Can, frame.id, frame.can.ide).key;
  if (protocol == TpProtocol::J1939Tp && pgnKey(frame.id) == kTpDtKey) {
    return (key & 0xFF00FFFFu) | 0xEC0000u;
  }
  return key;
}

}  // namespace

bool TpLayer::onFrame(BusFrame* frame) {
  return tpLayerOnFrame(this, frame);
}

bool TpLayer::onNewFile(FileInfo* info, bool continues) {
  return tpLayerOnNewFile(this, info, continues);
}

bool TpLayer::onEndFile(FileInfo* info) {
  return tpLayerOnEndFile(this, info);
}

TpLayer* tpLayerCreate(PipelineStage* next) {
  return new (std::nothrow) TpLayer(next);
}

bool tpLayerAddConfig(TpLayer* layer, DbBusType dbBusType, std::uint8_t channel, std::uint32_t key,
                      TpProtocol protocol) {
  if (layer == nullptr) {
    return false;
  }
  std::uint32_t bus = kBusCan;
  if (dbBusType == DbBusType::CanPgn) {
    if (!isJ1939Channel(layer, channel)) {
      layer->j1939Channels.push_back(channel);
    }
  } else if (dbBusType == DbBusType::Lin) {
    bus = kBusLin;
  }
  // The first registration of a key wins.
  layer->configs.emplace(TpKey{bus, channel, key}, protocol);
  return true;
}

bool tpLayerOnFrame(TpLayer* layer, BusFrame* frame) {
  if (layer == nullptr || frame == nullptr) {
    return false;
  }
  if (frame->kind != FrameKind::CanDataFrame && frame->kind != FrameKind::LinFrame) {
    return layer->next->onFrame(frame);
  }
  const std::uint32_t bus = static_cast<std::uint32_t>(frame->kind);
  const auto config =
      layer->configs.find(TpKey{bus, frame->busChannel, registrationKey(layer, *frame)});
  if (config == layer->configs.end()) {
    return layer->next->onFrame(frame);
  }
  const TpProtocol protocol = config->second;
  if (isJ1939Control(*frame, protocol)) {
    return true;  // CTS, end-of-message acknowledgement, abort: nothing to gather
  }

  const TpKey key{bus, frame->busChannel, sessionKey(*frame, protocol)};
  auto found = layer->sessions.find(key);
  if (found == layer->sessions.end()) {
    TpSession* created = createSession(protocol);
    if (created == nullptr) {
      BC_LOG(kLogError, "Failed to initialize TP session");
      return true;
    }
    found = layer->sessions.emplace(key, TpSessionPtr(created)).first;
  }

  switch (tpSessionProcess(found->second.get(), frame)) {
    case TpResult::InProgress:
      return true;
    case TpResult::Complete: {
      // The session leaves the map before the frame goes on: the stages after the layer may feed
      // unpacked frames back into it, and those must never meet a finished session.
      TpSessionPtr done = std::move(found->second);
      layer->sessions.erase(found);
      const bool result = layer->next->onFrame(frame);
      ++layer->stats.successful;
      return result;
    }
    default:
      BC_LOG(kLogInfo, "TP error (time: %f, id: 0x%X)", frame->time, frame->id);
      ++layer->stats.failed;
      layer->sessions.erase(found);
      return true;
  }
}

bool tpLayerOnNewFile(TpLayer* layer, FileInfo* info, bool continues) {
  if (layer == nullptr || info == nullptr) {
    return false;
  }
  if (!continues) {
    layer->sessions.clear();  // dropped, not counted
  }
  return layer->next->onNewFile(info, continues);
}

bool tpLayerOnEndFile(TpLayer* layer, FileInfo* info) {
  if (layer == nullptr) {
    return false;
  }
  return layer->next->onEndFile(info);
}

TpStats* tpLayerStats(TpLayer* layer) {
  if (layer == nullptr) {
    return nullptr;
  }
  layer->stats.unfinished = layer->sessions.size();
  return &layer->stats;
}

void tpLayerDestroy(TpLayer* layer) {
  delete layer;
}
