/*
 * Tests dbcLoad, which reads DBC text from a Stream into a MessageDb. Each test loads a text
 * through a memory stream and checks the bus type, message keys, signal placement under
 * multiplexors, decoded values and the exact log lines. decodeText, decodeValues and shape render
 * results as comparable values, and message looks a key up without stopping the test.
 * placeLiterally rebuilds the expected database from the parser's raw records with a slow
 * repeat-until-stable loop, and a randomized test requires dbcLoad to match its JSON dump and log.
 * The last test feeds streams whose reads or size fail.
 */
#include "decoding/dbc_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoding/db_json.h"
#include "decoding/dbc_parser.h"
#include "decoding/signal_decode.h"
#include "platform/stream.h"
#include "tests/decoding/log_capture.h"

namespace {

// Writes the text into a fresh memory stream and seeks back to offset 0 so dbcLoad reads from the
// start. An empty text leaves the stream empty. The result is null when loading fails.
MessageDbPtr load(const std::string& text) {
  StreamPtr stream(memoryStreamCreate());
  if (!text.empty()) streamWrite(stream.get(), text.data(), text.size());
  streamSeek(stream.get(), 0, 0);
  return MessageDbPtr(dbcLoad(stream.get()));
}

// "name=value" for every decoded value, in order.
std::string decodeText(MessageDb* db, MessageKey key, const std::vector<unsigned char>& payload) {
  // "(none)" separates a missing result from a result without values, which gives an empty string.
  DecodeResultPtr result(dbDecodeMessage(db, key, payload.data(), payload.size()));
  if (!result) return "(none)";
  std::string out;
  for (const DecodedSignal& v : *result->values) {
    char number[64];
    std::snprintf(number, sizeof number, "%g", v.value);
    out += (out.empty() ? "" : " ") + v.name + "=" + number;
  }
  return out;
}

// Names of a signal list with their groups, as "A M{1-1:B C} D".
std::string shape(const SignalVector& signals) {
  std::string out;
  for (const DbSignal& s : signals) {
    out += (out.empty() ? "" : " ") + s.name;
    if (s.groups->empty()) continue;
    out += "{";
    for (std::size_t g = 0; g < s.groups->size(); ++g) {
      const MuxGroup& group = (*s.groups)[g];
      out += (g ? ";" : "") + std::to_string(group.from) + "-" + std::to_string(group.to) + ":" +
             shape(*group.signals);
    }
    out += "}";
  }
  return out;
}

// Records a failure for a missing key and returns an empty static message, so the test continues
// instead of dereferencing null.
const DbMessage& message(MessageDb* db, MessageKey key) {
  static const DbMessage none;
  const DbMessage* m = dbFindMessage(db, key);
  EXPECT_NE(m, nullptr) << key;
  return m ? *m : none;
}

// Logged whenever no usable string BusType is given; tests without a BusType line expect it first.
constexpr const char* kNoBusType = "W \"BusType\" attribute not set. Defaulting to \"CAN\"";

TEST(DbcLoader, CanDatabaseDecodesAllValueTypes) {
  LogCapture log;
  // No BusType attribute here, so the loader warns and uses CAN; the comment and value-description
  // lines do not change decoding.
  MessageDbPtr db = load(
      "VERSION \"\"\n"
      "NS_ :\n  CM_\n\n"
      "BU_: ECU\n"
      "BO_ 100 Engine: 8 ECU\n"
      " SG_ Speed : 0|16@1+ (0.1,-40) [-40|6513.5] \"km/h\" ABS\n"
      " SG_ Torque : 23|12@0- (2,0) [-4096|4094] \"Nm\" ABS\n"
      " SG_ Temp : 32|8@1- (1,0) [-128|127] \"\" ABS\n"
      "BO_ 2566844672 Floats: 16 ECU\n"
      " SG_ F32 : 7|32@0+ (1,0) [0|0] \"\" ABS\n"
      " SG_ F64 : 32|64@1+ (1,0) [0|0] \"\" ABS\n"
      "CM_ SG_ 100 Speed \"vehicle speed\";\n"
      "VAL_ 100 Temp 0 \"cold\" ;\n"
      "SIG_VALTYPE_ 2566844672 F32 : 1;\n"
      "SIG_VALTYPE_ 2566844672 F64 : 2;\n");
  ASSERT_TRUE(db);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kNoBusType});
  EXPECT_EQ(db->busType, DbBusType::Can);

  // Speed raw 0x0190 = 400 -> 0; Torque (Motorola from bit 23, 12 bits) raw 0xFFE -> -2 * 2;
  // Temp raw 0x9C = -100.
  EXPECT_EQ(decodeText(db.get(), 100, {0x90, 0x01, 0xFF, 0xE0, 0x9C, 0, 0, 0}),
            "Speed=0 Torque=-4 Temp=-100");
  // 2566844672 is 0x98FEF100; with bit 31 set, the CAN rule keeps the identifier as the key.
  const DbMessage& floats = message(db.get(), 0x98FEF100);  // extended: CAN rule
  EXPECT_EQ(floats.name, "Floats");
  EXPECT_EQ((floats.signals)[0].def.valueType, SignalValueType::Float32);
  // F32 is Motorola with start bit 7, yet its stored start bit is 0.
  EXPECT_EQ((floats.signals)[0].def.startBit, 0u);
  EXPECT_EQ((floats.signals)[1].def.valueType, SignalValueType::Double64);
  std::vector<unsigned char> payload = {0x3F, 0xC0, 0x00, 0x00};  // 1.5f, Motorola
  const double d = -2.25;
  payload.resize(16);
  // Copies the double's bytes to offset 4, where the Intel double at bit 32 reads them back as
  // -2.25.
  std::memcpy(&payload[4], &d, 8);
  EXPECT_EQ(decodeText(db.get(), 0x98FEF100, payload), "F32=1.5 F64=-2.25");
}

