/*
 * Tests dbDumpJson and dbDumpSignals, which write a whole message database or a single signal list
 * as one JSON-like string. Expected strings are compared byte for byte. This pins the field order,
 * the "{ " that opens each message, keys in decimal, numbers with six decimals, and the bus and
 * protocol names. It also pins how multiplexed groups nest inside their multiplexor's
 * "multiplexed" array.
 */
#include "decoding/db_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/signal_defs.h"

namespace {

using testsupport::signalDef;

// Lets a chained signalDef builder be passed inline; ignored defaults to 0, written as
// "ignored":false.
DbSignal* add(SignalVector* signals, const std::string& name, const SignalDef& d,
              std::uint8_t ignored = 0) {
  return dbAddSignal(signals, name, &d, ignored);
}

TEST(DbJson, WholeDatabaseByteForByte) {
  MessageDbPtr db(dbCreate(DbBusType::Can));
  const DbTpSpec none;
  // Key 0x123 is written as 291.
  DbMessage* engine = dbAddMessage(db.get(), "Engine", 0x123, 8, &none, 0);
  add(&engine->signals, "Speed", signalDef(0, 16).scale(0.1, -40).range(0, 6553.5));
  DbSignal* mux = add(&engine->signals, "Mux",
                      signalDef(0, 8)
                          .byteOrder(SignalByteOrder::BigEndian)
                          .valueType(SignalValueType::Signed)
                          .range(-128, 127),
                      1);
  // Group 1-1 under Mux becomes an object with from, to and its own signal list; signals outside
  // any group print an empty array.
  MuxGroup* group = dbAddMuxGroup(mux->groups.get(), 1, 1);
  add(group->signals.get(), "A",
      signalDef(16, 32).valueType(SignalValueType::Float32).scale(2, 0.5).range(-1, 1));
  // B sets no scale or range, so the dump shows factor 1, offset 0 and min and max 0.
  add(group->signals.get(), "B",
      signalDef(0, 64).byteOrder(SignalByteOrder::BigEndian).valueType(SignalValueType::Double64));
  const DbTpSpec isotp{TpProtocol::IsoTp, ""};
  // Only the protocol name is written for Ext, never a parameter; ignored 1 prints true.
  dbAddMessage(db.get(), "Ext", 0x98FEF100, 64, &isotp, 1);

  const std::string expected =
      R"({"bus":"CAN","messages":[)"
      R"({ "key":291,"name":"Engine","tp":"","ignored":false,"length":8,"signals":[)"
      R"({"name":"Speed","ignored":false,"bitpos":0,"bitlen":16,"bigendian":false,"signed":false,)"
      R"("factor":0.100000,"offset":-40.000000,"min":0.000000,"max":6553.500000,"multiplexed":[]},)"
      R"({"name":"Mux","ignored":true,"bitpos":0,"bitlen":8,"bigendian":true,"signed":true,)"
      R"("factor":1.000000,"offset":0.000000,"min":-128.000000,"max":127.000000,"multiplexed":[)"
      R"({"from":1,"to":1,"signals":[)"
      R"({"name":"A","ignored":false,"bitpos":16,"bitlen":32,"bigendian":false,"signed":false,)"
      R"("factor":2.000000,"offset":0.500000,"min":-1.000000,"max":1.000000,"multiplexed":[]},)"
      R"({"name":"B","ignored":false,"bitpos":0,"bitlen":64,"bigendian":true,"signed":false,)"
      R"("factor":1.000000,"offset":0.000000,"min":0.000000,"max":0.000000,"multiplexed":[]}]}]}]},)"
      R"({ "key":2566844672,"name":"Ext","tp":"ISOTP","ignored":true,"length":64,"signals":[]}]})";
  EXPECT_EQ(dbDumpJson(db.get()), expected);
}

TEST(DbJson, BusAndTransportProtocolTexts) {
  EXPECT_EQ(dbDumpJson(nullptr), "");
  // Bus value 0 is none of the named types and prints an empty name.
  const std::pair<DbBusType, const char*> buses[] = {
      {DbBusType::Can, "CAN"},
      {DbBusType::CanPgn, "CAN-PGN"},
      {DbBusType::Lin, "LIN"},
      {static_cast<DbBusType>(0), ""},
  };
  for (const auto& [bus, text] : buses) {
    MessageDbPtr db(dbCreate(bus));
    EXPECT_EQ(dbDumpJson(db.get()), std::string(R"({"bus":")") + text + R"(","messages":[]})");
  }

  MessageDbPtr db(dbCreate(DbBusType::Can));
  // Protocol values 0 to 5, each message keyed by its value; values 0 and 2 print an empty tp
  // name, and the MUXTP parameter given to all of them never appears.
  const std::pair<int, const char*> tps[] = {{0, ""},       {1, "J1939TP"}, {2, ""},
                                             {3, "NMEATP"}, {4, "ISOTP"},   {5, "MUXTP"}};
  std::string expected = R"({"bus":"CAN","messages":[)";
  for (const auto& [tp, text] : tps) {
    const DbTpSpec tpSpec{static_cast<TpProtocol>(tp), "MUXTP#1:2:3:4"};
    dbAddMessage(db.get(), "M", static_cast<MessageKey>(tp), 0, &tpSpec, 0);
    expected += R"({ "key":)" + std::to_string(tp) + R"(,"name":"M","tp":")" + text +
                R"(","ignored":false,"length":0,"signals":[]},)";
  }
  // Replaces the comma after the last message with the closing bracket.
  expected.back() = ']';
  expected += "}";
  EXPECT_EQ(dbDumpJson(db.get()), expected);
}

TEST(DbJson, NamesAndNonFiniteNumbersAreWrittenAsTheyAre) {
  SignalVector signals;
  const double inf = std::numeric_limits<double>::infinity();
  add(&signals, "a\"b\\c",
      signalDef(1, 2).scale(std::numeric_limits<double>::quiet_NaN(), -inf).range(inf, 1e20));
  // The quote and backslash in the name are copied unescaped, the non-finite values print as nan,
  // -inf and inf, and 1e20 is written in full with six decimals.
  EXPECT_EQ(dbDumpSignals(&signals),
            R"([{"name":"a"b\c","ignored":false,"bitpos":1,"bitlen":2,"bigendian":false,)"
            R"("signed":false,"factor":nan,"offset":-inf,"min":inf,)"
            R"("max":100000000000000000000.000000,"multiplexed":[]}])");
  SignalVector empty;
  EXPECT_EQ(dbDumpSignals(&empty), "[]");
  // A null list prints the same as an empty one.
  EXPECT_EQ(dbDumpSignals(nullptr), "[]");
}

}  // namespace
