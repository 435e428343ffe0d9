/*
 * Checks a stage that picks out registered carrier frames by kind, channel and CAN key, walks the
 * carrier's payload as a sequence of records, and hands each record on as a frame of its own,
 * while all other frames go on to the writer stage. Two RecordingStage objects take the writer and
 * layer roles, so each test can read what each of them received. The fixture registers one carrier
 * before each test. Table-driven cases pin down the record layout. Chain tests then wire a
 * transport layer and the MUX stage into a loop, so that carriers can nest inside one another or
 * map back onto their own key.
 */
#include "decoding/mux_stage.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoding/tp_layer.h"
#include "tests/support/recording_stage.h"
#include "tp_frames.h"

namespace {

using testsupport::RecordingStage;
using tptest::canFrame;
using tptest::hex;
using tptest::ramp;

// What a record should unpack to.
struct Unpacked {
  std::uint8_t channel;
  std::uint32_t id;
  FrameKind kind;
  // Only records that are not error frames compare these flags; for error frames the loop checks
  // channel, id, kind, data and errorType only.
  bool ide, edl, brs, remote, dir;
  // The length code, not the byte count: the FD row with 12 data bytes expects 9, and the 64-byte
  // row expects 15.
  std::uint8_t dlc;
  std::string data;
  std::int32_t errorType;  // error frames only
};

// name becomes the parameter suffix of the generated test, payload is the carrier's data, and
// frames lists the records the layer must receive, in order.
struct PayloadCase {
  std::string name;
  std::string payload;
  std::vector<Unpacked> frames;
};

// One-letter kinds keep each table row on a single line.
constexpr auto D = FrameKind::CanDataFrame;
constexpr auto R = FrameKind::CanRemoteFrame;
constexpr auto X = FrameKind::CanErrorFrame;

// Carrier on channel 5, standard identifier 0x300, record indexes 0..3 -> channels 1, 2, 3, 4.
constexpr std::uint8_t kCarrierChannel = 5;
constexpr std::uint32_t kCarrierId = 0x300;

// Besides each header form, the rows pin down how the walk treats bad input. A record whose index
// is above 3 is skipped and the walk goes on. A record cut short by the end of the payload ends
// the walk. A one-byte error record at the very end still yields an error frame with errorType 0.
// An empty payload yields nothing.
std::vector<PayloadCase> payloadCases() {
  // Shared expectation for the eight-byte record that several rows reuse: index 1, so channel 2
  // through the identity map, standard id 0x123, five data bytes.
  const Unpacked first{2, 0x123, D, false, false, false, false, false, 5, hex("AA BB CC DD EE"), 0};
  return {
      {"ClassicStandardFrame", hex("22 81 23 AA BB CC DD EE"), {first}},
      {"ExtendedFrame",
       hex("14 18 FE F1 00") + ramp(8),
       {{1, 0x18FEF100, D, true, false, false, false, false, 8, ramp(8), 0}}},
      {"RemoteFrameHasNoData",
       hex("02 20 05") + hex("22 81 23 AA BB CC DD EE"),
       {{1, 0x005, R, false, false, false, true, false, 4, "", 0}, first}},
      {"CanFdFrameWithBitRateSwitch",
       hex("0C A0 10") + ramp(12),
       {{1, 0x010, D, false, true, true, false, false, 9, ramp(12), 0}}},
      {"CanFdLongestWithDirection",
       hex("6F C7 FF") + ramp(64),
       {{4, 0x7FF, D, false, true, false, false, true, 15, ramp(64), 0}}},
      {"StandardIdentifierIgnoresBits4And3",
       hex("00 99 23 5A"),
       {{1, 0x123, D, false, false, false, false, false, 1, hex("5A"), 0}}},
      {"ExtendedIdentifierUsesFiveBitsOfByte1",
       hex("70 5F FF FF FF") + hex("70 1F 00 00 01"),
       {{4, 0x1FFFFFFF, D, true, false, false, false, true, 0, "", 0},
        {4, 0x1F000001, D, true, false, false, false, false, 0, "", 0}}},
      {"ErrorRecords",
       hex("27 03 07 09 67 05"),
       {{2, 0, X, false, false, false, false, false, 0, "", 3},
        {1, 0, X, false, false, false, false, false, 0, "", 0},
        {4, 0, X, false, false, false, false, false, 0, "", 5}}},
      {"ErrorRecordCutToOneByte",
       hex("22 81 23 AA BB CC DD EE 47"),
       {first, {3, 0, X, false, false, false, false, false, 0, "", 0}}},
      {"ChannelIndexAbove3Skipped",
       hex("A2 81 23 AA BB CC DD EE") + hex("22 81 23 AA BB CC DD EE"),
       {first}},
      {"CutDataEndsTheWalk", hex("22 81 23 AA BB CC DD EE") + hex("22 81 23 AA BB"), {first}},
      {"CutHeaderEndsTheWalk", hex("22 81 23 AA BB CC DD EE") + hex("14 18 FE F1"), {first}},
      {"EmptyPayload", "", {}},
  };
}

class MuxPayload : public testing::TestWithParam<PayloadCase> {};

// The carrier's timestamp is copied onto every unpacked frame, and the carrier itself never
// reaches the writer, not even when no record unpacks.
TEST_P(MuxPayload, UnpacksRecordsInOrder) {
  const PayloadCase& c = GetParam();
  RecordingStage writer, layer;
  MuxStagePtr stage(muxStageCreate(&writer, &layer));
  // Record index i goes to channel map[i], so index 0 lands on channel 1 and index 3 on channel 4.
  const std::uint8_t map[4] = {1, 2, 3, 4};
  ASSERT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, kCarrierChannel,
                                canMessageKey(kCarrierId, false), map));
  BusFrame carrier = canFrame(kCarrierChannel, kCarrierId, false, c.payload, 1234.5);
  EXPECT_TRUE(muxStageOnFrame(stage.get(), &carrier));
  EXPECT_TRUE(writer.frames.empty());
  ASSERT_EQ(layer.frames.size(), c.frames.size());
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const Unpacked& want = c.frames[i];
    const BusFrame& got = layer.frames[i];
    // Labels any failure with the index of the record being compared.
    SCOPED_TRACE(i);
    EXPECT_EQ(got.time, 1234.5);
    EXPECT_EQ(got.busChannel, want.channel);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.data, want.data);
    // Error frames carry their type in canError rather than in the can flags, so the flag checks
    // are skipped for them.
    if (want.kind == X) {
      EXPECT_EQ(got.canError.errorType, want.errorType);
      continue;
    }
    EXPECT_EQ(got.can.ide, want.ide);
    EXPECT_EQ(got.can.edl, want.edl);
    EXPECT_EQ(got.can.brs, want.brs);
    EXPECT_EQ(got.can.remote, want.remote);
    EXPECT_EQ(got.can.dir, want.dir);
    // No row expects the error-state flag, so it must stay false for every data and remote record.
    EXPECT_EQ(got.can.esi, false);
    EXPECT_EQ(got.can.dlc, want.dlc);
  }
}