TEST(DbcLoader, J1939DatabaseKeysByParameterGroup) {
  LogCapture log;
  // BusType CAN together with ProtocolType J1939 gives a CanPgn database with no log lines; this
  // head is reused below with one message appended.
  const std::string head =
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_DEF_  \"ProtocolType\" STRING ;\n"
      "BA_DEF_DEF_  \"BusType\" \"\";\n"
      "BA_ \"BusType\" \"CAN\";\n"
      "BA_ \"ProtocolType\" \"J1939\";\n"
      "BO_ 2364540158 EEC1: 8 Engine\n"
      " SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n"
      "BO_ 2565799937 TSC1: 8 Engine\n";
  MessageDbPtr db = load(head);
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(db->busType, DbBusType::CanPgn);
  // 0x8CF00400 (extended, PGN 0xF004) and 0x98EF0001 (PDU1, destination dropped).
  EXPECT_EQ(decodeText(db.get(), 0x80F00400, {0, 0, 0, 0x40, 0x1F, 0, 0, 0}), "EngineSpeed=1000");
  EXPECT_EQ(message(db.get(), 0x80EF0000).name, "TSC1");
  EXPECT_EQ(dbDumpJson(db.get()).substr(0, 17), "{\"bus\":\"CAN-PGN\",");

  // Same parameter group from another source address: the whole load fails.
  log.clear();
  // EEC1_b's DBC id 0x8CF004FF differs from EEC1's only in the last byte, so both map to key
  // 0x80F00400 (2163213312); the collision makes dbcLoad return null rather than keep either
  // message.
  EXPECT_FALSE(load(head + "BO_ 2364540159 EEC1_b: 8 Other\n"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"E Message key collision: 2163213312 (EEC1_b, EEC1)",
                                      "E Failed to add message EEC1_b with DBC key: 8CF004FF "
                                      "and DB key: 80F00400"}));
}

TEST(DbcLoader, BusTypeAndProtocolTypeValues) {
  struct Case {
    const char* busType;   // null: no BusType line
    const char* protocol;  // null: no ProtocolType line
    DbBusType expected;
    std::vector<std::string> log;
  };
  // BusType matches regardless of case ("can fd"), but ProtocolType must match exactly ("j1939"
  // stays CAN). J1939 does not turn a LIN bus into CanPgn. A leading space makes the BusType
  // unknown, which is logged and then defaulted; an empty value or no line only gets the default
  // warning.
  const Case cases[] = {
      {"LIN", nullptr, DbBusType::Lin, {}},
      {"can fd", nullptr, DbBusType::Can, {}},
      {"CAN FD", "J1939", DbBusType::CanPgn, {}},
      {"CAN", "j1939", DbBusType::Can, {}},
      {"LIN", "J1939", DbBusType::Lin, {}},
      {" CAN", nullptr, DbBusType::Can, {"E Unknown \"BusType\": \" CAN\"", kNoBusType}},
      {"", nullptr, DbBusType::Can, {kNoBusType}},
      {nullptr, "J1939", DbBusType::CanPgn, {kNoBusType}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busType ? c.busType : "(none)");
    std::string text = "BA_DEF_  \"BusType\" STRING ;\nBA_DEF_  \"ProtocolType\" STRING ;\n";
    if (c.busType) text += std::string("BA_ \"BusType\" \"") + c.busType + "\";\n";
    if (c.protocol) text += std::string("BA_ \"ProtocolType\" \"") + c.protocol + "\";\n";
    text += "BO_ 127 M: 8 X\n";
    LogCapture log;
    MessageDbPtr db = load(text);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->busType, c.expected);
    EXPECT_EQ(log.lines(), c.log);
  }

  // A BusType attribute that is not a string does not count.
  LogCapture log;
  // BusType is defined as INT here, so the value 3 is not read as a bus type and the default
  // warning appears.
  MessageDbPtr db = load("BA_DEF_  \"BusType\" INT 0 3;\nBA_ \"BusType\" 3;\n");
  EXPECT_EQ(db->busType, DbBusType::Can);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kNoBusType});
}

TEST(DbcLoader, LinDatabaseKeysBySixBits) {
  MessageDbPtr db = load(
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_ \"BusType\" \"LIN\";\n"
      "BO_ 50 LinFrame: 2 Master\n"
      " SG_ Pos : 0|10@1+ (1,0) [0|1023] \"\" Slave\n");
  ASSERT_TRUE(db);
  // The 10-bit Intel signal over 0xFF, 0x02 reads 0x2FF = 767.
  EXPECT_EQ(decodeText(db.get(), 50, {0xFF, 0x02}), "Pos=767");
  // LIN keeps the low six bits (0x7F gives 0x3F). CAN keeps an id with bit 31 set and drops high
  // bits otherwise (0x923 gives 0x123). CanPgn keeps bit 31 and the 0xEA byte, clearing the
  // priority bits and the two low bytes.
  EXPECT_EQ(dbcMsgKey2DbMsgKey(DbBusType::Lin, 0x7F), 0x3Fu);
  EXPECT_EQ(dbcMsgKey2DbMsgKey(DbBusType::Can, 0x80000123), 0x80000123u);
  EXPECT_EQ(dbcMsgKey2DbMsgKey(DbBusType::Can, 0x923), 0x123u);
  EXPECT_EQ(dbcMsgKey2DbMsgKey(DbBusType::CanPgn, 0x98EA00F9), 0x80EA0000u);
}

