/*
 * Unpacks the CAN frames packed into registered carrier frames and hands each record, stamped with
 * the carrier's time and its mapped bus channel, to the transport-protocol layer. Every other
 * frame, file start and file end goes unchanged to the next stage. Carriers are found by bus
 * channel and CAN message key in a map filled by muxStageAddConfig, so configurations must be
 * added before frames arrive. The member overrides only forward to the free functions, so a
 * pipeline can drive the stage either way.
 */
#include "decoding/mux_stage.h"

#include <new>

bool MuxStage::onFrame(BusFrame* frame) {
  return muxStageOnFrame(this, frame);
}

bool MuxStage::onNewFile(FileInfo* info, bool continues) {
  return muxStageOnNewFile(this, info, continues);
}

bool MuxStage::onEndFile(FileInfo* info) {
  return muxStageOnEndFile(this, info);
}

// The nothrow form gives null instead of throwing when memory runs out.
MuxStage* muxStageCreate(PipelineStage* next, PipelineStage* tpLayer) {
  return new (std::nothrow) MuxStage(next, tpLayer);
}

bool muxStageSetTpLayer(MuxStage* stage, PipelineStage* tpLayer) {
  if (stage == nullptr) {
    return false;
  }
  stage->tpLayer = tpLayer;
  return tpLayer != nullptr;
}

bool muxStageAddConfig(MuxStage* stage, FrameKind kind, std::uint8_t channel, std::uint32_t key,
                       const std::uint8_t channelMap[4]) {
  if (stage == nullptr || kind != FrameKind::CanDataFrame || channelMap == nullptr) {
    return false;
  }
  MuxConfig config;
  for (int i = 0; i < 4; ++i) {
    config.channelMap[i] = channelMap[i];
  }
  stage->configs.emplace(std::make_pair(channel, key), config);  // the first registration wins
  return true;
}

bool muxStageOnFrame(MuxStage* stage, BusFrame* frame) {
  if (stage == nullptr || frame == nullptr) {
    return false;
  }
  if (frame->kind != FrameKind::CanDataFrame) {
    return stage->next->onFrame(frame);
  }
  // The key is built from the identifier and its IDE flag, so it must equal the key given to
  // muxStageAddConfig; a frame with no configuration passes on as an ordinary frame.
  const auto config =
      stage->configs.find({frame->busChannel, canMessageKey(frame->id, frame->can.ide)});
  if (config == stage->configs.end()) {
    return stage->next->onFrame(frame);
  }
  const MuxConfig& map = config->second;

  // Holds the answer of the last record handed to the layer; it stays true when no record is
  // handed on, for example for an empty payload.
  bool result = true;
  const auto* p = reinterpret_cast<const std::uint8_t*>(frame->data.data());
  std::size_t remaining = frame->data.size();
  while (remaining > 0) {
    BusFrame unpacked;
    const unsigned index = p[0] >> 5;
    std::size_t recordSize;
    // An error record cut to one byte at the end of the payload takes one byte with error type 0;
    // for example bytes 0x27 0x03 give index 1 and error type 3.
    if ((p[0] & 0x1F) == 7) {
      unpacked.kind = FrameKind::CanErrorFrame;
      unpacked.canError.errorType = (remaining >= 2 && p[1] <= 5) ? p[1] : 0;
      recordSize = remaining >= 2 ? 2 : 1;
    } else {
      const bool ide = (p[0] & 0x10) != 0;
      const bool edl = (p[0] & 0x08) != 0;
      // The header is the flag byte and byte 1, plus one identifier byte for a standard identifier
      // or three for an extended one.
      const std::size_t headerSize = ide ? 5 : 3;
      // Stopping here drops this and every later byte of the payload without changing the answer.
      if (remaining < headerSize) {
        break;  // cut header
      }
      const bool bit5 = (p[1] & 0x20) != 0;
      const bool remote = !edl && bit5;
      // For example p[0] = 0x05 and p[1] = 0x80 give (5 << 1) | 1 = DLC 11.
      const std::uint8_t dlc = static_cast<std::uint8_t>(((p[0] & 0x07) << 1) | (p[1] >> 7));
      const std::size_t dataLength = remote ? 0 : static_cast<std::size_t>(canDlcToLength(dlc));
      if (remaining - headerSize < dataLength) {
        break;  // cut data: the record is dropped
      }
      if (ide) {
        // For example bytes 0x01 0x23 0x45 0x67 after the flag byte give 0x01234567.
        unpacked.id = (std::uint32_t{p[1] & 0x1Fu} << 24) | (std::uint32_t{p[2]} << 16) |
                      (std::uint32_t{p[3]} << 8) | p[4];
      } else {
        // For example p[1] = 0x05 and p[2] = 0x7F give 0x57F.
        unpacked.id = (std::uint32_t{p[1] & 0x07u} << 8) | p[2];
      }
      unpacked.kind = remote ? FrameKind::CanRemoteFrame : FrameKind::CanDataFrame;
      unpacked.can.ide = ide;
      unpacked.can.edl = edl;
      unpacked.can.dir = (p[1] & 0x40) != 0;
      unpacked.can.dlc = dlc;
      unpacked.can.brs = edl && bit5;
      unpacked.can.remote = remote;
      unpacked.data.assign(reinterpret_cast<const char*>(p + headerSize), dataLength);
      recordSize = headerSize + dataLength;
    }

    // Indexes 4 to 7 and records mapped onto the carrier's own channel are skipped.
    if (index < 4 && map.channelMap[index] != frame->busChannel && stage->tpLayer != nullptr) {
      unpacked.time = frame->time;
      unpacked.busChannel = map.channelMap[index];
      result = stage->tpLayer->onFrame(&unpacked);
    }
    // The unpacked frame is released after each record whether or not it was handed on, so the
    // layer cannot keep it past its call.
    busFrameDestroy(&unpacked);
    // The checks above keep recordSize at 1 or more and never above remaining, so the loop always
    // ends without underflow.
    p += recordSize;
    remaining -= recordSize;
  }
  return result;
}

// A null info is refused here, while muxStageOnEndFile forwards a null info.
bool muxStageOnNewFile(MuxStage* stage, FileInfo* info, bool continues) {
  if (stage == nullptr || info == nullptr) {
    return false;
  }
  return stage->next->onNewFile(info, continues);
}

bool muxStageOnEndFile(MuxStage* stage, FileInfo* info) {
  if (stage == nullptr) {
    return false;
  }
  return stage->next->onEndFile(info);
}

void muxStageDestroy(MuxStage* stage) {
  delete stage;
}