// The case names become the test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Records, MuxPayload, testing::ValuesIn(payloadCases()),
                         [](const auto& info) { return info.param.name; });

// Registers carrier 0x300 on channel 5 with the identity map before each test; writer and layer
// record everything that reaches them.
class MuxStageTest : public testing::Test {
 protected:
  MuxStageTest() : stage(muxStageCreate(&writer, &layer)) {
    const std::uint8_t map[4] = {1, 2, 3, 4};
    EXPECT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, kCarrierChannel,
                                  canMessageKey(kCarrierId, false), map));
  }
  RecordingStage writer, layer;
  MuxStagePtr stage;
};

// A different id, a different channel, a LIN frame and a remote frame each miss the carrier
// lookup, even though they share some of its key. So all four reach the writer unchanged and the
// layer gets nothing.
TEST_F(MuxStageTest, OtherFramesPassToTheNextStage) {
  BusFrame other = canFrame(kCarrierChannel, 0x301, false, hex("22 81 23 AA BB CC DD EE"));
  BusFrame otherChannel = canFrame(6, kCarrierId, false, hex("22 81 23 AA BB CC DD EE"));
  BusFrame lin = canFrame(kCarrierChannel, kCarrierId, false, hex("22 81 23 AA BB CC DD EE"));
  lin.kind = FrameKind::LinFrame;
  BusFrame remote = canFrame(kCarrierChannel, kCarrierId, false, "");
  remote.kind = FrameKind::CanRemoteFrame;
  for (BusFrame* frame : {&other, &otherChannel, &lin, &remote}) {
    EXPECT_TRUE(muxStageOnFrame(stage.get(), frame));
  }
  ASSERT_EQ(writer.frames.size(), 4u);
  EXPECT_EQ(writer.frames[2].kind, FrameKind::LinFrame);
  EXPECT_EQ(writer.frames[2].data, hex("22 81 23 AA BB CC DD EE"));
  EXPECT_TRUE(layer.frames.empty());
  // File start and end are forwarded to the writer: one new-file entry plus one end count makes 2.
  FileInfo info;
  EXPECT_TRUE(muxStageOnNewFile(stage.get(), &info, 1));
  EXPECT_TRUE(muxStageOnEndFile(stage.get(), &info));
  EXPECT_EQ(writer.newFiles.size() + writer.endFiles, 2u);
}