TEST(DbcLoader, TransportProtocolAndIgnoreAttributes) {
  LogCapture log;
  // MessageIgnore defaults to 1, so every message except message 1 is ignored; SignalIgnore
  // defaults to 0 and is set only for T.
  MessageDbPtr db = load(
      "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
      "BA_DEF_ BO_  \"MessageIgnore\" INT 0 1;\n"
      "BA_DEF_ SG_  \"SignalIgnore\" INT 0 1;\n"
      "BA_DEF_DEF_  \"MessageIgnore\" 1;\n"
      "BA_DEF_DEF_  \"SignalIgnore\" 0;\n"
      "BO_ 1 Mux: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ T : 8|8@1+ (1,0) [0|0] \"\" X\n"
      "BO_ 2 Bare: 8 X\n"
      "BO_ 3 Iso: 8 X\n"
      "BO_ 4 Nmea: 8 X\n"
      "BO_ 5 Lower: 8 X\n"
      "BO_ 6 Plain: 8 X\n"
      "BA_ \"TransportProtocolType\" BO_ 1 \"MUXTP#1:2:3:4\";\n"
      "BA_ \"TransportProtocolType\" BO_ 2 \"MUXTP\";\n"
      "BA_ \"TransportProtocolType\" BO_ 3 \"ISOTP\";\n"
      "BA_ \"TransportProtocolType\" BO_ 4 \"NMEATP\";\n"
      "BA_ \"TransportProtocolType\" BO_ 5 \"isotp\";\n"
      "BA_ \"MessageIgnore\" BO_ 1 0;\n"
      "BA_ \"SignalIgnore\" SG_ 1 T 1;\n");
  ASSERT_TRUE(db);
  // A full MUXTP value and a bare "MUXTP" are both kept whole as the parameter. ISOTP and NMEATP
  // keep an empty parameter. The lower-case "isotp" is rejected with an error and leaves None.
  const std::tuple<MessageKey, TpProtocol, const char*, int> expected[] = {
      {1, TpProtocol::MuxTp, "MUXTP#1:2:3:4", 0},
      {2, TpProtocol::MuxTp, "MUXTP", 1},
      {3, TpProtocol::IsoTp, "", 1},
      {4, TpProtocol::NmeaTp, "", 1},
      {5, TpProtocol::None, "", 1},
      {6, TpProtocol::None, "", 1},
  };
  for (const auto& [key, tp, param, ignored] : expected) {
    SCOPED_TRACE(key);
    const DbMessage& m = message(db.get(), key);
    EXPECT_EQ(m.tpProtocol, tp);
    EXPECT_EQ(m.tpParam, param);
    EXPECT_EQ(m.ignored, ignored);
  }
  EXPECT_EQ(message(db.get(), 1).signals[0].ignored, 0);
  EXPECT_EQ(message(db.get(), 1).signals[1].ignored, 1);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{kNoBusType,
                                      "E \"TransportProtocolType\" \"isotp\" not supported "
                                      "(\"Lower\")"}));

  // Defined as an enumeration, the attribute has no effect.
  MessageDbPtr enumDb = load(
      "BA_DEF_ BO_  \"TransportProtocolType\" ENUM \"ISOTP\";\n"
      "BO_ 3 Iso: 8 X\n"
      "BA_ \"TransportProtocolType\" BO_ 3 0;\n");
  // With TransportProtocolType defined as ENUM, its integer value is ignored and the message keeps
  // None.
  EXPECT_EQ(message(enumDb.get(), 3).tpProtocol, TpProtocol::None);
}

TEST(DbcLoader, IndependentSignalsMessageIsDroppedOnce) {
  LogCapture log;
  // Both messages are named VECTOR__INDEPENDENT_SIG_MSG. Only the one with DBC id 3221225472 and
  // length 0 is dropped, with its signal and one warning; message 5 stays with its signal, so the
  // name alone does not decide.
  MessageDbPtr db = load(
      "BO_ 3221225472 VECTOR__INDEPENDENT_SIG_MSG: 0 Vector__XXX\n"
      " SG_ Lost : 0|8@1+ (1,0) [0|0] \"\" X\n"
      "BO_ 5 VECTOR__INDEPENDENT_SIG_MSG: 8 X\n"
      " SG_ Kept : 0|8@1+ (1,0) [0|0] \"\" X\n");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->messages.size(), 1u);
  EXPECT_EQ(shape(message(db.get(), 5).signals), "Kept");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             kNoBusType, "W Ignoring message: VECTOR__INDEPENDENT_SIG_MSG"}));
}

TEST(DbcLoader, SimpleMultiplexingPlacesSignalsBeforeTheirMultiplexor) {
  LogCapture log;
  MessageDbPtr db = load(
      "BO_ 100 M: 8 X\n"
      " SG_ Early m2 : 16|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ A : 8|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Mux M : 0|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ One m1 : 16|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Two m2 : 24|8@1+ (1,0) [0|0] \"\" X\n");
  ASSERT_TRUE(db);
  // Early is written before Mux exists, so it is placed on a later pass and lands after Two in
  // group 2-2; decoding follows this stored order, not the file order.
  EXPECT_EQ(shape(message(db.get(), 100).signals), "A Mux{1-1:One;2-2:Two Early}");
  EXPECT_EQ(decodeText(db.get(), 100, {2, 10, 20, 30}), "A=10 Mux=2 Two=30 Early=20");
  // With Mux=1 only group 1-1 decodes, so Two and Early are skipped.
  EXPECT_EQ(decodeText(db.get(), 100, {1, 10, 20, 30}), "A=10 Mux=1 One=20");
  EXPECT_EQ(log.lines(), std::vector<std::string>{kNoBusType});
}

TEST(DbcLoader, ExtendedMultiplexingWithNestedMultiplexor) {
  LogCapture log;
  // Each SG_MUL_VAL_ line names a signal, its multiplexor and a range, chaining Sub under Top,
  // Inner under Sub and Deep under Inner.
  MessageDbPtr db = load(
      "BO_ 100 M: 8 X\n"
      " SG_ Inner m1M : 16|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Deep m0 : 24|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Top M : 0|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Sub M : 8|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ S1 m0 : 32|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Backwards m0 : 40|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Plain m7 : 48|8@1+ (1,0) [0|0] \"\" X\n"
      "BO_ 200 Other: 8 X\n"
      " SG_ Mux1 M : 0|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ S1 m0 : 8|8@1+ (1,0) [0|0] \"\" X\n"
      "SG_MUL_VAL_ 100 Inner Sub 3-3;\n"
      "SG_MUL_VAL_ 100 Sub Top 1-2;\n"
      "SG_MUL_VAL_ 100 Deep Inner 5-9;\n"
      "SG_MUL_VAL_ 999 S1 Top 3-5;\n"
      "SG_MUL_VAL_ 100 Backwards Top 5-3;\n");
  ASSERT_TRUE(db);
  // Range lines decide group and multiplexor whatever message id they carry; "Plain" has no
  // range line and uses the message's top-level multiplexor.
  EXPECT_EQ(shape(message(db.get(), 100).signals),
            "Top{1-2:Sub{3-3:Inner{5-9:Deep}};3-5:S1;7-7:Plain}");
  // The range line for S1 names "Top", which message 200 does not have.
  EXPECT_EQ(shape(message(db.get(), 200).signals), "Mux1");
  // Top=2 falls in 1-2 and selects Sub=3; that selects Inner=5 through 3-3, which selects Deep=40
  // through 5-9. With Top=4 only the 3-5 group applies, and S1 reads byte 4 as 50.
  EXPECT_EQ(decodeText(db.get(), 100, {2, 3, 5, 40, 50, 60, 70}), "Top=2 Sub=3 Inner=5 Deep=40");
  EXPECT_EQ(decodeText(db.get(), 100, {4, 3, 5, 40, 50, 60, 70}), "Top=4 S1=50");
  // The range for Backwards runs from 5 down to 3, and the signal is not loaded.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kNoBusType, "E Failed to load signal Backwards",
                                                   "E Failed to load signal S1"}));
}

