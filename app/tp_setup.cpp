/*
 * Builds the two stages that sit in front of the output writer and registers with them every CAN
 * database message that names a transport protocol. tpSetupCreate resets the TpSetup, creates the
 * MUX stage with the writer, creates the layer with the MUX stage and tells the MUX stage of the
 * layer, and only then configures. tpSetupFirstStage makes the layer the pipeline's entry only
 * when configuration attempted some registration. tpSetupPrintSummary reads the layer's counters,
 * and tpSetupDestroy releases the layer before the MUX stage and nulls both pointers, so it also
 * accepts a partial set-up.
 */
#include "app/tp_setup.h"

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

// Reads the four decimal groups of a parameter such as "MUXTP#1:2:3:4" into channels {1, 2, 3, 4}.
// The pattern is anchored by ^ and $, so PartialMatch only succeeds on the whole text; on false,
// channels is left untouched.
bool parseMuxChannels(const RE2& pattern, const std::string& param, std::uint8_t channels[4]) {
  std::string groups[4];
  if (!RE2::PartialMatch(param, pattern, &groups[0], &groups[1], &groups[2], &groups[3])) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    // The groups hold only digits, so strtoul parses each one completely; the result is stored in
    // 8 bits.
    channels[i] = static_cast<std::uint8_t>(std::strtoul(groups[i].c_str(), nullptr, 10));
  }
  return true;
}

// Answers whether any registration was attempted.
bool configureDatabase(TpLayer* layer, MuxStage* mux, const RE2& pattern, std::uint8_t channel,
                       MessageDb* db) {
  // Becomes true as soon as a registration is attempted, whether or not it succeeds, so a database
  // whose registrations all fail still makes the layer the first stage.
  bool used = false;
  const int busType = static_cast<int>(db->busType);
  // A CanPgn database registers connection management for its channel even when none of its
  // messages names a transport protocol.
  if (db->busType == DbBusType::CanPgn) {
    used = true;
    // J1939 connection management of this channel.
    if (!tpLayerAddConfig(layer, busType, channel, pgnMessageKey(0xEC0000, true),
                          static_cast<int>(TpProtocol::J1939Tp))) {
      BC_LOG(5, "Failed to add TP config");
    }
  }
  // Every message is visited; only those whose tpProtocol is not None are registered with the
  // layer, and of those only MuxTp ones also get a MUX carrier configuration.
  for (MessageIterator it = dbMessagesBegin(db->messages.get()); it.ref != nullptr;
       it = dbMessagesNext(it)) {
    const MessageKey* key = nullptr;
    DbMessage* message = nullptr;
    dbMessagesCurrent(it, &key, &message);
    if (message->tpProtocol == TpProtocol::None) {
      continue;
    }
    used = true;
    if (!tpLayerAddConfig(layer, busType, channel, *key,
                          static_cast<int>(message->tpProtocol))) {
      BC_LOG(5, "Failed to add TP config");
    }
    if (message->tpProtocol != TpProtocol::MuxTp) {
      continue;
    }
    std::uint8_t channels[4];
    // A MuxTp message whose parameter does not parse stays registered with the layer but gets no
    // MUX configuration; the failure is only logged.
    if (!parseMuxChannels(pattern, message->tpParam, channels)) {
      BC_LOG(5, "Failed to add MUX config");
    } else if (!muxStageAddConfig(mux, static_cast<int>(FrameKind::CanDataFrame), channel, *key,
                                  channels)) {
      BC_LOG(5, "Failed to add TP config");
    }
  }
  return used;
}

}  // namespace

bool tpSetupConfigure(TpLayer* layer, MuxStage* mux, const ChannelDbTable* canTable) {
  // Without a table nothing is registered and the layer is not used.
  if (canTable == nullptr) {
    return false;
  }
  // Compiled once and shared by every database of every channel; Quiet keeps RE2 from logging a
  // compile error on its own.
  const RE2 pattern(kMuxPattern, RE2::Quiet);
  // Channels in ascending order, so that the log lines come in a stable order.
  std::vector<const ChannelDbEntry*> entries;
  for (const auto& [channel, entry] : *canTable) {
    entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const ChannelDbEntry* a, const ChannelDbEntry* b) { return a->channel < b->channel; });

  bool used = false;
  for (const ChannelDbEntry* entry : entries) {
    for (MessageDb* db : entry->databases) {
      // A channel may carry several databases, all registered under the same channel; null
      // databases and databases without a message table are skipped.
      if (db == nullptr || db->messages == nullptr) {
        continue;
      }
      // Any database with an attempted registration makes the whole answer true.
      if (configureDatabase(layer, mux, pattern, entry->channel, db)) {
        used = true;
      }
    }
  }
  return used;
}

bool tpSetupCreate(PipelineStage* writer, const ChannelDbTable* canTable, TpSetup* setup) {
  // Without a setup nothing is created.
  if (setup == nullptr) {
    return false;
  }
  *setup = TpSetup{};
  // The MUX stage comes first because the layer is created with it.
  setup->mux = muxStageCreate(writer, nullptr);
  if (setup->mux == nullptr) {
    return false;
  }
  setup->layer = tpLayerCreate(setup->mux);
  // If the layer cannot be made or linked, whatever exists is torn down so both pointers end up
  // null.
  if (setup->layer == nullptr || !muxStageSetTpLayer(setup->mux, setup->layer)) {
    tpSetupDestroy(setup);
    return false;
  }
  // A failed registration never fails the set-up: tpUsed only records whether anything was
  // registered.
  setup->tpUsed = tpSetupConfigure(setup->layer, setup->mux, canTable);
  return true;
}

PipelineStage* tpSetupFirstStage(const TpSetup* setup, PipelineStage* writer) {
  // Frames go to the layer only when it exists and something was registered; otherwise the reader
  // feeds the writer directly and both stages are bypassed.
  if (setup != nullptr && setup->tpUsed && setup->layer != nullptr) {
    return setup->layer;
  }
  return writer;
}

void tpSetupPrintSummary(const TpSetup* setup, std::FILE* out) {
  // A null setup passes a null layer; when the layer gives no counters, nothing is printed.
  const TpStats* stats = tpLayerStats(setup != nullptr ? setup->layer : nullptr);
  if (stats == nullptr) {
    return;
  }
  // A line of 79 dashes separates the block from the output printed before it.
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

void tpSetupDestroy(TpSetup* setup) {
  if (setup == nullptr) {
    return;
  }
  // The layer goes first because it was created with the MUX stage, and each pointer is set to
  // null right after its release.
  tpLayerDestroy(setup->layer);
  setup->layer = nullptr;
  muxStageDestroy(setup->mux);
  setup->mux = nullptr;
}
