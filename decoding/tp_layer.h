#pragma once
// Transport-protocol layer: the pipeline stage right after the input reader. For every CAN data
// frame and LIN frame whose message key is registered with a transport protocol it gathers the
// frames of one message in a session and hands on only the frame that completes it, carrying the
// whole payload. Frames of other keys and kinds pass to the next stage unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "decoding/message_db.h"
#include "decoding/pipeline_stage.h"
#include "decoding/tp_session.h"

// Key of the registration and session maps: frame kind served (1 CAN data, 4 LIN), bus channel,
// message key or session key. Ordered by bus, then channel, then key.
struct TpKey {
  std::uint32_t bus = 0;
  std::uint8_t channel = 0;
  std::uint32_t key = 0;

  friend bool operator<(const TpKey& a, const TpKey& b) {
    return std::tie(a.bus, a.channel, a.key) < std::tie(b.bus, b.channel, b.key);
  }
  friend bool operator==(const TpKey& a, const TpKey& b) = default;
};

struct TpStats {
  std::uint64_t successful = 0;  // messages completed and handed on
  std::uint64_t failed = 0;      // sessions ended by an error
  std::uint64_t unfinished = 0;  // open sessions, refreshed by tpLayerStats
};

class TpLayer : public ForwardingStage {
 public:
  explicit TpLayer(PipelineStage* next) : ForwardingStage(next) {}

  bool onFrame(BusFrame* frame) override;
  bool onNewFile(FileInfo* info, bool continues) override;
  bool onEndFile(FileInfo* info) override;

  std::vector<std::uint8_t> j1939Channels;  // bus channels that carry a J1939 database
  std::map<TpKey, TpProtocol> configs;
  std::map<TpKey, TpSessionPtr> sessions;
  TpStats stats;
};

// Null on allocation failure. next must not be null once frames flow.
TpLayer* tpLayerCreate(PipelineStage* next);
// Registers one message. A J1939 database (DbBusType::CanPgn) also lists the channel as a J1939
// channel; a LIN database serves LIN frames, any other CAN data frames. The first registration
// of a key wins.
bool tpLayerAddConfig(TpLayer* layer, DbBusType dbBusType, std::uint8_t channel, std::uint32_t key,
                      TpProtocol protocol);
bool tpLayerOnFrame(TpLayer* layer, BusFrame* frame);
// Drops every open session unless the file continues the previous one, then forwards.
bool tpLayerOnNewFile(TpLayer* layer, FileInfo* info, bool continues);
bool tpLayerOnEndFile(TpLayer* layer, FileInfo* info);
// Null for a null layer. Refreshes unfinished; the record lives until tpLayerDestroy.
TpStats* tpLayerStats(TpLayer* layer);
// Accepts null. Open sessions are dropped without being counted.
void tpLayerDestroy(TpLayer* layer);

struct TpLayerDeleter {
  void operator()(TpLayer* layer) const { tpLayerDestroy(layer); }
};
using TpLayerPtr = std::unique_ptr<TpLayer, TpLayerDeleter>;