TEST(DbcLoader, SignalsMustFitTheirMessage) {
  LogCapture log;
  // M is 8 bytes, 64 bits. LastByte ends exactly at bit 64, while TooFar would end at bit 65. The
  // second LastByte repeats a name already present and is dropped without a log line. Orphan is
  // multiplexed, but M has no multiplexor.
  MessageDbPtr db = load(
      "BO_ 1 M: 8 X\n"
      " SG_ LastByte : 56|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ TooFar : 57|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ MotoLast : 63|8@0+ (1,0) [0|0] \"\" X\n"
      " SG_ MotoFirst : 0|8@0+ (1,0) [0|0] \"\" X\n"
      " SG_ Zero : 0|0@1+ (1,0) [0|0] \"\" X\n"
      " SG_ LastByte : 0|8@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Orphan m1 : 0|8@1+ (1,0) [0|0] \"\" X\n"
      "BO_ 2 Huge: 536870912 X\n"
      " SG_ Fits : 4000|8@1+ (1,0) [0|0] \"\" X\n"
      "BO_ 9 Unused: 8 X\n"
      " SG_ Ghost : 0|8@1+ (1,0) [0|0] \"\" X\n");
  ASSERT_TRUE(db);
  EXPECT_EQ(shape(message(db.get(), 1).signals), "LastByte MotoLast MotoFirst Zero");
  // MotoLast, Motorola with start bit 63, is stored with start bit 56.
  EXPECT_EQ(message(db.get(), 1).signals[1].def.startBit, 56u);
  // Huge's length of 536870912 bytes lets a signal start at bit 4000.
  EXPECT_EQ(shape(message(db.get(), 2).signals), "Fits");
  // Too long: logged in each of the two passes, then reported once; the multiplexed signal
  // without multiplexor is reported once.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             kNoBusType, "F Failed to add signal TooFar to message M",
                             "F Failed to add signal TooFar to message M",
                             "E Failed to load signal TooFar", "E Failed to load signal Orphan"}));
  // A zero-length signal is stored, and its decoding fails (MotoFirst: bit 0 of byte 0, then
  // bits 7..1 of byte 1).
  log.clear();
  // Every byte is 1, so MotoFirst takes the 1 in bit 0 of byte 0 as its top bit and seven zero
  // bits from byte 1, giving 1 << 7 = 128; Zero yields no value.
  EXPECT_EQ(decodeText(db.get(), 1, std::vector<unsigned char>(8, 1)),
            "LastByte=1 MotoLast=1 MotoFirst=128");
}

TEST(DbcLoader, ValueTypeLinesTakeTheFirstOfASignal) {
  // The first SIG_VALTYPE_ line per signal wins: F becomes Float32, K's first line (0) leaves it
  // Signed and its later 1 is ignored, and the line for message 2 does not touch message 1's F.
  MessageDbPtr db = load(
      "BO_ 1 M: 8 X\n"
      " SG_ F : 0|32@1- (1,0) [0|0] \"\" X\n"
      " SG_ K : 32|32@1- (1,0) [0|0] \"\" X\n"
      "SIG_VALTYPE_ 1 F : 1;\n"
      "SIG_VALTYPE_ 1 K : 0;\n"
      "SIG_VALTYPE_ 1 K : 1;\n"
      "SIG_VALTYPE_ 2 F : 2;\n");
  ASSERT_TRUE(db);
  const SignalVector& s = message(db.get(), 1).signals;
  EXPECT_EQ(s[0].def.valueType, SignalValueType::Float32);
  EXPECT_EQ(s[1].def.valueType, SignalValueType::Signed);
}

TEST(DbcLoader, MultiplexingNestsOnlyToABoundedDepth) {
  // A chain of 40 multiplexors, each inside the group of the one before it.
  std::string text = "BO_ 1 M: 8 X\n SG_ L0 M : 0|1@1+ (1,0) [0|0] \"\" X\n";
  // Each of L1 to L39 is both multiplexed (m0) and a multiplexor (M), and its range line places it
  // in group 0-0 of the previous level.
  for (int i = 1; i < 40; ++i)
    text += " SG_ L" + std::to_string(i) + " m0M : 0|1@1+ (1,0) [0|0] \"\" X\n";
  for (int i = 1; i < 40; ++i)
    text += "SG_MUL_VAL_ 1 L" + std::to_string(i) + " L" + std::to_string(i - 1) + " 0-0;\n";
  LogCapture log(5);
  MessageDbPtr db = load(text);
  ASSERT_TRUE(db);
  std::vector<std::string> expected;
  // L0 to L32 load and L33 to L39 are each reported, so nesting stops after 33 levels.
  for (int i = 33; i < 40; ++i) expected.push_back("E Failed to load signal L" + std::to_string(i));
  EXPECT_EQ(log.lines(), expected);
  // A single zero byte selects group 0 at every level, so each loaded level decodes: 33 values.
  DecodeResultPtr result(dbDecodeMessage(db.get(), 1, "\0", 1));
  EXPECT_EQ(result->values->size(), 33u);
}

