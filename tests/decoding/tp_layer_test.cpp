/*
 * Checks the TP layer, a stage that reassembles multi-frame transport messages and hands the
 * result to the next stage, recorded here by a RecordingStage. Registrations tie a bus type,
 * channel and message key to ISO-TP, J1939 TP or fast packet; frames matching none pass through
 * unchanged. Each test feeds frames one at a time, then checks what reached the next stage, the
 * layer's answer and its counts of successful, failed and unfinished sessions. Further tests cover
 * failure logging, sessions across file boundaries, which registration takes precedence, and null
 * arguments.
 */
#include "decoding/tp_layer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/recording_stage.h"
#include "tp_frames.h"

namespace {

using testsupport::RecordingStage;
using tptest::canFrame;
using tptest::hex;
using tptest::ramp;

constexpr DbBusType kCan = DbBusType::Can;
constexpr DbBusType kJ1939 = DbBusType::CanPgn;
constexpr DbBusType kLin = DbBusType::Lin;
constexpr TpProtocol kJ1939Tp = TpProtocol::J1939Tp;
constexpr TpProtocol kNmeaTp = TpProtocol::NmeaTp;
constexpr TpProtocol kIsoTp = TpProtocol::IsoTp;

class TpLayerTest : public testing::Test {
 protected:
  // Channel 1: J1939 database. Channel 2: ISO-TP message 0x7E8. Channel 3: NMEA 2000 database
  // (a J1939 database) with the fast-packet PGN 0x1F801.
  TpLayerTest() : layer(tpLayerCreate(&last)) {
    // Keyed by the announcement group, yet the BAM test shows data transfers such as 0x18EBFF25 on
    // this channel are gathered by it too.
    EXPECT_TRUE(tpLayerAddConfig(layer.get(), kJ1939, 1, pgnMessageKey(0xEC0000, true), kJ1939Tp));
    EXPECT_TRUE(tpLayerAddConfig(layer.get(), kCan, 2, canMessageKey(0x7E8, false), kIsoTp));
    // Frames 0x09F80101 and 0x09F80102 both match this key in the interleaved test.
    EXPECT_TRUE(tpLayerAddConfig(layer.get(), kJ1939, 3, pgnMessageKey(0x09F80100, true), kNmeaTp));
  }

  bool feed(std::uint8_t channel, std::uint32_t id, bool ide, const std::string& data,
            double time = 0.0) {
    BusFrame frame = canFrame(channel, id, ide, data, time);
    return tpLayerOnFrame(layer.get(), &frame);
  }
  void feedAll(std::uint8_t channel, std::uint32_t id, bool ide,
               const std::vector<std::string>& frames) {
    for (const std::string& data : frames) {
      EXPECT_TRUE(feed(channel, id, ide, data));
    }
  }
  // tpLayerStats returns null for a null layer, which the fixture never holds.
  const TpStats& stats() { return *tpLayerStats(layer.get()); }