// Map index 1 points back to channel 5, the carrier's own channel. The first record uses index 1
// and is dropped; the second is expected as id 0x124 on channel 1.
TEST_F(MuxStageTest, RecordsMappedOntoTheCarriersOwnChannelAreSkipped) {
  const std::uint8_t map[4] = {1, kCarrierChannel, 3, 4};
  // Relies on a raw key of 0x301 matching a standard frame with id 0x301.
  ASSERT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, kCarrierChannel, 0x301, map));
  BusFrame carrier = canFrame(kCarrierChannel, 0x301, false,
                              hex("22 81 23 AA BB CC DD EE 02 81 24 01 02 03 04 05"));
  EXPECT_TRUE(muxStageOnFrame(stage.get(), &carrier));
  ASSERT_EQ(layer.frames.size(), 1u);
  EXPECT_EQ(layer.frames[0].id, 0x124u);
  EXPECT_EQ(layer.frames[0].busChannel, 1);
}

// frameAnswers scripts the layer's return value for each frame in turn. For the first carrier the
// answers are false then true: the walk does not stop at false, and the result is true. For the
// second carrier the answers are true then false, and the cut third record is never handed off.
// The result is false, the answer for the last record handed off, and the layer holds 4 frames.
TEST_F(MuxStageTest, AnswerIsThatOfTheLastHandOff) {
  const std::string record = hex("22 81 23 AA BB CC DD EE");
  layer.frameAnswers = {false, true, true, false};
  BusFrame carrier = canFrame(kCarrierChannel, kCarrierId, false, record + record);
  EXPECT_TRUE(muxStageOnFrame(stage.get(), &carrier));  // false, then true: the walk goes on
  carrier.data = record + record + hex("22 81 23 AA");  // true, false, then a cut record
  EXPECT_FALSE(muxStageOnFrame(stage.get(), &carrier));
  EXPECT_EQ(layer.frames.size(), 4u);
}

TEST_F(MuxStageTest, WithoutLayerNothingIsHandedOnAndTheCarrierIsConsumed) {
  // The call answers false, yet afterwards the stage has no layer: the carrier is still recognized
  // and swallowed, reaching neither stage, and onFrame still returns true.
  EXPECT_FALSE(muxStageSetTpLayer(stage.get(), nullptr));
  BusFrame carrier = canFrame(kCarrierChannel, kCarrierId, false, hex("22 81 23 AA BB CC DD EE"));
  EXPECT_TRUE(muxStageOnFrame(stage.get(), &carrier));
  EXPECT_TRUE(layer.frames.empty());
  EXPECT_TRUE(writer.frames.empty());
  EXPECT_TRUE(muxStageSetTpLayer(stage.get(), &layer));
}