// The placement passes read literally: every pass walks every signal line and searches the
// message's signals by name. The loader must build the same database and log the same lines.
std::pair<std::string, std::vector<std::string>> placeLiterally(std::string text) {
  // Parses into raw records without dbcLoad and adds every message under the CAN key rule, with
  // bit 31 as the extended flag.
  DbcParseContextPtr c(dbcParseContextCreate());
  dbcParseText(c.get(), text.data(), text.size());
  MessageDbPtr db(dbCreate(DbBusType::Can));
  auto key = [](std::uint32_t id) { return canMessageKey(id, (id >> 31) != 0); };
  for (const DbcMessageRecord& m : c->messages)
    dbAddMessage(db.get(), m.name, key(m.id), m.length, &m.tp, 0);
  // A multiplexor that is itself the signal of some range line counts as multiplexed, whichever
  // message the line names.
  for (DbcSignalRecord& s : c->signals) {
    for (const DbcMuxRangeRecord& r : c->muxRanges) {
      if (s.isMultiplexor && s.name == r.signalName) s.isMultiplexed = true;
    }
  }
  std::vector<std::string> log;
  // Repeats full passes until one adds nothing, so a signal whose multiplexor appears later in the
  // file is placed on a later pass. A signal already present by name is skipped each time, and so
  // is one whose message is missing.
  for (bool progress = true; progress;) {
    progress = false;
    for (const DbcSignalRecord& s : c->signals) {
      DbMessage* m = dbFindMessage(db.get(), key(s.messageId));
      if (!m || dbFindSignal(&m->signals, s.name)) continue;
      SignalVector* target = &m->signals;
      if (s.isMultiplexed) {
        std::string switchName;
        std::uint32_t from = s.muxValue, to = s.muxValue;
        const DbcMuxRangeRecord* range = nullptr;
        for (const DbcMuxRangeRecord& r : c->muxRanges) {
          // The first range line naming the signal wins, whatever message id it carries.
          if (!range && r.signalName == s.name) range = &r;
        }
        if (range) {
          switchName = range->switchName;
          from = range->from;
          to = range->to;
        } else {
          // Without a range line, the multiplexor is the message's first multiplexor that is not
          // itself multiplexed, and the group is the signal's own mux value for both from and to.
          const DbcSignalRecord* sw = nullptr;
          for (const DbcSignalRecord& o : c->signals) {
            if (!sw && o.messageId == s.messageId && o.isMultiplexor && !o.isMultiplexed) sw = &o;
          }
          if (!sw) continue;
          switchName = sw->name;
        }
        DbSignal* sw = dbFindSignal(&m->signals, switchName);
        if (!sw) continue;
        MuxGroup* group = dbFindMuxGroup(sw->groups.get(), from, to);
        if (!group) group = dbAddMuxGroup(sw->groups.get(), from, to);
        if (!group) continue;
        target = group->signals.get();
      }
      // The fit check comes before the add, so a signal that never fits is logged again on every
      // pass, giving the repeated F lines expected above.
      if (m->length * 8 < s.def.startBit + s.def.bitLength) {
        log.push_back("F Failed to add signal " + s.name + " to message " + m->name);
        continue;
      }
      // Only a successful add counts as progress; a failed add lets the loop end.
      if (dbAddSignal(target, s.name, &s.def, s.ignored)) progress = true;
    }
  }
  // After the passes, each signal line whose name is still not found in its message is logged once
  // as not loaded.
  for (const DbcMessageRecord& m : c->messages) {
    DbMessage* message = dbFindMessage(db.get(), key(m.id));
    for (const DbcSignalRecord& s : c->signals) {
      if (key(s.messageId) == key(m.id) && !dbFindSignal(&message->signals, s.name))
        log.push_back("E Failed to load signal " + s.name);
    }
  }
  return {dbDumpJson(db.get()), log};
}

TEST(DbcLoader, PlacementMatchesTheLiteralPasses) {
  // A fixed seed makes the 300 texts the same on every run.
  std::mt19937 rng(2024);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
  const char* indicators[] = {"", "", "M", "m0", "m1", "m2", "m1M", "m0M"};
  for (int round = 0; round < 300; ++round) {
    // Starts with a signal line before any message line, so both sides must treat it alike.
    std::string text = " SG_ A : 0|8@1+ (1,0) [0|0] \"\" X\n";  // before any message
    for (int m = 1; m <= 3; ++m) {
      // Lengths of 1 to 8 bytes against start bits 0 to 69 and lengths of 1 to 16 bits make many
      // signals overflow, and eight names make duplicates frequent.
      text += "BO_ " + std::to_string(m) + " Msg" + std::to_string(m) + ": " +
              std::to_string(1 + pick(8)) + " X\n";
      for (int i = pick(12); i > 0; --i) {
        const std::string indicator = indicators[pick(8)];
        text += std::string(" SG_ ") + names[pick(8)] + (indicator.empty() ? "" : " ") + indicator +
                " : " + std::to_string(pick(70)) + "|" + std::to_string(1 + pick(16)) + "@" +
                std::to_string(pick(2)) + "+ (1,0) [0|0] \"\" X\n";
      }
    }
    // Range lines use message ids 0 to 3 and end between from - 1 and from + 1, so some ranges run
    // backwards.
    for (int i = pick(6); i > 0; --i) {
      const int from = pick(3);
      text += "SG_MUL_VAL_ " + std::to_string(pick(4)) + " " + names[pick(8)] + " " +
              names[pick(8)] + " " + std::to_string(from) + "-" +
              std::to_string(from + pick(3) - 1) + ";\n";
    }
    SCOPED_TRACE(text);
    const auto [json, lines] = placeLiterally(text);
    LogCapture log;
    MessageDbPtr db = load(text);
    ASSERT_TRUE(db);
    EXPECT_EQ(dbDumpJson(db.get()), json);
    // Drops the BusType warning, which placeLiterally never produces; every remaining line must
    // match in content and order.
    std::vector<std::string> got(log.lines().begin() + 1, log.lines().end());  // after BusType
    EXPECT_EQ(got, lines);
  }
}

// Decoded values with their names, for exact comparisons.
using NamedValues = std::vector<std::pair<std::string, double>>;
NamedValues decodeValues(MessageDb* db, MessageKey key, const std::vector<unsigned char>& payload) {
  DecodeResultPtr result(dbDecodeMessage(db, key, payload.data(), payload.size()));
  NamedValues out;
  if (result) {
    for (const DecodedSignal& v : *result->values) out.emplace_back(v.name, v.value);
  }
  return out;
}

