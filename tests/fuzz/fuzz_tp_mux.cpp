// Fuzz target: the transport-protocol layer and the MUX stage, set up as the converter does from a
// small set of CAN databases, in front of a stage that records what reaches it.
//
// Databases: channel 1: ISO-TP 0x7E8, NMEA 2000 fast packet 0x0DF80503 (extended), MUX carrier
// 0x600 mapping record channels 0..3 to bus channels 1, 2, 3, 4 (so unpacked frames can re-enter
// the carrier's own session); channel 2: a J1939 database (RTS/CTS and BAM); channel 3: MUX
// carrier 0x601 mapping to channels 3, 1, 2, 5 and ISO-TP 0x7E9.
//
// Input: records back to back, each
//   byte 0: bits 1-0 event (0 CAN data frame, 1 LIN frame, 2 CAN remote frame, 3 file event),
//           bit 2 extended identifier (file event: 1 end of file, 0 new file),
//           bit 3 (file event, new file) the file continues the previous one,
//           bits 6-4 bus channel 0..7
//   bytes 1-4: identifier, most significant byte first
//   byte 5: payload length n, then n payload bytes (cut short by the end of the input)

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "app/converter_config.h"
#include "app/transport_stages.h"
#include "decoding/dbc_loader.h"
#include "decoding/message_db.h"
#include "decoding/pipeline_stage.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char kChannel1Dbc[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BO_ 2024 Diag: 64 X\n"
    " SG_ Head : 0|16@1+ (1,0) [0|0] \"\" X\n"
    "BO_ 2381841667 Fast: 223 X\n"
    " SG_ Word : 0|32@1+ (1,0) [0|0] \"\" X\n"
    "BO_ 1536 Carrier: 64 X\n"
    "BO_ 291 Plain: 8 X\n"
    " SG_ Value : 0|8@1+ (1,0) [0|0] \"\" X\n"
    "BA_ \"TransportProtocolType\" BO_ 2024 \"ISOTP\";\n"
    "BA_ \"TransportProtocolType\" BO_ 2381841667 \"NMEATP\";\n"
    "BA_ \"TransportProtocolType\" BO_ 1536 \"MUXTP#1:2:3:4\";\n";

const char kChannel2Dbc[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_  \"ProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BA_ \"ProtocolType\" \"J1939\";\n"
    "BO_ 2566852608 Bulk: 21 X\n"
    " SG_ Head : 0|16@1+ (1,0) [0|0] \"\" X\n"
    "BO_ 2565799936 Proprietary: 40 X\n"
    " SG_ First : 0|8@1+ (1,0) [0|0] \"\" X\n";

const char kChannel3Dbc[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BO_ 1537 Carrier: 64 X\n"
    "BO_ 2025 Diag: 64 X\n"
    "BA_ \"TransportProtocolType\" BO_ 1537 \"MUXTP#3:1:2:5\";\n"
    "BA_ \"TransportProtocolType\" BO_ 2025 \"ISOTP\";\n";

// Counts what reaches the end of the pipeline and reads every payload byte.
class RecordingStage : public PipelineStage {
 public:
  bool onFrame(BusFrame* frame) override {
    ++frames;
    for (char c : frame->data) checksum = checksum * 31 + static_cast<unsigned char>(c);
    return true;
  }
  bool onNewFile(FileInfo*, bool) override { return true; }
  bool onEndFile(FileInfo*) override { return true; }

  std::size_t frames = 0;
  std::uint64_t checksum = 0;
};

// The databases of the set-up, loaded once per process; the table owns them.
ChannelDbTable& databases() {
  static ChannelDbTable table;
  return table;
}

void addDatabase(std::uint8_t channel, std::string_view text) {
  StreamPtr stream =
      fuzz::streamOf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  MessageDbPtr db(dbcLoad(stream.get()));
  if (db == nullptr) __builtin_trap();
  databases()[channel].channel = channel;
  databases()[channel].databases.push_back(std::move(db));
}

// Payload length of a data length code's frame that holds n bytes.
std::uint8_t dlcFor(std::size_t n) {
  static const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  std::uint8_t dlc = 0;
  while (dlc < 15 && kLengths[dlc] < n) ++dlc;
  return dlc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  addDatabase(1, kChannel1Dbc);
  addDatabase(2, kChannel2Dbc);
  addDatabase(3, kChannel3Dbc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RecordingStage recorder;
  TransportStages setup;
  if (!transportStagesCreate(&recorder, &databases(), &setup)) __builtin_trap();
  PipelineStage* first = transportStagesFirstStage(&setup, &recorder);

  FileInfo info;
  double time = 1.7e9;
  std::size_t pos = 0;
  while (pos + 6 <= size) {
    const std::uint8_t control = data[pos];
    const std::uint32_t id = (std::uint32_t{data[pos + 1]} << 24) |
                             (std::uint32_t{data[pos + 2]} << 16) |
                             (std::uint32_t{data[pos + 3]} << 8) | data[pos + 4];
    std::size_t length = data[pos + 5];
    pos += 6;
    if (length > size - pos) length = size - pos;

    const unsigned event = control & 3u;
    if (event == 3) {
      if (control & 4u) {
        first->onEndFile(&info);
      } else {
        first->onNewFile(&info, (control & 8u) != 0 ? 1 : 0);
      }
      continue;
    }
    BusFrame frame;
    frame.time = time;
    time += 0.001;
    frame.busChannel = static_cast<std::uint8_t>((control >> 4) & 7u);
    frame.id = id;
    frame.data.assign(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
    if (event == 1) {
      frame.kind = FrameKind::LinFrame;
      frame.lin = LinFrameFields{};
      frame.lin.receivedDataByteCount = static_cast<std::uint8_t>(length);
    } else {
      frame.kind = event == 0 ? FrameKind::CanDataFrame : FrameKind::CanRemoteFrame;
      frame.can = CanFrameFields{};
      frame.can.ide = (control & 4u) != 0;
      frame.can.remote = event == 2;
      frame.can.dlc = dlcFor(length);
      frame.can.edl = length > 8;
    }
    first->onFrame(&frame);
  }
  tpLayerStats(setup.layer.get());
  transportStagesDestroy(&setup);
  return 0;
}
