#pragma once
// The two stages between the input reader and the output writer: the MUX stage (next
// stage: the writer) and the transport-protocol layer (next stage: the MUX stage, which hands the
// frames it unpacks back to the layer), configured from the CAN databases; the transport-protocol
// summary; and their teardown.

#include <cstdio>

#include "app/converter_config.h"
#include "decoding/mux_stage.h"
#include "decoding/pipeline_stage.h"
#include "decoding/tp_layer.h"

// Owns both stages; the layer is destroyed before the MUX stage.
struct TransportStages {
  MuxStagePtr mux;
  TpLayerPtr layer;
  // True when some CAN channel has a J1939 database or a message with a transport protocol:
  // the layer is then the first stage of the pipeline.
  bool tpUsed = false;
};

// Creates and links both stages in front of writer and registers every transport-protocol
// message of canTable (null: none). False when a stage cannot be made or linked; then nothing is
// left behind. Failed registrations are logged and the set-up goes on without them.
bool transportStagesCreate(PipelineStage* writer, const ChannelDbTable* canTable,
                           TransportStages* stages);

// Registers the CAN databases' transport-protocol messages with the layer and the MUX carriers
// with the MUX stage. Answers whether any registration was attempted.
bool transportStagesConfigure(TpLayer* layer, MuxStage* mux, const ChannelDbTable* canTable);

// The stage the input reader feeds: the layer when transport protocols are used, else writer.
PipelineStage* transportStagesFirstStage(const TransportStages* stages, PipelineStage* writer);

// A separator line of 79 '-' and the "Transport protocol summary" block with the layer's
// counters; nothing without a layer.
void transportStagesPrintSummary(const TransportStages* stages, std::FILE* out = stdout);

// Destroys the layer, then the MUX stage (neither the writer). Accepts null and a partial set-up.
void transportStagesDestroy(TransportStages* stages);
