/*
 * Creates, configures, reports on and tears down the MUX stage and transport-protocol layer in
 * front of the output writer, keeping both in owning pointers inside TransportStages.
 * transportStagesCreate first releases whatever the struct held, makes the MUX stage with the
 * writer, makes the layer with the MUX stage and links the two, then lets transportStagesConfigure
 * register every transport-protocol message of the CAN databases. The tpUsed flag left by that
 * step decides in transportStagesFirstStage whether the reader feeds the layer or the writer
 * directly.
 */
#include "app/transport_stages.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoding/message_db.h"
#include "platform/log.h"

namespace {

// Four bus channels for the record channel indexes 0 to 3 of a MUX carrier.
const char kMuxPattern[] = R"(^MUXTP#(\d+)\:(\d+)\:(\d+)\:(\d+)$)";

// Fills channels from the four digit groups of a parameter such as "MUXTP#4:5:6:7", giving {4, 5,
// 6, 7}. Because the pattern is anchored at both ends, PartialMatch has to cover the whole text;
// when it does not, the answer is false and channels stays untouched.
bool parseMuxChannels(const RE2& pattern, const std::string& param, std::uint8_t channels[4]) {
  std::string groups[4];
  if (!RE2::PartialMatch(param, pattern, &groups[0], &groups[1], &groups[2], &groups[3])) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    // Each group is made of digits only, so strtoul reads it whole; the value is then kept in 8
    // bits.
    channels[i] = static_cast<std::uint8_t>(std::strtoul(groups[i].c_str(), nullptr, 10));
  }
  return true;
}

// Answers whether any registration was attempted.
bool configureDatabase(TpLayer* layer, MuxStage* mux, const RE2& pattern, std::uint8_t channel,
                       MessageDb* db) {
  // Counts attempts, not successes: a database whose registrations all fail still makes tpUsed
  // true.
  bool used = false;
  // The same bus type goes to the layer with each registration and also shapes the
  // connection-management key through messageKeyOf.
  const DbBusType busType = db->busType;
  // Only CanPgn databases get the connection-management registration, and they count as used even
  // when none of their messages names a transport protocol.
  if (db->busType == DbBusType::CanPgn) {
    used = true;
    // J1939 connection management (TP.CM, PGN 0xEC00) of this channel, under the key the layer
    // looks the frames up by.
    if (!tpLayerAddConfig(layer, busType, channel, messageKeyOf(busType, 0xEC0000, true).key,
                          TpProtocol::J1939Tp)) {
      BC_LOG(kLogError, "Failed to add TP config");
    }
  }
  // The walk ends when the iterator's ref becomes null; each step reads the key and the message
  // through dbMessagesCurrent.
  for (MessageIterator it = dbMessagesBegin(&db->messages); it.ref != nullptr;
       it = dbMessagesNext(it)) {
    const MessageKey* key = nullptr;
    DbMessage* message = nullptr;
    dbMessagesCurrent(it, &key, &message);
    // Messages without a transport protocol are neither registered nor counted.
    if (message->tpProtocol == TpProtocol::None) {
      continue;
    }
    used = true;
    if (!tpLayerAddConfig(layer, busType, channel, *key, message->tpProtocol)) {
      BC_LOG(kLogError, "Failed to add TP config");
    }
    // Only MuxTp messages also need a carrier entry in the MUX stage.
    if (message->tpProtocol != TpProtocol::MuxTp) {
      continue;
    }
    std::uint8_t channels[4];
    // An unparsable MuxTp parameter leaves the message registered with the layer but without a MUX
    // carrier; this is only logged.
    if (!parseMuxChannels(pattern, message->tpParam, channels)) {
      BC_LOG(kLogError, "Failed to add MUX config");
    } else if (!muxStageAddConfig(mux, FrameKind::CanDataFrame, channel, *key, channels)) {
      BC_LOG(kLogError, "Failed to add TP config");
    }
  }
  return used;
}

}  // namespace

bool transportStagesConfigure(TpLayer* layer, MuxStage* mux, const ChannelDbTable* canTable) {
  // A null table registers nothing, so the layer is not used.
  if (canTable == nullptr) {
    return false;
  }
  // One compiled pattern serves every database; Quiet stops RE2 from logging a compile error
  // itself.
  const RE2 pattern(kMuxPattern, RE2::Quiet);
  // Channels in ascending order, so that the log lines come in a stable order.
  std::vector<const ChannelDbEntry*> entries;
  for (const auto& [channel, entry] : *canTable) {
    entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](const ChannelDbEntry* a, const ChannelDbEntry* b) {
    return a->channel < b->channel;
  });

  bool used = false;
  for (const ChannelDbEntry* entry : entries) {
    // Each entry owns its databases; a null one is skipped, and every database of an entry is
    // registered under the same channel.
    for (const MessageDbPtr& owned : entry->databases) {
      MessageDb* db = owned.get();
      if (db == nullptr) {
        continue;
      }
      // One database with an attempted registration is enough to make the answer true.
      if (configureDatabase(layer, mux, pattern, entry->channel, db)) {
        used = true;
      }
    }
  }
  return used;
}

bool transportStagesCreate(PipelineStage* writer, const ChannelDbTable* canTable,
                           TransportStages* stages) {
  if (stages == nullptr) {
    return false;
  }
  // A struct that already holds stages has them released first, so Create can be called again on
  // the same struct.
  transportStagesDestroy(stages);
  stages->tpUsed = false;
  // The MUX stage is made first since the layer is created with it.
  stages->mux.reset(muxStageCreate(writer, nullptr));
  if (stages->mux == nullptr) {
    return false;
  }
  stages->layer.reset(tpLayerCreate(stages->mux.get()));
  // If the layer cannot be made or linked, both pointers are reset before returning false.
  if (stages->layer == nullptr || !muxStageSetTpLayer(stages->mux.get(), stages->layer.get())) {
    transportStagesDestroy(stages);
    return false;
  }
  // Registration failures never fail the set-up; only whether something was attempted is kept.
  stages->tpUsed = transportStagesConfigure(stages->layer.get(), stages->mux.get(), canTable);
  return true;
}

PipelineStage* transportStagesFirstStage(const TransportStages* stages, PipelineStage* writer) {
  // Without the layer or without any registration, frames skip both stages and go straight to
  // writer.
  if (stages != nullptr && stages->tpUsed && stages->layer != nullptr) {
    return stages->layer.get();
  }
  return writer;
}

void transportStagesPrintSummary(const TransportStages* stages, std::FILE* out) {
  // A null struct passes a null layer; when the layer gives no counters, nothing is printed.
  const TpStats* stats = tpLayerStats(stages != nullptr ? stages->layer.get() : nullptr);
  if (stats == nullptr) {
    return;
  }
  for (int i = 0; i < 79; ++i) {
    std::putc('-', out);
  }
  std::putc('\n', out);
  std::fprintf(out,
               "Transport protocol summary\n- Successful sessions: %lu\n- Failed sessions: %lu\n"
               "- Unfinished sessions: %lu\n",
               static_cast<unsigned long>(stats->successful),
               static_cast<unsigned long>(stats->failed),
               static_cast<unsigned long>(stats->unfinished));
}

void transportStagesDestroy(TransportStages* stages) {
  if (stages == nullptr) {
    return;
  }
  // The explicit order matches the members' declaration order: mux is declared before layer, so
  // destroying the struct would also release layer first.
  stages->layer.reset();
  stages->mux.reset();
}
