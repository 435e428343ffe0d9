#pragma once
// MUX stage: unpacks the CAN frames packed into the payload of a complete carrier frame and hands
// each, on its mapped bus channel, back to the transport-protocol layer, so that they pass
// reassembly, further unpacking and decoding like frames read from the file. Every other frame
// goes to the next stage unchanged.
//
// Carrier payload: records back to back. Byte 0 of a record: bits 7-5 channel index (0 to 3 are
// mapped); low five bits 00111: an error record of 2 bytes (byte 1: CAN error type 0 to 5, else 0).
// Otherwise a frame record: bit 4 IDE, bit 3 EDL, bits 2-0 DLC bits 3-1; byte 1: bit 7 DLC bit 0,
// bit 6 direction, bit 5 BRS (EDL 1) or RTR (EDL 0), bits 4-0 identifier bits 28-24 (IDE 1) or
// bits 2-0 = identifier bits 10-8 (IDE 0); then the rest of the identifier, most significant
// byte first (1 byte for IDE 0, 3 bytes for IDE 1), then the data bytes of the DLC (none for a
// remote frame).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "decoding/message_db.h"
#include "decoding/pipeline_stage.h"

struct MuxConfig {
  std::array<std::uint8_t, 4> channelMap{};  // bus channel of record channel indexes 0 to 3
};

class MuxStage : public ForwardingStage {
 public:
  MuxStage(PipelineStage* next, PipelineStage* tpLayer) : ForwardingStage(next), tpLayer(tpLayer) {}

  bool onFrame(BusFrame* frame) override;
  bool onNewFile(FileInfo* info, bool continues) override;
  bool onEndFile(FileInfo* info) override;

  PipelineStage* tpLayer;  // receives the unpacked frames; null: nothing is handed on
  std::map<std::pair<std::uint8_t, MessageKey>, MuxConfig> configs;  // (channel, CAN message key)
};

// Null on allocation failure. tpLayer may be null.
MuxStage* muxStageCreate(PipelineStage* next, PipelineStage* tpLayer);
// Stores tpLayer (even null); answers whether it is set.
bool muxStageSetTpLayer(MuxStage* stage, PipelineStage* tpLayer);
// Carriers are CAN data frames: any other kind is refused. The first registration wins.
bool muxStageAddConfig(MuxStage* stage, FrameKind kind, std::uint8_t channel, std::uint32_t key,
                       const std::uint8_t channelMap[4]);
bool muxStageOnFrame(MuxStage* stage, BusFrame* frame);
bool muxStageOnNewFile(MuxStage* stage, FileInfo* info, bool continues);
bool muxStageOnEndFile(MuxStage* stage, FileInfo* info);
// Accepts null. Destroys neither the next stage nor the layer.
void muxStageDestroy(MuxStage* stage);

struct MuxStageDeleter {
  void operator()(MuxStage* stage) const { muxStageDestroy(stage); }
};
using MuxStagePtr = std::unique_ptr<MuxStage, MuxStageDeleter>;
