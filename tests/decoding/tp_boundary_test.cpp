// Transport-protocol sessions and the MUX stage at the edges of their fields.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoding/mux_stage.h"
#include "decoding/tp_layer.h"
#include "decoding/tp_session.h"
#include "tests/support/recording_stage.h"
#include "tp_frames.h"

namespace {

using tptest::canFrame;
using tptest::hex;
using tptest::ramp;

struct SessionDeleter {
  void operator()(TpSession* s) const { tpSessionDestroy(s); }
};

// A J1939 broadcast of the 9 bytes 00..08 in parameter group pgn, from source 0x25 with priority
// 7: the completed frame takes the group's PF (and PS for PF 240 and above; below, the
// destination byte of the data transfers stays).
TEST(TpBoundary, J1939GroupsAroundTheFirstPdu2Format) {
  struct Case {
    std::uint32_t pgn;
    std::uint32_t id;
  };
  for (const Case& c : {Case{0x00EF00, 0x1CEFFF25}, Case{0x00F004, 0x1CF00425},
                        Case{0x00F100, 0x1CF10025}, Case{0x01FFFE, 0x1DFFFE25}}) {
    SCOPED_TRACE(c.pgn);
    std::unique_ptr<TpSession, SessionDeleter> session(j1939TpSessionCreate());
    std::string announce = hex("20 09 00 02 FF");
    announce += static_cast<char>(c.pgn & 0xFF);
    announce += static_cast<char>((c.pgn >> 8) & 0xFF);
    announce += static_cast<char>(c.pgn >> 16);
    BusFrame cm = canFrame(1, 0x1CECFF25, true, announce);
    ASSERT_EQ(tpSessionProcess(session.get(), &cm), TpResult::InProgress);
    BusFrame dt1 = canFrame(1, 0x1CEBFF25, true, hex("01") + ramp(7));
    ASSERT_EQ(tpSessionProcess(session.get(), &dt1), TpResult::InProgress);
    BusFrame dt2 = canFrame(1, 0x1CEBFF25, true, hex("02 07 08 FF FF FF FF FF"));
    ASSERT_EQ(tpSessionProcess(session.get(), &dt2), TpResult::Complete);
    EXPECT_EQ(dt2.data, ramp(9));
    EXPECT_EQ(dt2.id, c.id) << std::hex << dt2.id;
  }
}

// A J1939 announcement is exactly 8 bytes: one byte less or more (a CAN FD frame) fails.
TEST(TpBoundary, J1939AnnouncementOfEightBytesOnly) {
  for (std::size_t length : {7u, 8u, 9u, 12u}) {
    SCOPED_TRACE(length);
    std::unique_ptr<TpSession, SessionDeleter> session(j1939TpSessionCreate());
    std::string announce = hex("20 09 00 02 FF 00 EF 00");
    announce.resize(length, '\xFF');
    BusFrame cm = canFrame(1, 0x1CECFF25, true, announce);
    EXPECT_EQ(tpSessionProcess(session.get(), &cm),
              length == 8 ? TpResult::InProgress : TpResult::Error);
  }
}

// MUX records at the edges: an error record of two bytes that ends the carrier is one record (its
// second byte is no record of its own), error types up to 5 are kept and 6 reads as 0, and only
// record indexes 0 to 3 name a channel.
TEST(TpBoundary, MuxRecordsAtTheirEdges) {
  struct Unpacked {
    std::uint8_t channel;
    FrameKind kind;
    int errorType;
  };
  struct Case {
    const char* name;
    std::string payload;
    std::vector<Unpacked> frames;
  };
  const Unpacked first{2, FrameKind::CanDataFrame, 0};
  const Case cases[] = {
      {"error record of two bytes at the end", hex("27 07"), {{2, FrameKind::CanErrorFrame, 0}}},
      {"error types 5 and 6",
       hex("27 05 27 06"),
       {{2, FrameKind::CanErrorFrame, 5}, {2, FrameKind::CanErrorFrame, 0}}},
      {"index 3", hex("62 81 23 AA BB CC DD EE"), {{4, FrameKind::CanDataFrame, 0}}},
      {"index 4", hex("82 81 23 AA BB CC DD EE 22 81 23 AA BB CC DD EE"), {first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RecordingStage writer, layer;
    std::unique_ptr<MuxStage, void (*)(MuxStage*)> stage(muxStageCreate(&writer, &layer),
                                                         muxStageDestroy);
    const std::uint8_t map[4] = {1, 2, 3, 4};
    ASSERT_TRUE(muxStageAddConfig(stage.get(), FrameKind::CanDataFrame, 5,
                                  canMessageKey(0x300, false), map));
    BusFrame carrier = canFrame(5, 0x300, false, c.payload);
    EXPECT_TRUE(muxStageOnFrame(stage.get(), &carrier));
    ASSERT_EQ(layer.frames.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(layer.frames[i].busChannel, c.frames[i].channel);
      EXPECT_EQ(layer.frames[i].kind, c.frames[i].kind);
      if (c.frames[i].kind == FrameKind::CanErrorFrame) {
        EXPECT_EQ(layer.frames[i].canError.errorType, c.frames[i].errorType);
      }
    }
  }
}

// On a channel of a CAN database (not J1939) the identifier of a J1939 data transfer is an
// identifier like any other: its own registration (ISO-TP here) gathers its frames, and a frame
// of the announcement identifier passes through.
TEST(TpBoundary, J1939TransferIdentifiersOnACanChannelKeepTheirOwnKeys) {
  testsupport::RecordingStage next;
  TpLayerPtr layer(tpLayerCreate(&next));
  ASSERT_TRUE(tpLayerAddConfig(layer.get(), DbBusType::Can, 1, canMessageKey(0x00EB0000, true),
                               TpProtocol::IsoTp));
  BusFrame data = canFrame(1, 0x00EB0000, true, hex("03 AA BB CC 55 55 55 55"));
  EXPECT_TRUE(tpLayerOnFrame(layer.get(), &data));
  BusFrame announce = canFrame(1, 0x00EC0000, true, hex("03 AA BB CC 55 55 55 55"));
  EXPECT_TRUE(tpLayerOnFrame(layer.get(), &announce));
  ASSERT_EQ(next.frames.size(), 2u);
  EXPECT_EQ(next.frames[0].data, hex("AA BB CC"));
  EXPECT_EQ(next.frames[1].data, hex("03 AA BB CC 55 55 55 55"));
}

}  // namespace
