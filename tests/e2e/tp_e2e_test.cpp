// Whole-program runs over transport-protocol traffic: J1939 BAM and RTS/CTS transfers, ISO-TP,
// NMEA 2000 fast packets and MUX carriers, written as bus-log files, reassembled and decoded by the
// busconv binary, and checked by output tree, CSV rows and the transport-protocol summary.
//
// Expected values are worked out by hand from the bytes sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC
const std::string kDay = "/2024/03/09/";
const std::string kSeparator = std::string(79, '-') + "\n";

const char kCanHeader[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

// J1939 database: Bulk (PGN 0xFF10, PDU2) travels by BAM, Proprietary (PGN 0xEF00, PDU1) by
// RTS/CTS. Spare lies just past the 20 bytes that a Bulk transfer carries: it decodes only when
// the filler bytes of the last packet are taken into the message.
const char kJ1939Dbc[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_  \"ProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BA_ \"ProtocolType\" \"J1939\";\n"
    "BO_ 2566852608 Bulk: 21 Vector__XXX\n"
    " SG_ Head : 0|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Tail : 144|16@1+ (0.5,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Spare : 160|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    "BO_ 2565799936 Proprietary: 1785 Vector__XXX\n"
    " SG_ First : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Mid : 7136|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Last : 14272|8@1+ (1,0) [0|0] \"\" Vector__XXX\n";

// ISO-TP message 0x7E8 of 19 bytes; Spare at byte 19 would only decode from filler bytes.
const std::string kIsoTpDbc = std::string(kCanHeader) +
                              "BO_ 2024 Diag: 20 Vector__XXX\n"
                              " SG_ Lead : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              " SG_ Word : 136|16@1+ (0.25,0) [0|0] \"\" Vector__XXX\n"
                              " SG_ Spare : 152|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              "BA_ \"TransportProtocolType\" BO_ 2024 \"ISOTP\";\n";

// NMEA 2000 fast-packet message of 223 bytes (the largest one), identifier 0x0DF80503.
const std::string kFastPacketDbc = std::string(kCanHeader) +
                                   "BO_ 2381841667 Position: 223 Vector__XXX\n"
                                   " SG_ Count : 0|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                                   " SG_ Far : 1752|32@1- (1,0) [0|0] \"\" Vector__XXX\n"
                                   "BA_ \"TransportProtocolType\" BO_ 2381841667 \"NMEATP\";\n";

// Carrier 0x600 mapping record channel indexes 0..3 to bus channels 5..8. Raw would show the
// carrier itself reaching the output.
const std::string kCarrierDbc = std::string(kCanHeader) +
                                "BO_ 1536 Carrier: 8 Vector__XXX\n"
                                " SG_ Raw : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                                "BA_ \"TransportProtocolType\" BO_ 1536 \"MUXTP#5:6:7:8\";\n";

// The buses behind the carrier: an ISO-TP message of 12 bytes (Spare at byte 12 would only decode
// from filler) and a plain frame.
const std::string kMuxedDbc = std::string(kCanHeader) +
                              "BO_ 2025 Inner: 13 Vector__XXX\n"
                              " SG_ A : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              " SG_ B : 88|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              " SG_ Spare : 96|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              "BO_ 291 Plain: 2 Vector__XXX\n"
                              " SG_ V : 0|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                              "BA_ \"TransportProtocolType\" BO_ 2025 \"ISOTP\";\n";

// One frame's identifier and 8 data bytes, before it is given a time and a channel.
struct Raw {
  std::uint32_t id;
  std::string data;
};

// Bytes (first + i) mod 256 for i = 0 .. count-1.
std::string counting(std::size_t count, int first) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<char>((first + i) & 0xFF);
  return s;
}

// Pads a frame's data to 8 bytes.
std::string pad8(std::string data, char fill) {
  data.resize(8, fill);
  return data;
}

// CAN frames at times t0, t0 + step, ... on one channel.
std::vector<MdfLogFrame> timed(double t0, double step, std::uint8_t channel, bool extended,
                               const std::vector<Raw>& raws) {
  std::vector<MdfLogFrame> frames;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    frames.push_back(
        canFrame(t0 + step * static_cast<double>(i), channel, raws[i].id, extended, raws[i].data));
  }
  return frames;
}