// A passenger-car database as a DBC editor writes it: CRLF line ends, tab-indented symbol list,
// Motorola signals, an extended identifier, simple and extended multiplexing, float and double
// signals, a comment over two lines and the usual attribute definitions and defaults.
TEST(DbcLoader, PassengerCarDatabaseDecodesHandComputedValues) {
  std::string text =
      "VERSION \"PT_CAN 1.4\"\n\n\n"
      "NS_ : \n\tNS_DESC_\n\tCM_\n\tBA_DEF_\n\tBA_\n\tVAL_\n\tBA_DEF_DEF_\n\tSIG_VALTYPE_\n"
      "\tSG_MUL_VAL_\n\n"
      "BS_:\n\n"
      "BU_: ECM TCM ABS BCM Tester\n\n"
      "VAL_TABLE_ OnOff 1 \"On\" 0 \"Off\" ;\n\n\n"
      "BO_ 416 ECM_Status: 8 ECM\n"
      " SG_ EngineSpeed : 7|16@0+ (0.25,0) [0|16383.75] \"rpm\"  TCM,ABS\n"
      " SG_ CoolantTemp : 23|8@0+ (1,-40) [-40|215] \"degC\"  BCM\n"
      " SG_ ThrottlePos : 31|10@0+ (0.1,0) [0|102.3] \"%\"  TCM\n"
      " SG_ EngineTorque : 37|14@0- (0.5,0) [-4096|4095.5] \"Nm\"  TCM\n"
      " SG_ Checksum : 55|4@0+ (1,0) [0|15] \"\"  ABS\n"
      " SG_ Counter : 51|4@0+ (1,0) [0|15] \"\"  ABS\n"
      " SG_ GearReq : 56|3@1+ (1,0) [0|7] \"\"  TCM\n"
      " SG_ Slope : 59|5@1- (0.5,0) [-8|7.5] \"deg\"  TCM\n\n"
      "BO_ 2147484433 BMS_Cells: 8 BCM\n"
      " SG_ CellGroup M : 0|8@1+ (1,0) [0|255] \"\"  BCM\n"
      " SG_ Cell0_V m0 : 8|16@1+ (0.001,0) [0|65.535] \"V\"  BCM\n"
      " SG_ Cell1_V m0 : 24|16@1+ (0.001,0) [0|65.535] \"V\"  BCM\n"
      " SG_ Cell4_V m1 : 8|16@1+ (0.001,0) [0|65.535] \"V\"  BCM\n"
      " SG_ PackTemp : 56|8@1- (1,0) [-128|127] \"degC\"  BCM\n\n"
      "BO_ 1992 Diag_Resp: 8 ECM\n"
      " SG_ ServiceId M : 7|8@0+ (1,0) [0|255] \"\"  Tester\n"
      " SG_ DataId m98M : 15|16@0+ (1,0) [0|65535] \"\"  Tester\n"
      " SG_ Odometer m56577 : 31|24@0+ (0.1,0) [0|1677721.5] \"km\"  Tester\n"
      " SG_ BattVoltage m4352 : 31|16@0+ (0.001,0) [0|65.535] \"V\"  Tester\n\n"
      "BO_ 1201 Nav_Position: 8 BCM\n"
      " SG_ Latitude : 7|32@0- (1,0) [-90|90] \"deg\"  ECM\n"
      " SG_ FuelRate : 32|32@1- (1,0) [0|3276.75] \"l/h\"  ECM\n\n"
      "BO_ 1202 Nav_Longitude: 8 BCM\n"
      " SG_ Longitude : 0|64@1- (1,0) [-180|180] \"deg\"  ECM\n\n"
      "BO_TX_BU_ 416 : ECM,TCM;\n\n"
      "CM_ BO_ 416 \"Engine status,\n"
      "sent every 10 ms\";\n"
      "CM_ SG_ 416 EngineSpeed \"Crankshaft speed\";\n"
      "BA_DEF_ BO_  \"GenMsgCycleTime\" INT 0 65535;\n"
      "BA_DEF_ BU_  \"NodeLayerModules\" STRING ;\n"
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_DEF_ BO_  \"VFrameFormat\" ENUM  \"StandardCAN\",\"ExtendedCAN\",\"reserved\";\n"
      "BA_DEF_ SG_  \"SignalIgnore\" INT 0 1;\n"
      "BA_DEF_ BO_  \"TransportProtocolType\" STRING ;\n"
      "BA_DEF_DEF_  \"GenMsgCycleTime\" 0;\n"
      "BA_DEF_DEF_  \"NodeLayerModules\" \"\";\n"
      "BA_DEF_DEF_  \"BusType\" \"CAN\";\n"
      "BA_DEF_DEF_  \"VFrameFormat\" \"StandardCAN\";\n"
      "BA_DEF_DEF_  \"SignalIgnore\" 0;\n"
      "BA_DEF_DEF_  \"TransportProtocolType\" \"\";\n"
      "BA_ \"BusType\" \"CAN FD\";\n"
      "BA_ \"GenMsgCycleTime\" BO_ 416 10;\n"
      "BA_ \"VFrameFormat\" BO_ 2147484433 1;\n"
      "BA_ \"SignalIgnore\" SG_ 416 Checksum 1;\n"
      "BA_ \"TransportProtocolType\" BO_ 1992 \"ISOTP\";\n"
      "VAL_ 416 GearReq 0 \"P\" 1 \"R\" 2 \"N\" 3 \"D\" ;\n"
      "SIG_VALTYPE_ 1201 Latitude : 1;\n"
      "SIG_VALTYPE_ 1201 FuelRate : 1;\n"
      "SIG_VALTYPE_ 1202 Longitude : 2;\n"
      "SG_MUL_VAL_ 1992 DataId ServiceId 98-98;\n"
      "SG_MUL_VAL_ 1992 Odometer DataId 56577-56577;\n"
      "SG_MUL_VAL_ 1992 BattVoltage DataId 4352-4360;\n";
  // Converts every line end to CRLF; the load must still produce no log lines.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  LogCapture log;
  MessageDbPtr db = load(crlf);
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.lines().empty());
  // "CAN FD" with no ProtocolType gives a CAN database.
  EXPECT_EQ(db->busType, DbBusType::Can);
  EXPECT_EQ(db->messages.size(), 5u);

  // EngineSpeed 0x1F40 * 0.25; CoolantTemp 0x7D - 40; ThrottlePos 0x2A5 (bytes 3 and the top two
  // bits of 4) * 0.1; EngineTorque 14 bits 0x3DA8 = -600, * 0.5; Checksum and Counter the nibbles
  // of byte 6; GearReq bits 0..2 and Slope bits 3..7 (-3 * 0.5) of byte 7.
  const auto status = decodeValues(db.get(), 416, {0x1F, 0x40, 0x7D, 0xA9, 0x7D, 0xA8, 0xC5, 0xED});
  const NamedValues expectedStatus = {{"EngineSpeed", 2000.0},    {"CoolantTemp", 85.0},
                                      {"ThrottlePos", 677 * 0.1}, {"EngineTorque", -300.0},
                                      {"Checksum", 12.0},         {"Counter", 5.0},
                                      {"GearReq", 5.0},           {"Slope", -1.5}};
  EXPECT_EQ(status, expectedStatus);
  // signals[4] is Checksum, marked by SignalIgnore; it still decoded above.
  EXPECT_EQ(message(db.get(), 416).signals[4].ignored, 1);

  // Extended identifier 0x311; the cell group selects the cell voltages, PackTemp comes last.
  const MessageKey bms = canMessageKey(0x311, true);
  // Group 0 selects Cell0_V from bytes 1-2 (0x0FE8 = 4072, times 0.001) and Cell1_V from bytes 3-4
  // (0x0F1C = 3868); PackTemp is the signed byte 0xE7 = -25.
  EXPECT_EQ(decodeText(db.get(), bms, {0x00, 0xE8, 0x0F, 0x1C, 0x0F, 0, 0, 0xE7}),
            "CellGroup=0 Cell0_V=4.072 Cell1_V=3.868 PackTemp=-25");
  // Group 1 reads 0x0FD0 = 4048 for Cell4_V. Group 2 has no signals, so only the unmultiplexed
  // ones decode. The same id without the extended flag finds no message.
  EXPECT_EQ(decodeText(db.get(), bms, {0x01, 0xD0, 0x0F, 0, 0, 0, 0, 0x19}),
            "CellGroup=1 Cell4_V=4.048 PackTemp=25");
  EXPECT_EQ(decodeText(db.get(), bms, {0x02, 0xD0, 0x0F, 0, 0, 0, 0, 0x80}),
            "CellGroup=2 PackTemp=-128");
  EXPECT_EQ(decodeText(db.get(), canMessageKey(0x311, false), {0, 0, 0, 0, 0, 0, 0, 0}), "(none)");

  // Two levels of multiplexing: service 0x62, then the data identifier.
  EXPECT_EQ(decodeText(db.get(), 1992, {0x62, 0xDD, 0x01, 0x00, 0x30, 0x39, 0xAA, 0xAA}),
            "ServiceId=98 DataId=56577 Odometer=1234.5");
  // DataId 0x1105 = 4357 falls in 4352-4360 and selects BattVoltage, 0x30D4 = 12500 times 0.001.
  // In the check before, DataId 0xDD01 = 56577 selects Odometer, 0x003039 = 12345 times 0.1.
  EXPECT_EQ(decodeText(db.get(), 1992, {0x62, 0x11, 0x05, 0x30, 0xD4, 0xAA, 0xAA, 0xAA}),
            "ServiceId=98 DataId=4357 BattVoltage=12.5");
  // Service 0x7F selects no group, so only ServiceId decodes.
  EXPECT_EQ(decodeText(db.get(), 1992, {0x7F, 0x22, 0x31, 0, 0, 0, 0, 0}), "ServiceId=127");

  // Motorola float, Intel float, Intel double.
  const auto position =
      decodeValues(db.get(), 1201, {0xC2, 0x07, 0x79, 0xA7, 0x00, 0x00, 0x4C, 0x41});
  const NamedValues expectedPosition = {{"Latitude", static_cast<double>(-33.8688f)},
                                        {"FuelRate", 12.75}};
  EXPECT_EQ(position, expectedPosition);
  const auto longitude =
      decodeValues(db.get(), 1202, {0xB1, 0xE1, 0xE9, 0x95, 0xB2, 0xE6, 0x62, 0x40});
  const NamedValues expectedLongitude = {{"Longitude", 151.2093}};
  EXPECT_EQ(longitude, expectedLongitude);

  const std::string json = dbDumpJson(db.get());
  // The Motorola start bits 7, 15 and 31 are written as bitpos 0, 8 and 24, and each group sits
  // inside its multiplexor's "multiplexed" array.
  const char* diag =
      "{ \"key\":1992,\"name\":\"Diag_Resp\",\"tp\":\"ISOTP\",\"ignored\":false,\"length\":8,"
      "\"signals\":[{\"name\":\"ServiceId\",\"ignored\":false,\"bitpos\":0,\"bitlen\":8,"
      "\"bigendian\":true,\"signed\":false,\"factor\":1.000000,\"offset\":0.000000,"
      "\"min\":0.000000,\"max\":255.000000,\"multiplexed\":[{\"from\":98,\"to\":98,\"signals\":["
      "{\"name\":\"DataId\",\"ignored\":false,\"bitpos\":8,\"bitlen\":16,\"bigendian\":true,"
      "\"signed\":false,\"factor\":1.000000,\"offset\":0.000000,\"min\":0.000000,"
      "\"max\":65535.000000,\"multiplexed\":[{\"from\":56577,\"to\":56577,\"signals\":["
      "{\"name\":\"Odometer\",\"ignored\":false,\"bitpos\":24,\"bitlen\":24,\"bigendian\":true,"
      "\"signed\":false,\"factor\":0.100000,\"offset\":0.000000,\"min\":0.000000,"
      "\"max\":1677721.500000,\"multiplexed\":[]}]},{\"from\":4352,\"to\":4360,\"signals\":["
      "{\"name\":\"BattVoltage\",\"ignored\":false,\"bitpos\":24,\"bitlen\":16,\"bigendian\":true,"
      "\"signed\":false,\"factor\":0.001000,\"offset\":0.000000,\"min\":0.000000,"
      "\"max\":65.535000,\"multiplexed\":[]}]}]}]}]}]}";
  EXPECT_NE(json.find(diag), std::string::npos) << json;
  // BMS_Cells, which has the largest key, is the last message written.
  EXPECT_EQ(json.find("{ \"key\":2147484433,\"name\":\"BMS_Cells\""), json.rfind("{ \"key\":"));
}

