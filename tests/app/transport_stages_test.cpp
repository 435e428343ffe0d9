/*
 * Tests how transportStagesCreate turns a per-channel table of message databases into a
 * transport-protocol layer and a mux stage in front of a writer stage. Each fixture test fills a
 * ChannelDbTable through Databases::add and calls create(). It then inspects setup.layer->configs
 * and setup.mux->configs through protocolOf and muxOf. transportStagesFirstStage hands back the
 * writer itself when no transport protocol is needed and the layer otherwise; frames fed to that
 * stage reach the RecordingStage reassembled and unpacked. The summary tests write
 * transportStagesPrintSummary output to a temporary file and read it back.
 */
#include "app/transport_stages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoding/message_db.h"
#include "tests/decoding/tp_frames.h"
#include "tests/support/recording_stage.h"

namespace {

using testsupport::RecordingStage;
using tptest::canFrame;
using tptest::hex;
using tptest::ramp;

// One message line for Databases::add: its key, its transport protocol and the protocol's
// parameter text, which for MuxTp carries the channel map.
struct Message {
  MessageKey key;
  TpProtocol protocol;
  std::string param;
};

// A CAN table built in the test (it owns its databases).
class Databases {
 public:
  // Creates a database of the given bus type and adds each message, named "M" plus its decimal
  // key, with length 8 and the given protocol. It then appends the database to the channel's
  // entry, so a second call for the same channel adds a further database after the first.
  void add(std::uint8_t channel, DbBusType busType, const std::vector<Message>& messages) {
    MessageDbPtr db(dbCreate(busType));
    ASSERT_NE(db, nullptr);
    for (const Message& m : messages) {
      const std::string name = "M" + std::to_string(m.key);
      DbTpSpec tp{m.protocol, m.param};
      ASSERT_NE(dbAddMessage(db.get(), name, m.key, 8, &tp, 0), nullptr);
    }
    table[channel].channel = channel;
    table[channel].databases.push_back(std::move(db));
  }
  ChannelDbTable table;
};

class TransportStagesTest : public testing::Test {
 protected:
  // Runs after every test, including those that never call create(), so transportStagesDestroy is
  // given default-constructed set-ups as well as built ones.
  ~TransportStagesTest() override { transportStagesDestroy(&setup); }
  void create() { ASSERT_TRUE(transportStagesCreate(&writer, &dbs.table, &setup)); }
  // Returns null when no config was registered for this bus, channel and key, so tests can assert
  // presence before dereferencing; every call here passes bus 1.
  const TpProtocol* protocolOf(std::uint32_t bus, std::uint8_t channel, std::uint32_t key) {
    auto it = setup.layer->configs.find(TpKey{bus, channel, key});
    return it == setup.layer->configs.end() ? nullptr : &it->second;
  }
  // Mux configs are keyed by channel and carrier key only, with no bus number.
  const MuxConfig* muxOf(std::uint8_t channel, std::uint32_t key) {
    auto it = setup.mux->configs.find({channel, key});
    return it == setup.mux->configs.end() ? nullptr : &it->second;
  }