// Merges frame lists in time order (equal times keep list order).
std::vector<MdfLogFrame> merged(const std::vector<std::vector<MdfLogFrame>>& lists) {
  std::vector<MdfLogFrame> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const MdfLogFrame& a, const MdfLogFrame& b) { return a.time < b.time; });
  return all;
}

// J1939 identifiers of priority 7: connection management and data transfer from sa to da.
std::uint32_t tpCm(int da, int sa) {
  return 0x1CEC0000u | (da << 8) | sa;
}
std::uint32_t tpDt(int da, int sa) {
  return 0x1CEB0000u | (da << 8) | sa;
}

// The TP.CM announcement (0x20 BAM with da 0xFF, or 0x10 RTS) and the TP.DT packets of a J1939
// transfer of payload for pgn. The last packet is filled up with 0xFF.
std::vector<Raw> j1939Transfer(int control, int sa, int da, std::uint32_t pgn,
                               const std::string& payload) {
  const int size = static_cast<int>(payload.size());
  const int packets = (size + 6) / 7;
  std::vector<Raw> raws;
  raws.push_back(
      {tpCm(da, sa),
       bytes({control, size & 0xFF, size >> 8, packets, 0xFF, static_cast<int>(pgn & 0xFF),
              static_cast<int>((pgn >> 8) & 0xFF), static_cast<int>(pgn >> 16)})});
  for (int n = 1; n <= packets; ++n) {
    raws.push_back({tpDt(da, sa), pad8(static_cast<char>(n) +
                                           payload.substr(static_cast<std::size_t>(n - 1) * 7, 7),
                                       '\xFF')});
  }
  return raws;
}

// ISO-TP frames of a message longer than 7 bytes (first frame, consecutive frames), 8 bytes each,
// the last one filled up with fill. Above 4095 bytes the first frame has the 32-bit length.
std::vector<Raw> isoTpFrames(std::uint32_t id, const std::string& payload, char fill) {
  const int size = static_cast<int>(payload.size());
  std::vector<Raw> raws;
  std::size_t at = 6;
  if (size > 0xFFF) {
    at = 2;
    raws.push_back(
        {id, bytes({0x10, 0, size >> 24, (size >> 16) & 0xFF, (size >> 8) & 0xFF, size & 0xFF}) +
                 payload.substr(0, at)});
  } else {
    raws.push_back({id, bytes({0x10 | (size >> 8), size & 0xFF}) + payload.substr(0, at)});
  }
  int sequence = 1;
  for (; at < payload.size(); at += 7, ++sequence) {
    raws.push_back(
        {id, pad8(static_cast<char>(0x20 | (sequence & 0x0F)) + payload.substr(at, 7), fill)});
  }
  return raws;
}

// The exact transport-protocol block, framed by the reader block before it and the writer block
// after it.
std::string tpBlock(int successful, int failed, int unfinished) {
  return "- Size: 0 MB\n" + kSeparator +
         "Transport protocol summary\n- Successful sessions: " + std::to_string(successful) +
         "\n- Failed sessions: " + std::to_string(failed) +
         "\n- Unfinished sessions: " + std::to_string(unfinished) + "\n" + kSeparator +
         "Writer summary\n";
}

class TpRun : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) { return runBusconv(dir_.path(), args); }
  // The output files of a run: every file below a "<device>_out" folder.
  std::map<std::string, std::string> outputTree() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : readTree(dir_.path())) {
      if (name.find("_out/") != std::string::npos) out[name] = text;
    }
    return out;
  }
  ScratchDir dir_;
};