  // Declared before layer, so it exists before tpLayerCreate takes its address and outlives the
  // layer.
  RecordingStage last;
  TpLayerPtr layer;
  FileInfo info;
};

TEST_F(TpLayerTest, UnconfiguredFramesPassUnchanged) {
  std::vector<BusFrame> frames;
  // Only CAN data frames of a registered key enter a session; every other kind on the same channel
  // and identifier passes unchanged.
  for (FrameKind kind :
       {FrameKind::CanRemoteFrame, FrameKind::CanErrorFrame, FrameKind::LinChecksumError,
        FrameKind::LinReceiveError, FrameKind::LinTransmissionError, FrameKind::LinSyncError,
        FrameKind::None}) {
    BusFrame frame = canFrame(2, 0x7E8, false, hex("21 01 02"));
    frame.kind = kind;
    frames.push_back(frame);
  }
  frames.push_back(canFrame(1, 0x18FEF125, true, hex("21 01 02")));  // J1939, PGN not registered
  frames.push_back(canFrame(4, 0x7E8, false, hex("21 01 02")));  // channel without registrations
  frames.push_back(canFrame(2, 0x7E9, false, hex("21 01 02")));  // other identifier
  frames.push_back(canFrame(1, 0x7E8, false, hex("21 01 02")));  // standard frame on J1939 channel
  for (BusFrame& frame : frames) {
    EXPECT_TRUE(tpLayerOnFrame(layer.get(), &frame));
  }
  ASSERT_EQ(last.frames.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(last.frames[i].kind, frames[i].kind) << i;
    EXPECT_EQ(last.frames[i].id, frames[i].id) << i;
    EXPECT_EQ(last.frames[i].data, frames[i].data) << i;
  }
  EXPECT_EQ(stats().failed + stats().successful + stats().unfinished, 0u);
}

TEST_F(TpLayerTest, J1939ConnectionManagementOtherThanRtsAndBamIsDropped) {
  // CTS, acknowledgement and 0xFF control bytes are neither forwarded nor counted.
  for (const char* control : {"11", "13", "FF"}) {
    EXPECT_TRUE(feed(1, 0x1CECFF25, true, hex(control) + hex("02 01 FF FF 00 EF 00")));
  }
  EXPECT_TRUE(feed(1, 0x1CEC0025, true, ""));  // empty: control byte reads as 0
  EXPECT_TRUE(last.frames.empty());
  EXPECT_EQ(stats().failed + stats().successful + stats().unfinished, 0u);
}

TEST_F(TpLayerTest, BamTransferHandsOnOnlyTheCompletingFrame) {
  // One TP.CM and 3 data packets; nothing is forwarded before the third.
  const std::string message = ramp(20, 0x40);
  const std::vector<std::string> frames = tptest::j1939Frames(message, 0xFEF1);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(feed(1, 0x18ECFF25, true, frames[0]));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_TRUE(feed(1, 0x18EBFF25, true, frames[i]));
    EXPECT_EQ(last.frames.size(), i == 3 ? 1u : 0u);
  }
  ASSERT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.frames[0].data, message);
  // Keeps the top byte 0x18 and source 0x25, taking PF 0xFE and PS 0xF1 from group 0xFEF1.
  EXPECT_EQ(last.frames[0].id, 0x18FEF125u);
  EXPECT_EQ(stats().successful, 1u);
  EXPECT_EQ(stats().unfinished, 0u);
}

TEST_F(TpLayerTest, RtsTransferToOneDestinationKeepsTheDestination) {
  const std::string message = ramp(30);
  // PDU1 group 0xEF00 sent by 0x25 to 0x00; the receiver's CTS and acknowledgement are dropped.
  const std::vector<std::string> frames = tptest::j1939Frames(message, 0xEF00, 0x10);
  EXPECT_TRUE(feed(1, 0x1CEC0025, true, frames[0]));
  // The receiver's CTS on the announcement identifier is consumed without effect on the session.
  EXPECT_TRUE(feed(1, 0x1CEC2500, true, hex("11 05 01 FF FF 00 EF 00")));
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_TRUE(feed(1, 0x1CEB0025, true, frames[i]));
  }
  EXPECT_TRUE(feed(1, 0x1CEC2500, true, hex("13 1E 00 05 FF 00 EF 00")));
  ASSERT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.frames[0].data, message);
  // PF 0xEF comes from the group and destination 0x00 from the data-transfer identifier.
  EXPECT_EQ(last.frames[0].id, 0x1CEF0025u);
  EXPECT_EQ(stats().successful, 1u);
  EXPECT_EQ(stats().failed, 0u);
}