TEST_F(MuxStageTest, Registration) {
  const std::uint8_t other[4] = {9, 9, 9, 9};
  // The first registration wins; LIN frames are never carriers.
  EXPECT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, kCarrierChannel,
                                canMessageKey(kCarrierId, false), other));
  // Of these three refusals, the LIN one is checked below: a CAN data frame with that channel and
  // key still goes to the writer.
  EXPECT_FALSE(muxStageAddConfig(stage.get(), FrameKind::LinFrame, 7, 0x10, other));
  EXPECT_FALSE(muxStageAddConfig(nullptr, FrameKind::CanDataFrame, 7, 0x10, other));
  EXPECT_FALSE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, 7, 0x10, nullptr));
  // An extended carrier is looked up by its CAN key.
  EXPECT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, 7,
                                canMessageKey(0x18FF0001, true), other));
  BusFrame lin = canFrame(7, 0x10, false, hex("22 81 23 AA BB CC DD EE"));
  lin.kind = FrameKind::LinFrame;
  // The refused registration stored nothing: a CAN data frame of that key is no carrier either.
  BusFrame refused = canFrame(7, 0x10, false, hex("22 81 23 AA BB CC DD EE"));
  BusFrame extended = canFrame(7, 0x18FF0001, true, hex("22 81 23 AA BB CC DD EE"));
  BusFrame carrier = canFrame(kCarrierChannel, kCarrierId, false, hex("22 81 23 AA BB CC DD EE"));
  // Only the extended carrier and the original carrier are recognized, so the LIN frame and the
  // refused key give the writer 2 frames. The extended carrier sends its index-1 record through
  // {9,9,9,9} to channel 9. The original carrier keeps its first map and sends the record to
  // channel 2.
  for (BusFrame* frame : {&lin, &refused, &extended, &carrier}) {
    EXPECT_TRUE(muxStageOnFrame(stage.get(), frame));
  }
  EXPECT_EQ(writer.frames.size(), 2u);
  ASSERT_EQ(layer.frames.size(), 2u);
  EXPECT_EQ(layer.frames[0].busChannel, 9);
  EXPECT_EQ(layer.frames[1].busChannel, 2);
}

// Each entry point returns false for a null stage, frame or file info, destroying a null stage
// returns normally, and a stage may be created without a layer.
TEST(MuxStage, NullArguments) {
  RecordingStage writer;
  FileInfo info;
  BusFrame frame;
  EXPECT_FALSE(muxStageOnFrame(nullptr, &frame));
  EXPECT_FALSE(muxStageOnNewFile(nullptr, &info, 0));
  EXPECT_FALSE(muxStageOnEndFile(nullptr, &info));
  EXPECT_FALSE(muxStageSetTpLayer(nullptr, &writer));
  muxStageDestroy(nullptr);
  MuxStagePtr stage(muxStageCreate(&writer, nullptr));
  EXPECT_FALSE(muxStageOnFrame(stage.get(), nullptr));
  EXPECT_FALSE(muxStageOnNewFile(stage.get(), nullptr, 0));
}

// A MUX record in the 3-byte form for an 8-byte classic frame with an 11-bit identifier.
std::string record(unsigned index, std::uint32_t id, const std::string& data8) {
  std::string out;
  out.push_back(static_cast<char>((index << 5) | 0x04));  // DLC 8: bits 3-1 = 100
  // Only three high bits are kept, which covers an 11-bit identifier.
  out.push_back(static_cast<char>((id >> 8) & 0x07));
  out.push_back(static_cast<char>(id & 0xFF));
  return out + data8;
}