TEST_F(TpRun, J1939BamAndRtsTransfersDecodeUnderTheTransportedGroup) {
  writeFile(dir_ / "j1939.dbc", kJ1939Dbc);
  // Two senders' BAM transfers of Bulk, interleaved.
  const auto bam25 =
      timed(1.0, 1.0, 1, true, j1939Transfer(0x20, 0x25, 0xFF, 0xFF10, counting(20, 0x10)));
  const auto bam28 =
      timed(1.25, 1.0, 1, true, j1939Transfer(0x20, 0x28, 0xFF, 0xFF10, counting(20, 0x40)));
  // RTS/CTS transfer of 1785 bytes (255 packets) from 0x31 to 0x42, in two clear-to-send windows
  // and acknowledged at the end; the receiver's CTS and acknowledgement are no transfers of their
  // own.
  std::vector<Raw> rts = j1939Transfer(0x10, 0x31, 0x42, 0xEF00, counting(1785, 1));
  const std::string pgnBytes = bytes({0x00, 0xEF, 0x00});
  rts.insert(rts.begin() + 1, {tpCm(0x31, 0x42), bytes({0x11, 128, 1, 0xFF, 0xFF}) + pgnBytes});
  rts.insert(rts.begin() + 130, {tpCm(0x31, 0x42), bytes({0x11, 127, 129, 0xFF, 0xFF}) + pgnBytes});
  rts.push_back({tpCm(0x31, 0x42), bytes({0x13, 0xF9, 0x06, 0xFF, 0xFF}) + pgnBytes});
  ASSERT_EQ(rts.size(), 259u);  // the last TP.DT is frame 257: time 1.5 + 257
  // A BAM with a gap (packet 2 missing) fails; one that stops after its first packet stays open.
  std::vector<Raw> gap = j1939Transfer(0x20, 0x26, 0xFF, 0xFF10, counting(20, 0));
  gap.erase(gap.begin() + 2);
  std::vector<Raw> open = j1939Transfer(0x20, 0x27, 0xFF, 0xFF10, counting(20, 0));
  open.resize(2);
  writeLog(dir_ / "logs/j.mf4", "J1939TP1", 1, 1, kNoon,
           merged({bam25, bam28, timed(1.5, 1.0, 1, true, rts), timed(1.75, 1.0, 1, true, gap),
                   timed(5.75, 1.0, 1, true, open)}));

  const RunResult r = run({"--no-pgn-dst-merge", "--dbc-can1=" + (dir_ / "j1939.dbc"), "logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Bulk is PDU2: no destination part. Proprietary keeps the destination of its TP.DT frames.
  const std::string d = "J1939TP1_out/CAN1_";
  const std::string f = kDay + "00000001_00000001.csv";
  EXPECT_EQ(outputTree(),
            (std::map<std::string, std::string>{
                {d + "Bulk_S25" + f, "t,Head,Tail\n1709985604.000000,4368.000000,4497.000000\n"},
                {d + "Bulk_S28" + f, "t,Head,Tail\n1709985604.250000,16704.000000,10665.000000\n"},
                {d + "Proprietary_S31_D42" + f,
                 "t,First,Mid,Last\n1709985858.500000,1.000000,32381.000000,249.000000\n"},
            }));
  EXPECT_NE(r.out.find(tpBlock(3, 1, 1)), std::string::npos) << r.out;
  EXPECT_EQ(summaryValue(r.out, "Writer summary", "Messages"), "3");
}

TEST_F(TpRun, IsoTpMessageWithAGapAndAnOpenMessage) {
  writeFile(dir_ / "can2-diag.dbc", kIsoTpDbc);
  const std::vector<Raw> message = isoTpFrames(0x7E8, counting(19, 0x30), '\xAA');
  ASSERT_EQ(message.size(), 3u);
  std::vector<MdfLogFrame> frames = timed(1, 1, 2, false, message);
  // The tester's flow control on its own identifier passes through undecoded.
  frames.insert(frames.begin() + 1,
                canFrame(1.5, 2, 0x7E0, false, pad8(bytes({0x30, 0, 0}), '\xAA')));
  // Second message: its first consecutive frame missing (fails). Third message: first frame and one
  // consecutive frame only (open at the end of the run).
  std::vector<Raw> rest = isoTpFrames(0x7E8, counting(19, 0x60), '\xAA');
  rest.erase(rest.begin() + 1);
  std::vector<Raw> open = isoTpFrames(0x7E8, counting(19, 0x90), '\xAA');
  open.pop_back();
  rest.insert(rest.end(), open.begin(), open.end());
  const auto later = timed(4, 1, 2, false, rest);
  frames.insert(frames.end(), later.begin(), later.end());
  writeLog(dir_ / "logs/i.mf4", "ISOTP002", 1, 1, kNoon, frames);

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Lead = 0x30; Word = bytes 17-18 (0x41, 0x42): 0x4241 * 0.25.
  EXPECT_EQ(outputTree(), (std::map<std::string, std::string>{
                              {"ISOTP002_out/CAN2_Diag" + kDay + "00000001_00000001.csv",
                               "t,Lead,Word\n1709985603.000000,48.000000,4240.250000\n"},
                          }));
  EXPECT_NE(r.out.find(tpBlock(1, 1, 1)), std::string::npos) << r.out;
}

TEST_F(TpRun, LongIsoTpMessagesInterleavedOnTwoChannels) {
  // One database on both channels. End lies beyond the shorter message, so its rows stop after
  // Last.
  const std::string dbc = std::string(kCanHeader) +
                          "BO_ 2024 Big: 8192 Vector__XXX\n"
                          " SG_ First : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                          " SG_ Last : 32752|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                          " SG_ End : 65528|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                          "BA_ \"TransportProtocolType\" BO_ 2024 \"ISOTP\";\n";
  writeFile(dir_ / "can2-big.dbc", dbc);
  writeFile(dir_ / "can3-big.dbc", dbc);
  // Same identifier on both channels: 8192 bytes (32-bit length, 1170 consecutive frames, the
  // last one full) on channel 2 and 4095 bytes (the largest 12-bit length) on channel 3.
  const std::vector<Raw> longest = isoTpFrames(0x7E8, counting(8192, 7), '\xAA');
  const std::vector<Raw> widest = isoTpFrames(0x7E8, counting(4095, 200), '\xAA');
  ASSERT_EQ(longest.size(), 1171u);
  ASSERT_EQ(widest.size(), 586u);
  writeLog(dir_ / "logs/b.mf4", "LONG0007", 1, 1, kNoon,
           merged({timed(1, 0.25, 2, false, longest), timed(1.125, 0.25, 3, false, widest)}));

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Bytes (i + first) mod 256: First is byte 0, Last byte 4094, End byte 8191.
  const std::string f = kDay + "00000001_00000001.csv";
  EXPECT_EQ(
      outputTree(),
      (std::map<std::string, std::string>{
          {"LONG0007_out/CAN2_Big" + f,
           "t,First,Last,End\n1709985893.500000,7.000000,5.000000,6.000000\n"},
          {"LONG0007_out/CAN3_Big" + f, "t,First,Last\n1709985747.375000,200.000000,198.000000\n"},
      }));
  EXPECT_NE(r.out.find(tpBlock(2, 0, 0)), std::string::npos) << r.out;
}

TEST_F(TpRun, FastPacketMessageOf223Bytes) {
  writeFile(dir_ / "can3-nmea.dbc", kFastPacketDbc);
  std::string payload = counting(223, 0);
  payload.replace(219, 4, bytes({0xF0, 0xFF, 0xFF, 0xFF}));
  // Sequence id 5; frame 0 carries the length and 6 bytes, frames 1..31 carry 7 bytes each.
  std::vector<Raw> raws{{0x0DF80503, bytes({0xA0, 223}) + payload.substr(0, 6)}};
  for (int counter = 1; counter <= 31; ++counter) {
    raws.push_back(
        {0x0DF80503, static_cast<char>(0xA0 | counter) +
                         payload.substr(6 + static_cast<std::size_t>(counter - 1) * 7, 7)});
  }
  writeLog(dir_ / "logs/n.mf4", "NMEA0003", 1, 1, kNoon, timed(1, 0.25, 3, true, raws));

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Count = bytes 0-1 (0x00, 0x01); Far = bytes 219-222 as signed 32 bits: -16.
  EXPECT_EQ(outputTree(), (std::map<std::string, std::string>{
                              {"NMEA0003_out/CAN3_Position" + kDay + "00000001_00000001.csv",
                               "t,Count,Far\n1709985608.750000,256.000000,-16.000000\n"},
                          }));
  EXPECT_NE(r.out.find(tpBlock(1, 0, 0)), std::string::npos) << r.out;
}

// An NMEA 2000 network: a J1939 database whose fast-packet group Position (PGN 0x1F805) comes from
// two senders at once, next to a BAM transfer on the same channel and ISO-TP on a second channel.
TEST_F(TpRun, FastPacketsOfTwoSendersBesideBamAndIsoTpInterleaved) {
  writeFile(dir_ / "can1-nmea.dbc",
            std::string(kJ1939Dbc) + "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n" +
                "BO_ 2381841664 Position: 223 Vector__XXX\n"
                " SG_ Count : 0|16@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                " SG_ Far : 1752|32@1- (1,0) [0|0] \"\" Vector__XXX\n"
                "BA_ \"TransportProtocolType\" BO_ 2381841664 \"NMEATP\";\n");
  writeFile(dir_ / "can2-diag.dbc", kIsoTpDbc);
  auto fastPacket = [](std::uint32_t id, int sequenceId, const std::string& payload) {
    std::vector<Raw> raws{{id, bytes({sequenceId << 5, 223}) + payload.substr(0, 6)}};
    for (int counter = 1; counter <= 31; ++counter) {
      raws.push_back({id, static_cast<char>((sequenceId << 5) | counter) +
                              payload.substr(6 + static_cast<std::size_t>(counter - 1) * 7, 7)});
    }
    return raws;
  };
  std::string position25 = counting(223, 0);
  position25.replace(219, 4, bytes({0xF0, 0xFF, 0xFF, 0xFF}));
  writeLog(dir_ / "logs/n.mf4", "NMEA0008", 1, 1, kNoon,
           merged({timed(1.0, 0.5, 1, true, fastPacket(0x0DF80525, 1, position25)),
                   timed(1.25, 0.5, 1, true, fastPacket(0x0DF80526, 2, counting(223, 0x10))),
                   timed(1.125, 1.0, 1, true,
                         j1939Transfer(0x20, 0x27, 0xFF, 0xFF10, counting(20, 0x10))),
                   timed(1.375, 1.0, 2, false, isoTpFrames(0x7E8, counting(19, 0x30), '\xAA'))}));

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Sender 0x26: Count = 0x1110; Far = bytes EB EC ED EE as signed 32 bits.
  const std::string d = "NMEA0008_out/";
  const std::string f = kDay + "00000001_00000001.csv";
  EXPECT_EQ(
      outputTree(),
      (std::map<std::string, std::string>{
          {d + "CAN1_Position_S25" + f, "t,Count,Far\n1709985616.500000,256.000000,-16.000000\n"},
          {d + "CAN1_Position_S26" + f,
           "t,Count,Far\n1709985616.750000,4368.000000,-286397205.000000\n"},
          {d + "CAN1_Bulk_S27" + f, "t,Head,Tail\n1709985604.125000,4368.000000,4497.000000\n"},
          {d + "CAN2_Diag" + f, "t,Lead,Word\n1709985603.375000,48.000000,4240.250000\n"},
      }));
  EXPECT_NE(r.out.find(tpBlock(4, 0, 0)), std::string::npos) << r.out;
}

TEST_F(TpRun, MuxCarrierOverIsoTpHoldsAnIsoTpMessageAndAPlainFrame) {
  writeFile(dir_ / "can4-carrier.dbc", kCarrierDbc);
  writeFile(dir_ / "can5-muxed.dbc", kMuxedDbc);
  writeFile(dir_ / "can6-muxed.dbc", kMuxedDbc);
  // Records: index 0 (channel 5) 0x7E9 DLC 8 with the inner first frame; index 1 (channel 6)
  // 0x123 DLC 2; index 0 with the inner consecutive frame, its last byte filler.
  const std::string carrier =
      bytes({0x04, 0x07, 0xE9, 0x10, 0x0C, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}) +
      bytes({0x21, 0x01, 0x23, 0x34, 0x12}) +
      bytes({0x04, 0x07, 0xE9, 0x21, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xCC});
  const std::vector<Raw> carrierFrames = isoTpFrames(0x600, carrier, '\x55');
  ASSERT_EQ(carrierFrames.size(), 4u);
  writeLog(dir_ / "logs/m.mf4", "MUX00004", 1, 1, kNoon, timed(1, 1, 4, false, carrierFrames));

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Both records take the time of the carrier's last frame.
  const std::string d = "MUX00004_out/";
  const std::string f = kDay + "00000001_00000001.csv";
  EXPECT_EQ(outputTree(),
            (std::map<std::string, std::string>{
                {d + "CAN5_Inner" + f, "t,A,B\n1709985604.000000,160.000000,171.000000\n"},
                {d + "CAN6_Plain" + f, "t,V\n1709985604.000000,4660.000000\n"},
            }));
  EXPECT_NE(r.out.find(tpBlock(2, 0, 0)), std::string::npos) << r.out;
}

TEST_F(TpRun, SessionsLastIntoAContinuedFileAndEndAtANewOne) {
  writeFile(dir_ / "can2-diag.dbc", kIsoTpDbc);
  const std::vector<Raw> first = isoTpFrames(0x7E8, counting(19, 0x30), '\xAA');
  const std::vector<Raw> second = isoTpFrames(0x7E8, counting(19, 0x60), '\xAA');
  // File 1: first frame. File 2 (next split): the rest, then the start of a second message.
  // File 3 (another session): the second message's last frame meets no open session.
  writeLog(dir_ / "logs/f1.mf4", "CONT0005", 1, 1, kNoon, timed(1, 1, 2, false, {first[0]}));
  writeLog(dir_ / "logs/f2.mf4", "CONT0005", 1, 2, kNoon + 10,
           timed(1, 1, 2, false, {first[1], first[2], second[0], second[1]}));
  writeLog(dir_ / "logs/f3.mf4", "CONT0005", 7, 1, kNoon + 20, timed(1, 1, 2, false, {second[2]}));

  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(outputTree(), (std::map<std::string, std::string>{
                              {"CONT0005_out/CAN2_Diag" + kDay + "00000001_00000001.csv",
                               "t,Lead,Word\n1709985612.000000,48.000000,4240.250000\n"},
                          }));
  EXPECT_NE(r.out.find(tpBlock(1, 1, 0)), std::string::npos) << r.out;
}

TEST_F(TpRun, WithoutTransportProtocolsTheSummaryShowsZeros) {
  writeFile(dir_ / "plain.dbc", std::string(kCanHeader) +
                                    "BO_ 2024 Diag: 8 Vector__XXX\n"
                                    " SG_ Lead : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
                                    " SG_ Tail : 56|8@1+ (1,0) [0|0] \"\" Vector__XXX\n");
  // A LIN database's transport-protocol messages are not registered.
  writeFile(dir_ / "lin.dbc",
            "BA_DEF_  \"BusType\" STRING ;\n"
            "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
            "BA_ \"BusType\" \"LIN\";\n"
            "BO_ 33 Door: 8 Vector__XXX\n"
            " SG_ Lead : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
            " SG_ Tail : 56|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
            "BA_ \"TransportProtocolType\" BO_ 33 \"ISOTP\";\n");
  // Both frames look like ISO-TP single frames of 3 bytes; they must stay whole.
  const std::string data = bytes({0x03, 0x11, 0x22, 0x33, 0, 0, 0, 0x77});
  writeLog(dir_ / "logs/p.mf4", "PLAIN006", 1, 1, kNoon,
           {canFrame(1, 1, 0x7E8, false, data), linFrame(2, 1, 0x21, data)});
  const std::string f = kDay + "00000001_00000001.csv";
  struct Case {
    std::vector<std::string> dbcs;
    std::map<std::string, std::string> tree;
  } cases[] = {
      {{"--dbc-can1=" + (dir_ / "plain.dbc")},
       {{"PLAIN006_out/CAN1_Diag" + f, "t,Lead,Tail\n1709985601.000000,3.000000,119.000000\n"}}},
      {{"--dbc-can1=" + (dir_ / "plain.dbc"), "--dbc-lin1=" + (dir_ / "lin.dbc")},
       {{"PLAIN006_out/CAN1_Diag" + f, "t,Lead,Tail\n1709985601.000000,3.000000,119.000000\n"},
        {"PLAIN006_out/LIN1_Door" + f, "t,Lead,Tail\n1709985602.000000,3.000000,119.000000\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbcs.back());
    std::filesystem::remove_all(dir_ / "PLAIN006_out");
    std::vector<std::string> args = c.dbcs;
    args.push_back("logs");
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(outputTree(), c.tree);
    EXPECT_NE(r.out.find(tpBlock(0, 0, 0)), std::string::npos) << r.out;
  }
}

}  // namespace