// A J1939 truck database: extended identifiers with source addresses, a PDU1 message keyed
// without its destination address, decoded from identifiers as they appear on the bus.
TEST(DbcLoader, TruckJ1939DatabaseDecodesFramesFromAnySource) {
  LogCapture log;
  // BusType CAN with ProtocolType J1939 gives CanPgn; the VFrameFormat, SPN and cycle-time
  // attributes and the value description produce no log lines.
  MessageDbPtr db = load(
      "VERSION \"\"\n\n\nNS_ :\n\nBS_:\n\nBU_: Engine Transmission Instrument\n\n\n"
      "BO_ 2364540158 EEC1: 8 Engine\n"
      " SG_ EngTorqueMode : 0|4@1+ (1,0) [0|15] \"\" Vector__XXX\n"
      " SG_ DriversDemandEngPercentTorque : 8|8@1+ (1,-125) [-125|125] \"%\" Vector__XXX\n"
      " SG_ ActualEngPercentTorque : 16|8@1+ (1,-125) [-125|125] \"%\" Vector__XXX\n"
      " SG_ EngSpeed : 24|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n"
      " SG_ SrcAddrssOfCntrllngDvcForEngCtrl : 40|8@1+ (1,0) [0|255] \"\" Vector__XXX\n\n"
      "BO_ 2566844926 CCVS1: 8 Instrument\n"
      " SG_ WheelBasedVehicleSpeed : 8|16@1+ (0.00390625,0) [0|250.996] \"km/h\" Vector__XXX\n"
      " SG_ CruiseCtrlActive : 24|2@1+ (1,0) [0|3] \"\" Vector__XXX\n\n"
      "BO_ 2566843904 ET1: 8 Engine\n"
      " SG_ EngCoolantTemp : 0|8@1+ (1,-40) [-40|210] \"deg C\" Vector__XXX\n"
      " SG_ EngFuelTemp1 : 8|8@1+ (1,-40) [-40|210] \"deg C\" Vector__XXX\n"
      " SG_ EngOilTemp1 : 16|16@1+ (0.03125,-273) [-273|1735] \"deg C\" Vector__XXX\n\n"
      "BO_ 2348810243 TSC1: 8 Transmission\n"
      " SG_ EngOverrideCtrlMode : 0|2@1+ (1,0) [0|3] \"\" Engine\n"
      " SG_ EngRqedSpeed_SpeedLimit : 8|16@1+ (0.125,0) [0|8031.875] \"rpm\" Engine\n"
      " SG_ EngRqedTorque_TorqueLimit : 24|8@1+ (1,-125) [-125|125] \"%\" Engine\n\n"
      "CM_ SG_ 2364540158 EngSpeed \"Actual engine speed.\";\n"
      "BA_DEF_ BO_  \"GenMsgCycleTime\" INT 0 3600000;\n"
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_DEF_  \"ProtocolType\" STRING ;\n"
      "BA_DEF_ BO_  \"VFrameFormat\" ENUM  \"StandardCAN\",\"ExtendedCAN\",\"reserved\","
      "\"J1939PG\";\n"
      "BA_DEF_ SG_  \"SPN\" INT 0 524287;\n"
      "BA_DEF_DEF_  \"GenMsgCycleTime\" 0;\n"
      "BA_DEF_DEF_  \"BusType\" \"\";\n"
      "BA_DEF_DEF_  \"ProtocolType\" \"\";\n"
      "BA_DEF_DEF_  \"VFrameFormat\" \"J1939PG\";\n"
      "BA_DEF_DEF_  \"SPN\" 0;\n"
      "BA_ \"ProtocolType\" \"J1939\";\n"
      "BA_ \"BusType\" \"CAN\";\n"
      "BA_ \"VFrameFormat\" BO_ 2364540158 3;\n"
      "BA_ \"SPN\" SG_ 2364540158 EngSpeed 190;\n"
      "VAL_ 2364540158 EngTorqueMode 0 \"Low idle governor\" 1 \"Accelerator pedal\" ;\n");
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(db->busType, DbBusType::CanPgn);
  // Keys are built from bus identifiers, so each decode below shows that the source address does
  // not matter.
  auto key = [](std::uint32_t busId) { return pgnMessageKey(busId, true); };

  // EEC1 from the engine (SA 0x00): torque mode 1, demand 125 - 125, actual 145 - 125,
  // speed 0x1F40 * 0.125.
  EXPECT_EQ(decodeText(db.get(), key(0x0CF00400), {0xF1, 0x7D, 0x91, 0x40, 0x1F, 0x00, 0xFF, 0xFF}),
            "EngTorqueMode=1 DriversDemandEngPercentTorque=0 ActualEngPercentTorque=20 "
            "EngSpeed=1000 SrcAddrssOfCntrllngDvcForEngCtrl=0");
  // CCVS1 from the instrument cluster (SA 0x17): 0x1900 / 256 km/h.
  EXPECT_EQ(decodeText(db.get(), key(0x18FEF117), {0xFF, 0x00, 0x19, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}),
            "WheelBasedVehicleSpeed=25 CruiseCtrlActive=1");
  // ET1: 130 - 40, 80 - 40, 0x2C20 / 32 - 273.
  EXPECT_EQ(decodeText(db.get(), key(0x18FEEE00), {0x82, 0x50, 0x20, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF}),
            "EngCoolantTemp=90 EngFuelTemp1=40 EngOilTemp1=80");
  // TSC1 (PDU1) from the transmission (SA 0x03) to the engine (DA 0x00) and to a retarder
  // (DA 0x0F): one message.
  for (const std::uint32_t busId : {0x0C000003u, 0x0C000F03u}) {
    // Both destinations give the same key, which matches the single TSC1 message.
    EXPECT_EQ(decodeText(db.get(), key(busId), {0x01, 0x40, 0x1F, 0x7D, 0xFF, 0xFF, 0xFF, 0xFF}),
              "EngOverrideCtrlMode=1 EngRqedSpeed_SpeedLimit=1000 EngRqedTorque_TorqueLimit=0");
  }
  // TSC1's key 2147483648 is the smallest here, and its message is written first.
  const std::string head =
      "{\"bus\":\"CAN-PGN\",\"messages\":[{ \"key\":2147483648,\"name\":\"TSC1\",\"tp\":\"\",";
  EXPECT_EQ(dbDumpJson(db.get()).substr(0, head.size()), head);
}