// Full chain: layer -> MUX stage -> writer, with the MUX stage feeding the layer.
class MuxChainTest : public testing::Test {
 protected:
  // The stage is created without a layer because the layer needs the stage's pointer first.
  // muxStageSetTpLayer then closes the loop: the layer's output goes into the MUX stage, and
  // unpacked records go back into the layer.
  MuxChainTest() : mux(muxStageCreate(&writer, nullptr)), tp(tpLayerCreate(mux.get())) {
    EXPECT_TRUE(muxStageSetTpLayer(mux.get(), tp.get()));
  }
  void carrier(std::uint8_t channel, std::uint32_t id, const std::uint8_t (&map)[4]) {
    // A carrier key needs both registrations. The layer reassembles MuxTp messages on that channel
    // and id and hands them to the MUX stage, which recognizes the same key and unpacks the
    // records.
    EXPECT_TRUE(tpLayerAddConfig(tp.get(), DbBusType::Can, channel, id, TpProtocol::MuxTp));
    EXPECT_TRUE(muxStageAddConfig(mux.get(), FrameKind::CanDataFrame, channel, id, map));
  }
  void send(std::uint8_t channel, std::uint32_t id, const std::string& message) {
    // Splits the message into ISO-TP frames with the shared helper and feeds each one to the layer
    // as a standard CAN frame at time 7.0.
    for (const std::string& data : tptest::isoTpFrames(message)) {
      BusFrame frame = canFrame(channel, id, false, data, 7.0);
      EXPECT_TRUE(tpLayerOnFrame(tp.get(), &frame));
    }
  }
  RecordingStage writer;
  MuxStagePtr mux;
  TpLayerPtr tp;
};

TEST_F(MuxChainTest, CarrierHoldingAnIsoTpMessageAndANestedCarrier) {
  // Channel 5 carries channels 1..4; channel 2 carries channels 6..9 in carrier 0x400.
  carrier(5, 0x300, {1, 2, 3, 4});
  carrier(2, 0x400, {6, 7, 8, 9});
  ASSERT_TRUE(tpLayerAddConfig(tp.get(), DbBusType::Can, 1, 0x7E8, TpProtocol::IsoTp));

  const std::string message = ramp(20, 0x30);                 // ISO-TP on channel 1: FF + 2 CFs
  // Index 2 of the map {6, 7, 8, 9} gives channel 8.
  const std::string nested = record(2, 0x55, ramp(8, 0x90));  // -> channel 8
  std::string payload;
  for (const std::string& frame : tptest::isoTpFrames(message)) {
    payload += record(0, 0x7E8, frame);
  }
  for (const std::string& frame : tptest::isoTpFrames(nested)) {
    payload += record(1, 0x400, frame);  // single-frame carrier on channel 2
  }
  payload += record(3, 0x111, ramp(8));  // plain frame on channel 4
  send(5, 0x300, payload);

  // In payload order the writer sees the reassembled ISO-TP message, then the nested record, then
  // the plain frame; the carrier frames themselves are consumed.
  ASSERT_EQ(writer.frames.size(), 3u);
  EXPECT_EQ(writer.frames[0].busChannel, 1);
  EXPECT_EQ(writer.frames[0].data, message);
  EXPECT_EQ(writer.frames[1].busChannel, 8);
  EXPECT_EQ(writer.frames[1].id, 0x55u);
  EXPECT_EQ(writer.frames[1].data, ramp(8, 0x90));
  EXPECT_EQ(writer.frames[2].busChannel, 4);
  EXPECT_EQ(writer.frames[2].time, 7.0);
  EXPECT_EQ(tpLayerStats(tp.get())->successful, 3u);  // outer carrier, ISO-TP, nested carrier
  EXPECT_EQ(tpLayerStats(tp.get())->failed, 0u);
}

