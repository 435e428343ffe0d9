/*
 * Table-driven tests for the three transport-protocol reassembly sessions (ISO-TP, J1939 TP and
 * Fast Packet), plus a few direct tests. Each case creates a fresh session and feeds it frames in
 * order. For each frame it checks the InProgress, Complete or Error answer from tpSessionProcess.
 * On Complete it also checks that the frame was rewritten in place to carry the reassembled
 * payload and, where given, the rewritten identifier. Fixed cases are written as literal tables,
 * while cases needing long payloads are generated with the tptest frame builders and appended
 * afterwards.
 */
#include "decoding/tp_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tp_frames.h"

namespace {

using tptest::hex;
using tptest::ramp;

enum class Kind { IsoTp, J1939, FastPacket };

// One frame fed to the session: its identifier, its raw data bytes and the answer tpSessionProcess
// must give for it.
struct Step {
  std::uint32_t id;
  std::string data;
  TpResult expect;
};

// A named sequence of frames for one session kind. payload and finalId are compared only after a
// step whose expected answer is Complete.
struct SessionCase {
  std::string name;
  Kind kind;
  std::vector<Step> steps;
  std::string payload;  // the completing frame's data (when the last step is 1)
  // Left empty for ISO-TP and Fast Packet cases, so only J1939 cases check the rewritten
  // identifier.
  std::optional<std::uint32_t> finalId = std::nullopt;  // the completing frame's identifier
};

// One-letter aliases keep the case tables compact.
constexpr auto P = TpResult::InProgress;
constexpr auto C = TpResult::Complete;
constexpr auto E = TpResult::Error;

// The trailing nullptr covers an enum value outside the three cases; the test asserts the session
// is non-null before using it.
TpSessionPtr makeSession(Kind kind) {
  switch (kind) {
    case Kind::IsoTp:
      // Argument 0 yields a session, while 1 yields nullptr, as NullArgumentsAndBaseSession
      // checks.
      return TpSessionPtr(isoTpSessionCreate(0));
    case Kind::J1939:
      return TpSessionPtr(j1939TpSessionCreate());
    case Kind::FastPacket:
      return TpSessionPtr(fastPacketSessionCreate());
  }
  return nullptr;
}

// Turns frames sharing one identifier into steps that expect InProgress, except the last, which
// expects `last`. For example, three frames give P, P, C by default, or P, P, E with last = E.
// frames must be non-empty, because the last element is rewritten.
std::vector<Step> steps(std::uint32_t id, const std::vector<std::string>& frames,
                        TpResult last = C) {
  std::vector<Step> out;
  for (const std::string& frame : frames) {
    out.push_back({id, frame, P});
  }
  out.back().expect = last;
  return out;
}

// Identifiers: TP.CM and TP.DT from source 0x25 to global, priority 7.
constexpr std::uint32_t kCm = 0x1CECFF25;
constexpr std::uint32_t kDt = 0x1CEBFF25;

// Literal cases come first; cases whose frames are built by tptest::isoTpFrames are appended after
// the table.
std::vector<SessionCase> isoTpCases() {
  std::vector<SessionCase> cases = {
      {"SingleFrameDropsFiller",
       Kind::IsoTp,
       {{0x7E8, hex("03 11 22 33 AA AA AA AA"), C}},
       hex("11 22 33")},
      {"SingleFrameShorterThanAnnounced", Kind::IsoTp, {{0x7E8, hex("05 11 22"), E}}, ""},
      {"EscapeSingleFrame",
       Kind::IsoTp,
       {{0x7E8, hex("00 0A") + ramp(10, 1) + hex("CC CC"), C}},
       ramp(10, 1)},
      {"EscapeSingleFrameWithoutLength", Kind::IsoTp, {{0x7E8, hex("00"), E}}, ""},
      {"EscapeSingleFrameCut", Kind::IsoTp, {{0x7E8, hex("00 0A 01 02"), E}}, ""},
      {"FirstAndConsecutiveFrames",
       Kind::IsoTp,
       {{0x7E8, hex("10 13") + ramp(6), P},
        {0x7E8, hex("21") + ramp(7, 6), P},
        {0x7E8, hex("22") + ramp(7, 13), C}},
       ramp(19)},
      {"ConsecutiveFrameSkipsOne",
       Kind::IsoTp,
       {{0x7E8, hex("10 13") + ramp(6), P}, {0x7E8, hex("22") + ramp(7), E}},
       ""},
      {"ConsecutiveFrameRepeated",
       Kind::IsoTp,
       {{0x7E8, hex("10 13") + ramp(6), P},
        {0x7E8, hex("21") + ramp(7), P},
        {0x7E8, hex("21") + ramp(7), E}},
       ""},
      {"SecondFirstFrameWhileReceiving",
       Kind::IsoTp,
       {{0x7E8, hex("10 13") + ramp(6), P}, {0x7E8, hex("10 13") + ramp(6), E}},
       ""},
      {"SingleFrameWhileReceiving",
       Kind::IsoTp,
       {{0x7E8, hex("10 13") + ramp(6), P}, {0x7E8, hex("03 11 22 33"), E}},
       ""},
      {"ConsecutiveFrameWithoutFirst", Kind::IsoTp, {{0x7E8, hex("21") + ramp(7), E}}, ""},
      {"FirstFrameOfOneByte", Kind::IsoTp, {{0x7E8, hex("10"), E}}, ""},
      {"EscapeFirstFrameCut", Kind::IsoTp, {{0x7E8, hex("10 00 00 00 30"), E}}, ""},
      {"FlowControlIgnoredWhileReceiving",
       Kind::IsoTp,
       {{0x7E8, hex("10 08") + ramp(6), P},
        {0x7E8, hex("30 00 00"), P},
        {0x7E8, hex("31 00 00"), P},
        {0x7E8, hex("21") + ramp(2, 6) + hex("AA AA AA AA AA"), C}},
       ramp(8)},
      {"FlowControlOverflowStatus",
       Kind::IsoTp,
       {{0x7E8, hex("10 08") + ramp(6), P}, {0x7E8, hex("32 00 00"), E}},
       ""},
      {"FlowControlTooShort",
       Kind::IsoTp,
       {{0x7E8, hex("10 08") + ramp(6), P}, {0x7E8, hex("30 00"), E}},
       ""},
      {"FlowControlWhileIdle", Kind::IsoTp, {{0x7E8, hex("30 00 00"), E}}, ""},
      {"EmptyFrame", Kind::IsoTp, {{0x7E8, "", E}}, ""},
      {"UnknownFrameType", Kind::IsoTp, {{0x7E8, hex("40 01 02"), E}}, ""},
  };

  // 15 consecutive frames 21..2F, then 20 completes: the sequence number wraps to 0.
  const std::string wrapped = ramp(6 + 16 * 7, 3);
  // The wrapped payload is 6 + 16 * 7 = 118 bytes: 6 in the first frame, then 16 consecutive
  // frames of 7 bytes each, so the sequence number passes 2F and must wrap.
  cases.push_back(
      {"SequenceWrapsAfter15", Kind::IsoTp, steps(0x7E8, tptest::isoTpFrames(wrapped)), wrapped});
  // The same frames with the final sequence byte replaced, so every frame but the last still
  // answers InProgress.
  std::vector<std::string> badWrap = tptest::isoTpFrames(wrapped);
  badWrap.back()[0] = 0x21;  // after 2F, 21 is out of order
  cases.push_back({"SequenceAfter2FMustBe20", Kind::IsoTp, steps(0x7E8, badWrap, E), ""});

  // 4095 is the largest length a 12-bit first-frame field can announce, so this payload still uses
  // the short first-frame form.
  const std::string longest12Bit = ramp(4095, 7);
  cases.push_back({"Longest12BitLength", Kind::IsoTp,
                   steps(0x7E8, tptest::isoTpFrames(longest12Bit)), longest12Bit});
  // 8192 bytes needs the escape first frame, and it is exactly the largest payload accepted;
  // OverflowPastLimitIsLoggedWithTheLimit checks one frame beyond it.
  const std::string limit = ramp(8192, 9);
  cases.push_back(
      {"EscapeLengthUpToLimit", Kind::IsoTp, steps(0x7E8, tptest::isoTpFrames(limit)), limit});
  return cases;
}

// As with ISO-TP, the literal table comes first, followed by generated cases whose first step
// identifier is patched afterwards.
std::vector<SessionCase> j1939Cases() {
  std::vector<SessionCase> cases = {
      // PDU1 group (PF 0xEF): destination byte of the TP.DT stays, PF becomes 0xEF.
      {"BamPdu1",
       Kind::J1939,
       {{kCm, hex("20 0E 00 02 FF 00 EF 00"), P},
        {kDt, hex("01") + ramp(7), P},
        {kDt, hex("02") + ramp(7, 7), C}},
       ramp(14),
       0x1CEFFF25},
      // PDU2 group 0xFEF1 from source 0x33, priority 6; filler of the last packet not taken.
      {"RtsPdu2DropsFiller",
       Kind::J1939,
       {{0x18EC0033, hex("10 09 00 02 FF F1 FE 00"), P},
        {0x18EB0033, hex("01") + ramp(7), P},
        {0x18EB0033, hex("02 07 08 FF FF FF FF FF"), C}},
       ramp(9),
       0x18FEF133},
      // The extended marker in bit 31 of a frame read from a file is not kept.
      {"RewriteSetsNoOtherBit",
       Kind::J1939,
       {{0x80000000 | kCm, hex("20 03 00 01 FF 00 EF 00"), P},
        {0x80000000 | kDt, hex("01 0A 0B 0C FF FF FF FF"), C}},
       hex("0A 0B 0C"),
       0x1CEFFF25},
      {"RepeatedAnnouncementIgnored",
       Kind::J1939,
       {{kCm, hex("20 0E 00 02 FF 00 EF 00"), P},
        {kDt, hex("01") + ramp(7), P},
        {kCm, hex("10 20 00 05 FF 00 EE 00"), P},
        {kDt, hex("02") + ramp(7, 7), C}},
       ramp(14),
       0x1CEFFF25},
      {"SequenceTwoFirst",
       Kind::J1939,
       {{kCm, hex("20 0E 00 02 FF 00 EF 00"), P}, {kDt, hex("02") + ramp(7), E}},
       ""},
      {"PacketRepeated",
       Kind::J1939,
       {{kCm, hex("20 0E 00 02 FF 00 EF 00"), P},
        {kDt, hex("01") + ramp(7), P},
        {kDt, hex("01") + ramp(7), E}},
       ""},
      {"ShortDataTransfer",
       Kind::J1939,
       {{kCm, hex("20 0E 00 02 FF 00 EF 00"), P}, {kDt, hex("01") + ramp(6), E}},
       ""},
      {"ShortAnnouncement", Kind::J1939, {{kCm, hex("20 0E 00 02 FF 00 EF"), E}}, ""},
      {"DataTransferWithoutAnnouncement", Kind::J1939, {{kDt, hex("01") + ramp(7), E}}, ""},
      {"OtherControlByteWhileIdle", Kind::J1939, {{kCm, hex("11 02 01 FF FF 00 EF 00"), E}}, ""},
      {"NotATransportPgn", Kind::J1939, {{0x18FEF125, ramp(8), E}}, ""},
      {"EmptyFrame", Kind::J1939, {{kCm, "", E}}, ""},
  };
  // 1785 = 255 * 7, the most bytes that packet numbers 1 to 255 can carry.
  const std::string longest = ramp(1785, 5);  // 255 packets
  // PDU2 group 0xFEF1 from source 0x25 with priority 7, following the same pattern as the
  // RtsPdu2DropsFiller case.
  cases.push_back({"Longest", Kind::J1939, steps(kDt, tptest::j1939Frames(longest, 0xFEF1)),
                   longest, 0x1CFEF125});
  // The identifiers of the steps: first TP.CM, then TP.DT.
  cases.back().steps.front().id = kCm;
  // 1786 bytes would need a 256th packet, whose number cannot follow 255 in one byte.
  std::vector<std::string> tooLong = tptest::j1939Frames(longest + "x", 0xFEF1);
  tooLong.back()[0] = 0;  // 256 written as a byte
  cases.push_back({"MoreThan255Packets", Kind::J1939, steps(kDt, tooLong, E), ""});
  cases.back().steps.front().id = kCm;
  return cases;
}

// The first byte of each frame appears to hold a 3-bit sequence id above a 5-bit frame counter:
// 0x40 is then followed by 0x41, and 0x61 changes the sequence id.
std::vector<SessionCase> fastPacketCases() {
  std::vector<SessionCase> cases = {
      {"TwoFrames",
       Kind::FastPacket,
       {{0x9F80125, hex("40 0A 01 02 03 04 05 06"), P},
        {0x9F80125, hex("41 07 08 09 0A FF FF FF"), C}},
       hex("01 02 03 04 05 06 07 08 09 0A")},
      {"FitsFirstFrame",
       Kind::FastPacket,
       {{0x9F80125, hex("40 05 01 02 03 04 05 FF"), C}},
       hex("01 02 03 04 05")},
      {"ContinuationFirst", Kind::FastPacket, {{0x9F80125, hex("41 07 08 09 0A FF FF FF"), E}}, ""},
      {"FirstFrameOfOneByte", Kind::FastPacket, {{0x9F80125, hex("40"), E}}, ""},
      {"OtherSequenceId",
       Kind::FastPacket,
       {{0x9F80125, hex("40 0A 01 02 03 04 05 06"), P},
        {0x9F80125, hex("61 07 08 09 0A FF FF FF"), E}},
       ""},
      {"FrameCounterGap",
       Kind::FastPacket,
       {{0x9F80125, hex("40 20") + ramp(6), P}, {0x9F80125, hex("42") + ramp(7), E}},
       ""},
      {"NewFirstFrameWhileReceiving",
       Kind::FastPacket,
       {{0x9F80125, hex("40 20") + ramp(6), P}, {0x9F80125, hex("40 20") + ramp(6), E}},
       ""},
      {"EmptyFrame", Kind::FastPacket, {{0x9F80125, "", E}}, ""},
  };
  // 223 = 6 + 31 * 7: 6 bytes in frame 0, then 7 bytes in each of the counters 1 to 31.
  const std::string longest = ramp(223, 11);  // frame 0 and 31 more
  cases.push_back({"Longest", Kind::FastPacket,
                   steps(0x9F80125, tptest::fastPacketFrames(longest, 5)), longest});
  // 255 announced: after 31 continuation frames the counter would have to wrap to 0.
  std::vector<std::string> tooLong = tptest::fastPacketFrames(ramp(255), 5);
  // Keeps frame 0 and 32 continuation frames; the last would need counter 32, which does not fit.
  tooLong.resize(33);
  // 5 << 5 keeps sequence id 5 but sets the counter to 0, as if it had wrapped after 31.
  tooLong.back()[0] = static_cast<char>(5 << 5);
  cases.push_back({"CounterDoesNotWrap", Kind::FastPacket, steps(0x9F80125, tooLong, E), ""});
  return cases;
}

class SessionTable : public testing::TestWithParam<SessionCase> {};

// ASSERT_EQ stops the case at the first wrong answer, and the streamed index names the failing
// frame.
TEST_P(SessionTable, AnswersEachFrame) {
  const SessionCase& c = GetParam();
  TpSessionPtr session = makeSession(c.kind);
  ASSERT_NE(session, nullptr);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    BusFrame frame = tptest::canFrame(1, step.id, true, step.data);
    ASSERT_EQ(tpSessionProcess(session.get(), &frame), step.expect) << "frame " << i;
    if (step.expect == C) {
      // tpSessionProcess replaces the completing frame's data with the whole reassembled payload,
      // filler dropped.
      EXPECT_EQ(frame.data, c.payload);
      if (c.finalId) {
        EXPECT_EQ(frame.id, *c.finalId) << std::hex << frame.id;
      }
    }
  }
}