// Long messages of every protocol, several senders per channel, frames taken in turn.
TEST_F(TpLayerTest, InterleavedTransfersOnSeveralChannelsReassemble) {
  struct Source {
    std::uint8_t channel;
    std::uint32_t startId;  // first frame (TP.CM for J1939)
    std::uint32_t dataId;   // the other frames
    bool ide;
    std::vector<std::string> frames;
    std::uint32_t completedId;
    std::string message;
  };
  // Sizes sit at edges: 1785 is 255 packets of 7; 8192 needs the escaped ISO-TP first frame, while
  // 4095 is the largest that does not; 223 is 6 plus 31 frames of 7, the highest fast-packet
  // counter.
  const std::string bam = ramp(1785, 1), rts = ramp(1000, 2), iso = ramp(8192, 3),
                    iso12 = ramp(4095, 4), fast1 = ramp(223, 5), fast2 = ramp(100, 6);
  // A second ISO-TP key lets two ISO-TP senders share channel 2.
  ASSERT_TRUE(tpLayerAddConfig(layer.get(), kCan, 2, canMessageKey(0x18DA00F1, true), kIsoTp));
  // Two BAM senders differ only in source, and the fast-packet senders only in identifier and
  // sequence id, so each pair must be kept apart.
  std::vector<Source> sources = {
      {1, 0x18ECFF25, 0x18EBFF25, true, tptest::j1939Frames(bam, 0xFEF1), 0x18FEF125, bam},
      {1, 0x18ECFF26, 0x18EBFF26, true, tptest::j1939Frames(bam, 0xFEF1), 0x18FEF126, bam},
      {1, 0x18EC0027, 0x18EB0027, true, tptest::j1939Frames(rts, 0xEF00, 0x10), 0x18EF0027, rts},
      {2, 0x7E8, 0x7E8, false, tptest::isoTpFrames(iso), 0x7E8, iso},
      {2, 0x18DA00F1, 0x18DA00F1, true, tptest::isoTpFrames(iso12), 0x18DA00F1, iso12},
      {3, 0x09F80101, 0x09F80101, true, tptest::fastPacketFrames(fast1, 1), 0x09F80101, fast1},
      {3, 0x09F80102, 0x09F80102, true, tptest::fastPacketFrames(fast2, 7), 0x09F80102, fast2},
  };
  // Round-robin: each round feeds one frame of every source that still has one, startId in round
  // 0, and stops at the first empty round.
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (const Source& source : sources) {
      if (round < source.frames.size()) {
        any = true;
        EXPECT_TRUE(feed(source.channel, round == 0 ? source.startId : source.dataId, source.ide,
                         source.frames[round]));
      }
    }
    if (!any) {
      break;
    }
  }
  ASSERT_EQ(last.frames.size(), sources.size());
  // Completed identifiers are distinct, so the map holds one frame per source.
  std::map<std::uint32_t, const BusFrame*> byId;
  for (const BusFrame& frame : last.frames) {
    byId[frame.id] = &frame;
  }
  for (const Source& source : sources) {
    ASSERT_EQ(byId.count(source.completedId), 1u) << std::hex << source.completedId;
    EXPECT_EQ(byId[source.completedId]->data, source.message) << std::hex << source.completedId;
    EXPECT_EQ(byId[source.completedId]->busChannel, source.channel);
  }
  EXPECT_EQ(stats().successful, sources.size());
  EXPECT_EQ(stats().failed, 0u);
  EXPECT_EQ(stats().unfinished, 0u);
}

TEST_F(TpLayerTest, StrayConsecutiveFrameIsLoggedAndCountedAsFailed) {
  // At level 3 the failure is logged; at level 4 (next test) it is not.
  tptest::LogCatcher log(3);
  // A consecutive frame with no first frame fails at once; the log shows the time with six
  // decimals and the identifier in hex.
  EXPECT_TRUE(feed(2, 0x7E8, false, hex("21") + ramp(7), 1.5));
  EXPECT_TRUE(last.frames.empty());
  EXPECT_EQ(stats().failed, 1u);
  EXPECT_EQ(stats().unfinished, 0u);
  EXPECT_EQ(log.lines, std::vector<std::string>{"TP error (time: 1.500000, id: 0x7E8)"});
}