TEST_F(MuxChainTest, CarrierUnpackingIntoItsOwnKeyIsSafe) {
  // 0x300 on channel 5 maps to channel 1, where 0x300 maps back to channel 5: a frame of the
  // outer carrier's key arrives while the outer carrier is still being unpacked, and must start a
  // session of its own.
  carrier(5, 0x300, {1, 1, 1, 1});
  carrier(1, 0x300, {5, 5, 5, 5});
  // The innermost payload is one record at index 0 under the channel-1 carrier, so it comes back
  // to channel 5 as another 0x300 frame.
  const std::string innermost = record(0, 0x300, hex("03 AA BB CC 00 00 00 00"));
  std::string payload;
  for (const std::string& frame : tptest::isoTpFrames(innermost)) {
    payload += record(0, 0x300, frame);  // the channel 1 carrier, holding a frame for channel 5
  }
  payload += record(0, 0x300, hex("21") + ramp(7));  // stray continuation on channel 1
  send(5, 0x300, payload);
  const TpStats* stats = tpLayerStats(tp.get());
  EXPECT_EQ(stats->successful, 3u);  // channel 5, channel 1, channel 5 again
  EXPECT_EQ(stats->failed, 1u);      // the stray continuation
  EXPECT_EQ(stats->unfinished, 0u);
  // Every record ends in a carrier session or in the stray continuation, so the writer receives
  // nothing.
  EXPECT_TRUE(writer.frames.empty());
}

// Random frames of every registered kind, on channels that carriers map onto each other: the run
// must stay within the sanitizers' rules and leave only sessions the layer can report and free.
TEST_F(MuxChainTest, RandomFramesNeverBreakTheChain) {
  // The two maps send channels 5 and 1 into each other and into channels 2 and 3, where ISO-TP,
  // J1939 and NMEA keys are registered.
  carrier(5, 0x300, {1, 2, 5, 3});
  carrier(1, 0x300, {5, 2, 3, 1});
  ASSERT_TRUE(tpLayerAddConfig(tp.get(), DbBusType::Can, 2, 0x7E8, TpProtocol::IsoTp));
  ASSERT_TRUE(tpLayerAddConfig(tp.get(), DbBusType::CanPgn, 3, pgnMessageKey(0xEC0000, true),
                               TpProtocol::J1939Tp));
  ASSERT_TRUE(tpLayerAddConfig(tp.get(), DbBusType::CanPgn, 3, pgnMessageKey(0x09F80100, true),
                               TpProtocol::NmeaTp));
  // A fixed seed makes every run feed the same frames.
  std::mt19937 random(12345);
  const std::uint32_t ids[] = {0x300,      0x7E8,      0x18ECFF25, 0x18EBFF25,
                               0x18EC0025, 0x18EB0025, 0x09F80125, 0x09F80126};
  const std::uint8_t channels[] = {1, 2, 3, 5};
  for (int i = 0; i < 50000; ++i) {
    const std::uint32_t id = ids[random() % 8];
    // One frame in three gets a random length from 0 to 64; the rest are 8 bytes.
    std::string data(random() % 3 == 0 ? random() % 65 : 8, '\0');
    for (char& byte : data) {
      byte = static_cast<char>(random());
    }
    if (!data.empty() && random() % 2 == 0) {
      data[0] = static_cast<char>((random() % 4) << 4 | (random() % 3));  // plausible headers
    }
    // Identifiers above 0x7FF are sent as extended frames.
    BusFrame frame = canFrame(channels[random() % 4], id, id > 0x7FF, data);
    EXPECT_TRUE(tpLayerOnFrame(tp.get(), &frame));
  }
  const TpStats* stats = tpLayerStats(tp.get());
  EXPECT_GT(stats->successful, 0u);
  EXPECT_GT(stats->failed, 0u);
  FileInfo info;
  // The unfinished count is read after a new file starts, and it must then be 0.
  EXPECT_TRUE(tpLayerOnNewFile(tp.get(), &info, 0));
  EXPECT_EQ(tpLayerStats(tp.get())->unfinished, 0u);
}

}  // namespace