// Test names come from SessionCase::name, so names must be unique within each suite; the suite
// prefix keeps the repeated EmptyFrame names apart.
INSTANTIATE_TEST_SUITE_P(IsoTp, SessionTable, testing::ValuesIn(isoTpCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(J1939, SessionTable, testing::ValuesIn(j1939Cases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(FastPacket, SessionTable, testing::ValuesIn(fastPacketCases()),
                         [](const auto& info) { return info.param.name; });

TEST(IsoTpSession, OverflowPastLimitIsLoggedWithTheLimit) {
  tptest::LogCatcher log(4);
  TpSessionPtr session(isoTpSessionCreate(0));
  // 12288 bytes exceeds 4095, so frames[0] is an escape first frame that leaves room for only 2
  // payload bytes.
  const std::vector<std::string> frames = tptest::isoTpFrames(ramp(12288));
  BusFrame frame = tptest::canFrame(1, 0x7E8, false, frames[0]);
  ASSERT_EQ(tpSessionProcess(session.get(), &frame), P);
  // 2 bytes in the first frame, 7 per consecutive frame: the 1171st passes 8192.
  for (std::size_t i = 1; i <= 1170; ++i) {
    frame.data = frames[i];
    ASSERT_EQ(tpSessionProcess(session.get(), &frame), P) << i;
  }
  // Nothing is logged while the payload stays within the limit.
  EXPECT_TRUE(log.lines.empty());
  frame.data = frames[1171];
  // The 1171st consecutive frame brings the total to 2 + 1171 * 7 = 8199 bytes, past 8192.
  EXPECT_EQ(tpSessionProcess(session.get(), &frame), E);
  EXPECT_EQ(log.lines, std::vector<std::string>{"ISO-TP payload overflow (8192)"});
}

TEST(IsoTpSession, CompletionHandsTheFramesBytesToTheSession) {
  // A raw pointer is used so the IsoTpSession fields can be inspected, which means
  // tpSessionDestroy must be called by hand at the end.
  auto* session = static_cast<IsoTpSession*>(isoTpSessionCreate(0));
  BusFrame frame = tptest::canFrame(1, 0x7E8, false, hex("02 11 22 AA AA AA AA AA"));
  EXPECT_EQ(tpSessionProcess(session, &frame), C);
  EXPECT_EQ(frame.data, hex("11 22"));
  // The session keeps the frame's original bytes, filler included, while the frame itself now
  // holds only the two announced bytes.
  EXPECT_EQ(session->payload, hex("02 11 22 AA AA AA AA AA"));
  EXPECT_EQ(session->state, TpSessionState::Done);
  tpSessionDestroy(session);
}

TEST(TpSession, NullArgumentsAndBaseSession) {
  BusFrame frame = tptest::canFrame(1, 0x7E8, false, hex("01 11"));
  EXPECT_EQ(tpSessionProcess(nullptr, &frame), E);
  TpSessionPtr session(j1939TpSessionCreate());
  EXPECT_EQ(tpSessionProcess(session.get(), nullptr), E);
  // A plain TpSession of no protocol kind answers Error rather than reassembling anything.
  TpSession base;
  EXPECT_EQ(tpSessionProcess(&base, &frame), E);
  EXPECT_EQ(isoTpSessionCreate(1), nullptr);
  // Called with null only to show the call is tolerated.
  tpSessionDestroy(nullptr);
}

}  // namespace