TEST_F(TpLayerTest, ErrorIsNotLoggedAboveInfoLevel) {
  tptest::LogCatcher log(4);
  EXPECT_TRUE(feed(2, 0x7E8, false, hex("21") + ramp(7)));
  EXPECT_EQ(stats().failed, 1u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(TpLayerTest, MalformedSequencesCountAsFailedSessions) {
  const std::vector<std::string> frames = tptest::isoTpFrames(ramp(40));  // FF + 5 CFs
  // A first frame in the middle of a message ends it; the frames that follow fail one by one.
  feedAll(2, 0x7E8, false, {frames[0], frames[1], frames[0], frames[2], frames[3]});
  EXPECT_EQ(stats().failed, 3u);
  // A gap: CF 3 after CF 1.
  feedAll(2, 0x7E8, false, {frames[0], frames[1], frames[3]});
  EXPECT_EQ(stats().failed, 4u);
  // A repeated J1939 packet, and a fast-packet frame of another sequence id.
  const std::vector<std::string> j = tptest::j1939Frames(ramp(20), 0xFEF1);
  EXPECT_TRUE(feed(1, 0x18ECFF25, true, j[0]));
  feedAll(1, 0x18EBFF25, true, {j[1], j[1]});
  const std::vector<std::string> f = tptest::fastPacketFrames(ramp(20), 2);
  feedAll(3, 0x09F80101, true, {f[0], tptest::fastPacketFrames(ramp(20), 3)[1]});
  // The repeated J1939 packet and the fast-packet frame of sequence id 3 add one failure each.
  EXPECT_EQ(stats().failed, 6u);
  EXPECT_EQ(stats().successful, 0u);
  // Every failed session is closed, so none stays unfinished.
  EXPECT_EQ(stats().unfinished, 0u);
  EXPECT_TRUE(last.frames.empty());
}

TEST_F(TpLayerTest, SingleFrameCompletesAtOnceWithTheAnnouncedLength) {
  // Bytes past the announced length 3 are cut off.
  EXPECT_TRUE(feed(2, 0x7E8, false, hex("03 11 22 33 AA AA AA AA")));
  ASSERT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.frames[0].data, hex("11 22 33"));
  EXPECT_EQ(last.frames[0].id, 0x7E8u);
  EXPECT_EQ(stats().successful, 1u);
}

TEST_F(TpLayerTest, NextStageAnswerIsTheLayersAnswer) {
  last.answer = false;
  EXPECT_FALSE(feed(2, 0x7E8, false, hex("01 11")));           // completing frame
  EXPECT_FALSE(feed(4, 0x100, false, hex("01 11")));           // unregistered frame
  // A first frame opens a session without reaching the next stage, so the layer answers true
  // itself.
  EXPECT_TRUE(feed(2, 0x7E8, false, hex("10 10") + ramp(6)));  // consumed
  // File boundaries are forwarded and return the next stage's answer.
  EXPECT_FALSE(tpLayerOnNewFile(layer.get(), &info, 1));
  EXPECT_FALSE(tpLayerOnEndFile(layer.get(), &info));
  // The refused single frame still counts as successful.
  EXPECT_EQ(stats().successful, 1u);
}

TEST_F(TpLayerTest, SessionsSurviveAContinuedFileAndAreDroppedAtANewOne) {
  const std::vector<std::string> frames = tptest::isoTpFrames(ramp(20));  // FF + 2 CFs
  // With third argument 1 the open session survives the boundary and completes; with 0 it is
  // dropped.
  EXPECT_TRUE(tpLayerOnNewFile(layer.get(), &info, 0));
  feedAll(2, 0x7E8, false, {frames[0], frames[1]});
  EXPECT_TRUE(tpLayerOnEndFile(layer.get(), &info));
  // unfinished counts the session still open at end of file.
  EXPECT_EQ(stats().unfinished, 1u);

  EXPECT_TRUE(tpLayerOnNewFile(layer.get(), &info, 1));
  EXPECT_EQ(stats().unfinished, 1u);
  feedAll(2, 0x7E8, false, {frames[2]});
  ASSERT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.frames[0].data, ramp(20));

  feedAll(2, 0x7E8, false, {frames[0], frames[1]});
  EXPECT_TRUE(tpLayerOnNewFile(layer.get(), &info, 0));
  // Dropping the open session brings unfinished back to 0.
  EXPECT_EQ(stats().unfinished, 0u);
  feedAll(2, 0x7E8, false, {frames[2]});  // meets a fresh session and fails
  EXPECT_EQ(stats().successful, 1u);
  EXPECT_EQ(stats().failed, 1u);
  // Each file boundary reaches the next stage with its argument.
  EXPECT_EQ(last.newFiles, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(last.endFiles, 1);
}

TEST_F(TpLayerTest, FirstRegistrationWinsAndJ1939AndCanShareTheCanBus) {
  // Fast packet would refuse "03 ..." as a first frame; ISO-TP takes it as a single frame.
  EXPECT_TRUE(tpLayerAddConfig(layer.get(), kCan, 2, canMessageKey(0x7E8, false), kNmeaTp));
  // Both a J1939 and a CAN registration match the standard frame on channel 7; the first, ISO-TP,
  // reassembles it.
  EXPECT_TRUE(tpLayerAddConfig(layer.get(), kJ1939, 7, 0x123, kIsoTp));
  EXPECT_TRUE(tpLayerAddConfig(layer.get(), kCan, 7, 0x123, kNmeaTp));
  EXPECT_TRUE(feed(2, 0x7E8, false, hex("03 11 22 33")));
  EXPECT_TRUE(feed(7, 0x123, false, hex("03 44 55 66")));
  ASSERT_EQ(last.frames.size(), 2u);
  EXPECT_EQ(last.frames[0].data, hex("11 22 33"));
  EXPECT_EQ(last.frames[1].data, hex("44 55 66"));
  EXPECT_EQ(stats().failed, 0u);
}

TEST_F(TpLayerTest, LinRegistrationServesOnlyLinFrames) {
  ASSERT_TRUE(tpLayerAddConfig(layer.get(), kLin, 5, linMessageKey(0x3C), kIsoTp));
  // A CAN data frame on a key registered for LIN passes unchanged.
  EXPECT_TRUE(feed(5, 0x3C, false, hex("02 11 22")));  // a CAN frame: passes unchanged
  BusFrame lin = canFrame(5, 0x3C, false, hex("02 11 22"));
  lin.kind = FrameKind::LinFrame;
  // The LIN frame is reassembled and keeps its LinFrame kind.
  EXPECT_TRUE(tpLayerOnFrame(layer.get(), &lin));
  ASSERT_EQ(last.frames.size(), 2u);
  EXPECT_EQ(last.frames[0].data, hex("02 11 22"));
  EXPECT_EQ(last.frames[1].data, hex("11 22"));
  EXPECT_EQ(last.frames[1].kind, FrameKind::LinFrame);
}

TEST_F(TpLayerTest, UnsupportedProtocolDropsTheFrame) {
  tptest::LogCatcher log(5);
  // Registration accepts protocol value 2; the failure appears only when a frame arrives.
  ASSERT_TRUE(tpLayerAddConfig(layer.get(), kCan, 6, 0x100, static_cast<TpProtocol>(2)));
  EXPECT_TRUE(feed(6, 0x100, false, hex("01 11")));
  EXPECT_TRUE(last.frames.empty());
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Unsupported transport protocol",
                                                 "Failed to initialize TP session"}));
  // No session was made, so no counter moves.
  EXPECT_EQ(stats().failed + stats().successful + stats().unfinished, 0u);
}

TEST(TpLayer, NullArguments) {
  RecordingStage last;
  FileInfo info;
  BusFrame frame;
  // A null layer makes each call fail or return null, and destroying null does nothing.
  EXPECT_FALSE(tpLayerAddConfig(nullptr, kCan, 1, 1, kIsoTp));
  EXPECT_FALSE(tpLayerOnFrame(nullptr, &frame));
  EXPECT_FALSE(tpLayerOnNewFile(nullptr, &info, 0));
  EXPECT_FALSE(tpLayerOnEndFile(nullptr, &info));
  EXPECT_EQ(tpLayerStats(nullptr), nullptr);
  tpLayerDestroy(nullptr);
  TpLayer* layer = tpLayerCreate(&last);
  // A live layer still rejects a null frame or file description.
  EXPECT_FALSE(tpLayerOnFrame(layer, nullptr));
  EXPECT_FALSE(tpLayerOnNewFile(layer, nullptr, 0));
  tpLayerDestroy(layer);
}

}  // namespace