  RecordingStage writer;
  Databases dbs;
  TransportStages setup;
};

TEST_F(TransportStagesTest, PlainCanDatabasesFeedTheWriterDirectly) {
  // Two plain CAN messages, one with bit 31 set, and neither with a transport protocol, so nothing
  // is needed in front of the writer.
  dbs.add(1, DbBusType::Can, {{0x100, TpProtocol::None, ""}, {0x80000200, TpProtocol::None, ""}});
  create();
  EXPECT_FALSE(setup.tpUsed);
  EXPECT_EQ(transportStagesFirstStage(&setup, &writer), &writer);
  EXPECT_TRUE(setup.layer->configs.empty());
  // The mux stage is created even when no message uses it.
  ASSERT_NE(setup.mux, nullptr);
}

TEST_F(TransportStagesTest, J1939DatabaseRegistersConnectionManagementOnItsChannel) {
  // A CanPgn database without any transport-protocol message still gives the layer exactly one
  // J1939Tp config on its channel, and that channel is listed in j1939Channels.
  dbs.add(2, DbBusType::CanPgn, {{pgnMessageKey(0x18FEF100, true), TpProtocol::None, ""}});
  create();
  EXPECT_TRUE(setup.tpUsed);
  EXPECT_EQ(transportStagesFirstStage(&setup, &writer), setup.layer.get());
  ASSERT_NE(protocolOf(1, 2, 0x80EC0000), nullptr);
  EXPECT_EQ(*protocolOf(1, 2, 0x80EC0000), TpProtocol::J1939Tp);
  EXPECT_EQ(setup.layer->j1939Channels, std::vector<std::uint8_t>{2});
  EXPECT_EQ(setup.layer->configs.size(), 1u);
}

TEST_F(TransportStagesTest, MuxCarrierRegistersWithBothStages) {
  tptest::LogCatcher log(5);
  // Of the five carriers, only 0x300 and 0x303 have four numbers; the others have three fields, a
  // non-number or a leading space, and each of those logs one failure.
  dbs.add(5, DbBusType::Can,
          {{0x300, TpProtocol::MuxTp, "MUXTP#1:2:3:4"},
           {0x301, TpProtocol::MuxTp, "MUXTP#1:2:3"},
           {0x302, TpProtocol::MuxTp, "MUXTP#1:2:3:x"},
           {0x303, TpProtocol::MuxTp, "MUXTP#1:2:3:300"},
           {0x304, TpProtocol::MuxTp, " MUXTP#1:2:3:4"},
           {0x7E8, TpProtocol::IsoTp, ""},
           {0x80000400, TpProtocol::NmeaTp, ""}});
  create();
  EXPECT_TRUE(setup.tpUsed);
  // The layer registers every MuxTp message, including the three whose parameter the mux stage
  // rejects.
  for (std::uint32_t key : {0x300u, 0x301u, 0x302u, 0x303u, 0x304u}) {
    ASSERT_NE(protocolOf(1, 5, key), nullptr) << key;
    EXPECT_EQ(*protocolOf(1, 5, key), TpProtocol::MuxTp);
  }
  EXPECT_EQ(*protocolOf(1, 5, 0x7E8), TpProtocol::IsoTp);
  EXPECT_EQ(*protocolOf(1, 5, 0x80000400), TpProtocol::NmeaTp);
  ASSERT_NE(muxOf(5, 0x300), nullptr);
  EXPECT_EQ(muxOf(5, 0x300)->channelMap, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  ASSERT_NE(muxOf(5, 0x303), nullptr);
  EXPECT_EQ(muxOf(5, 0x303)->channelMap[3], 44);  // 300 modulo 256
  EXPECT_EQ(setup.mux->configs.size(), 2u);
  EXPECT_EQ(log.lines, std::vector<std::string>(3, "Failed to add MUX config"));
  // None of these databases is CanPgn, so no channel is registered for J1939.
  EXPECT_TRUE(setup.layer->j1939Channels.empty());
}

TEST_F(TransportStagesTest, SecondDatabaseOfAChannelDoesNotOverrideTheFirst) {
  tptest::LogCatcher log(5);
  // Later databases on the same channel reuse key 0x300 with another protocol or channel map; the
  // first database's protocol and map stay, and the empty log shows the later ones are skipped
  // without a message.
  dbs.add(3, DbBusType::Can, {{0x300, TpProtocol::MuxTp, "MUXTP#1:2:3:4"}});
  dbs.add(3, DbBusType::Can, {{0x300, TpProtocol::IsoTp, "MUXTP#9:9:9:9"}});
  dbs.add(3, DbBusType::Can, {{0x300, TpProtocol::MuxTp, "MUXTP#7:7:7:7"}});
  create();
  EXPECT_EQ(*protocolOf(1, 3, 0x300), TpProtocol::MuxTp);
  EXPECT_EQ(muxOf(3, 0x300)->channelMap, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(TransportStagesTest, SummaryBlock) {
  dbs.add(1, DbBusType::Can, {{0x7E8, TpProtocol::IsoTp, ""}});
  create();
  BusFrame frames[] = {
      canFrame(1, 0x7E8, false, hex("02 11 22")),         // complete
      canFrame(1, 0x7E8, false, hex("21 11 22")),         // stray continuation: failed
      canFrame(1, 0x7E8, false, hex("10 20") + ramp(6)),  // left open
  };
  {
    tptest::LogCatcher quiet(255);
    for (BusFrame& frame : frames) {
      // The first stage here is the layer, because the database has an IsoTp message; onFrame
      // returns true even for the stray continuation.
      EXPECT_TRUE(transportStagesFirstStage(&setup, &writer)->onFrame(&frame));
    }
  }
  // Reads back at most 4096 bytes to compare the exact text: 79 dashes, a title and one line per
  // outcome counter.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  transportStagesPrintSummary(&setup, out);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_EQ(text, std::string(79, '-') +
                      "\nTransport protocol summary\n- Successful sessions: 1\n"
                      "- Failed sessions: 1\n- Unfinished sessions: 1\n");
}

TEST_F(TransportStagesTest, SummaryWithoutLayerPrintsNothing) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // A set-up that was never created and a null set-up both write nothing, so the file position
  // stays 0.
  transportStagesPrintSummary(&setup, out);
  transportStagesPrintSummary(nullptr, out);
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

// The linked chain: J1939 BAM on channel 1, and a carrier on channel 5 holding an ISO-TP message
// for channel 2, both reach the writer reassembled; open sessions die with the set-up.
TEST_F(TransportStagesTest, LinkedStagesReassembleAndUnpack) {
  dbs.add(1, DbBusType::CanPgn, {{pgnMessageKey(0x18FEF100, true), TpProtocol::None, ""}});
  dbs.add(5, DbBusType::Can, {{0x300, TpProtocol::MuxTp, "MUXTP#1:2:3:4"}});
  dbs.add(2, DbBusType::Can, {{0x7E8, TpProtocol::IsoTp, ""}});
  create();
  PipelineStage* first = transportStagesFirstStage(&setup, &writer);
  ASSERT_EQ(first, setup.layer.get());

  const std::string bam = ramp(100);
  // The 100-byte payload is split into the frames of one transfer; the first frame goes out with
  // one identifier and the rest with another.
  const std::vector<std::string> j = tptest::j1939Frames(bam, 0xFEF1);
  for (std::size_t i = 0; i < j.size(); ++i) {
    BusFrame frame = canFrame(1, i == 0 ? 0x18ECFF25 : 0x18EBFF25, true, j[i]);
    EXPECT_TRUE(first->onFrame(&frame));
  }
  // The 12-byte message is split into ISO-TP frames, each behind a three-byte header, and the
  // joined result is split again into ISO-TP frames on channel 5, so the carrier is reassembled
  // before it is unpacked.
  const std::string iso = ramp(12, 0x50);
  std::string payload;
  for (const std::string& data : tptest::isoTpFrames(iso)) {
    payload += hex("24 07 E8") + data;  // index 1 (channel 2), DLC 8, identifier 0x7E8
  }
  for (const std::string& data : tptest::isoTpFrames(payload)) {
    BusFrame frame = canFrame(5, 0x300, false, data);
    EXPECT_TRUE(first->onFrame(&frame));
  }
  // A first frame with no continuation stays open; nothing reaches the writer for it, and it is
  // counted as unfinished.
  BusFrame open = canFrame(2, 0x7E8, false, hex("10 20") + ramp(6));
  EXPECT_TRUE(first->onFrame(&open));

  // Exactly two frames arrive: the reassembled transfer with its own identifier, and the inner
  // message moved to channel 2.
  ASSERT_EQ(writer.frames.size(), 2u);
  EXPECT_EQ(writer.frames[0].id, 0x18FEF125u);
  EXPECT_EQ(writer.frames[0].data, bam);
  EXPECT_EQ(writer.frames[1].busChannel, 2);
  EXPECT_EQ(writer.frames[1].data, iso);
  EXPECT_EQ(tpLayerStats(setup.layer.get())->unfinished, 1u);
}

TEST(TransportStages, NullArguments) {
  RecordingStage writer;
  // Create fails without a set-up to fill; with a null table it succeeds and behaves like a table
  // without any transport protocol.
  EXPECT_FALSE(transportStagesCreate(&writer, nullptr, nullptr));
  TransportStages setup;
  ASSERT_TRUE(transportStagesCreate(&writer, nullptr, &setup));
  EXPECT_FALSE(setup.tpUsed);
  EXPECT_EQ(transportStagesFirstStage(&setup, &writer), &writer);
  transportStagesDestroy(&setup);
  // Destroy clears the layer pointer and accepts a null set-up.
  EXPECT_EQ(setup.layer, nullptr);
  transportStagesDestroy(nullptr);
}

}  // namespace