// Any nonzero read returns a single byte, whatever was asked for. A seek with whence 2 lands at
// size plus offset, and tell reports the last seek.
class FailingStream : public Stream {
 public:
  explicit FailingStream(std::int64_t size) : size_(size) {}
  std::int64_t read(void*, std::uint64_t n) override { return n > 0 ? 1 : 0; }
  std::int64_t tell() override { return position_; }
  std::int64_t seek(std::int64_t offset, int whence) override {
    position_ = whence == 2 ? size_ + offset : offset;
    return position_;
  }

 private:
  std::int64_t size_;
  std::int64_t position_ = 0;
};

TEST(DbcLoader, UnreadableOrEmptyInputGivesNoDatabase) {
  LogCapture log;
  EXPECT_EQ(dbcLoad(nullptr), nullptr);
  // A null stream and an empty text both give null without a log line.
  EXPECT_FALSE(load(""));
  EXPECT_TRUE(log.lines().empty());
  FailingStream shortRead(100);
  EXPECT_EQ(dbcLoad(&shortRead), nullptr);
  FailingStream noSize(-1);
  // With size -1 the seek to the end reports -1; both failing streams log the same read error.
  EXPECT_EQ(dbcLoad(&noSize), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"E Could not read DBC-file", "E Could not read DBC-file"}));
  // Text without a single usable line still gives an (empty) database.
  MessageDbPtr db = load("garbage\n\x01\x02\xff\n");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->messages.empty());
}

}  // namespace
