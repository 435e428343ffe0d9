/*
 * Tests for the DBC text parser. Each case feeds text through parse, which creates a context and
 * parses the whole buffer, then checks the record vectors the context fills: messages, signals,
 * mux ranges, value types, attribute definitions, defaults and assignments. Accepted lines become
 * records in input order, and lines that do not match the expected shape add nothing. Attribute
 * lookups go through dbcGetAttribute, which combines definitions, defaults and assignments.
 * dbcParseLine can add lines to a context that is already in use.
 */
#include "decoding/dbc_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/decoding/log_capture.h"

namespace {

// The text is taken by value so its buffer stays alive through dbcParseText. The context is
// returned even if the EXPECT on creation fails, so callers that dereference it rely on creation
// succeeding.
DbcParseContextPtr parse(std::string text) {
  DbcParseContextPtr context(dbcParseContextCreate());
  EXPECT_TRUE(context);
  dbcParseText(context.get(), text.data(), text.size());
  return context;
}

// The default id 0 and empty object name fit network-level attributes. Message lookups pass an id,
// and signal lookups also pass the signal name, which must match exactly (see "Si" below).
std::unique_ptr<DbcAttributeValue> lookup(const DbcParseContext* context, const std::string& name,
                                          DbcObjectType type, std::uint32_t id = 0,
                                          const std::string& objectName = "") {
  return dbcGetAttribute(context, name, type, id, objectName);
}

TEST(DbcParser, MessageLines) {
  auto c = parse(
      "BO_ 100 Engine: 8 ECU\n"
      "BO_ 2364540158 Ext: 64 Vector__XXX\n"
      "BO_ 1 NoSender: 8\n"
      "BO_ 2 Spaced : 8 X\n"
      "BO_ 3 Colons:: 8 X\n"
      "BO_ 99999999999 Huge: 4294967297 X\n");
  // Six lines give four records. "NoSender" has no sender after the length and "Spaced" has a
  // space before its colon, so both are dropped.
  ASSERT_EQ(c->messages.size(), 4u);
  EXPECT_EQ(c->messages[0].name, "Engine");
  EXPECT_EQ(c->messages[0].id, 100u);
  EXPECT_EQ(c->messages[0].length, 8u);
  EXPECT_EQ(c->messages[1].id, 2364540158u);  // bit 31: extended
  EXPECT_EQ(c->messages[2].name, "Colons:");  // the name takes what it can
  // Numbers too large for 32 bits are cut to the field width.
  EXPECT_EQ(c->messages[3].id, static_cast<std::uint32_t>(99999999999ULL));
  // The length 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
  EXPECT_EQ(c->messages[3].length, 1u);
  // lastMessageId follows the last accepted message line, and later SG_ lines attach to that
  // message.
  EXPECT_EQ(c->lastMessageId, c->messages[3].id);
}

TEST(DbcParser, SignalLines) {
  auto c = parse(
      "SG_ Orphan : 0|8@1+ (1,0) [0|255] \"\" X\n"
      "BO_ 100 Engine: 8 ECU\n"
      " SG_ Speed : 0|16@1+ (0.1,-40) [-40|6513.5] \"km/h\" ECU,ABS\n"
      " SG_ Temp : 7|8@0- (1e1,.5) [-1E2|1.0.0] \"\" X\n"
      " SG_ Mux M : 12|4@0+ (1,0) [0|0] \"\" X\n"
      " SG_ Sel m3 : 0|4@1+ (1,0) [0|0] \"\" X\n"
      " SG_ SelZero m : 0|4@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Both m12M : 0|4@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Neither M1 : 0|4@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Tight M: 0|4@1+ (1,0) [0|0] \"\" X\n"
      " SG_ Plus : 0|4@1+ (1E+2,+0.5) [-3.4E+038|3.4E+038] \"\" X\n"
      " SG_ Wide : 65543|256@0+ (.,0) [0|0]\n"
      "BO_ 7 Bad : 8 X\n"
      " SG_ Later : 0|8@1+ (1,0) [0|0] \"\" X\n");
  // Fourteen lines, two of them BO_, so all twelve SG_ lines are stored. This includes "Orphan",
  // which comes before any message, and "Wide", which has no unit or receivers.
  ASSERT_EQ(c->signals.size(), 12u);
  const auto& s = c->signals;
  EXPECT_EQ(s[0].messageId, 0u);  // before any message line
  EXPECT_EQ(s[1].name, "Speed");
  EXPECT_EQ(s[1].messageId, 100u);
  EXPECT_EQ(s[1].def.byteOrder, SignalByteOrder::LittleEndian);
  EXPECT_EQ(s[1].def.valueType, SignalValueType::Unsigned);
  EXPECT_EQ(s[1].def.startBit, 0u);
  EXPECT_EQ(s[1].def.bitLength, 16u);
  EXPECT_EQ(s[1].def.factor, 0.1);
  EXPECT_EQ(s[1].def.offset, -40.0);
  EXPECT_EQ(s[1].def.min, -40.0);
  EXPECT_EQ(s[1].def.max, 6513.5);
  EXPECT_EQ(s[2].def.byteOrder, SignalByteOrder::BigEndian);
  EXPECT_EQ(s[2].def.valueType, SignalValueType::Signed);
  // For big-endian signals, the start bit is stored with its position inside the byte mirrored.
  // Start bit 7 is byte 0 bit 7, giving 0*8 + (7-7) = 0. Start bit 12 is byte 1 bit 4, giving 8 +
  // (7-4) = 11.
  EXPECT_EQ(s[2].def.startBit, 0u);  // Motorola start bit 7
  EXPECT_EQ(s[2].def.factor, 10.0);
  EXPECT_EQ(s[2].def.offset, 0.5);
  EXPECT_EQ(s[2].def.min, -100.0);
  EXPECT_EQ(s[2].def.max, 1.0);       // longest valid prefix
  EXPECT_EQ(s[3].def.startBit, 11u);  // Motorola start bit 12

  // Each row gives the expected multiplexor flag, multiplexed flag and mux value for signals s[3]
  // to s[8], in line order.
  struct Flags {
    const char* name;
    int multiplexor, multiplexed;
    unsigned value;
  };
  // A bare "m" gives value 0, and "m12M" sets both flags with value 12. "M1" matches neither
  // marker. "Tight" shows the M marker is found even when the colon follows it directly.
  const Flags flags[] = {{"Mux", 1, 0, 0},   {"Sel", 0, 1, 3},     {"SelZero", 0, 1, 0},
                         {"Both", 1, 1, 12}, {"Neither", 0, 0, 0}, {"Tight", 1, 0, 0}};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    SCOPED_TRACE(flags[i].name);
    const DbcSignalRecord& r = s[3 + i];
    EXPECT_EQ(r.name, flags[i].name);
    EXPECT_EQ(r.isMultiplexor, flags[i].multiplexor);
    EXPECT_EQ(r.isMultiplexed, flags[i].multiplexed);
    // muxValue is only compared when the signal is multiplexed.
    if (r.isMultiplexed) {
      EXPECT_EQ(r.muxValue, flags[i].value);
    }
  }
  // Numbers may carry a '+' in their exponent or in front, as DBC editors write float ranges.
  EXPECT_EQ(s[9].name, "Plus");
  EXPECT_EQ(s[9].def.factor, 100.0);
  EXPECT_EQ(s[9].def.offset, 0.5);
  EXPECT_EQ(s[9].def.min, -3.4e38);
  EXPECT_EQ(s[9].def.max, 3.4e38);
  // "Wide": start bit cut to 16 bits (65543 -> 7) and then converted, bit length 256 -> 0, empty
  // factor text -> 0.
  EXPECT_EQ(s[10].name, "Wide");
  // The 7 left after the 16-bit cut goes through the same big-endian mirroring as Temp, landing on
  // 0.
  EXPECT_EQ(s[10].def.startBit, 0u);
  EXPECT_EQ(s[10].def.bitLength, 0u);
  EXPECT_EQ(s[10].def.factor, 0.0);
  // "Bad" has a space before its colon and is rejected. The current message therefore stays 100
  // rather than becoming 7.
  EXPECT_EQ(s[11].messageId, 100u);  // "BO_ 7 Bad : 8 X" was skipped
}

TEST(DbcParser, MuxRangeAndValueTypeLines) {
  auto c = parse(
      "SG_MUL_VAL_ 100 S1 Mux1 3-5;\n"
      "SG_MUL_VAL_ 100 S2 Mux1 7-7\n"
      "SG_MUL_VAL_ 100 S1 Mux1 1-1, 3-5;\n"
      "SG_MUL_VAL_  S3 Mux1 -;\n"
      "SIG_VALTYPE_ 100 Sig : 1;\n"
      "SIG_VALTYPE_ 100 Dbl : 2;\n"
      "SIG_VALTYPE_ 100 None : 0;\n"
      "SIG_VALTYPE_ 100 Bad: 1;\n");
  // Four lines give three stored ranges. The line with two ranges "1-1, 3-5" adds nothing, while
  // the line without a semicolon still counts. The line with an empty id and a bare "-" is kept
  // with id 0 and from 0.
  ASSERT_EQ(c->muxRanges.size(), 3u);
  EXPECT_EQ(c->muxRanges[0].messageId, 100u);
  EXPECT_EQ(c->muxRanges[0].signalName, "S1");
  EXPECT_EQ(c->muxRanges[0].switchName, "Mux1");
  EXPECT_EQ(c->muxRanges[0].from, 3u);
  EXPECT_EQ(c->muxRanges[0].to, 5u);
  EXPECT_EQ(c->muxRanges[1].signalName, "S2");
  EXPECT_EQ(c->muxRanges[2].messageId, 0u);
  EXPECT_EQ(c->muxRanges[2].from, 0u);
  // "Bad:" lacks a space before its colon and is dropped. Codes 1 and 2 map to Float32 and
  // Double64, and 0 is stored as the plain enum value 0.
  ASSERT_EQ(c->valueTypes.size(), 3u);
  EXPECT_EQ(c->valueTypes[0].valueType, SignalValueType::Float32);
  EXPECT_EQ(c->valueTypes[1].valueType, SignalValueType::Double64);
  EXPECT_EQ(static_cast<int>(c->valueTypes[2].valueType), 0);
  EXPECT_EQ(c->valueTypes[2].signalName, "None");
}

TEST(DbcParser, AttributeDefinitionsAndDefaults) {
  auto c = parse(
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_DEF_ \"Single\" STRING ;\n"
      "BA_DEF_  \"NoSpace\" STRING;\n"
      "BA_DEF_ BO_  \"GenMsgCycleTime\" INT   0 65535;\n"
      "BA_DEF_ SG_  \"SignalIgnore\" INT 0 1;\n"
      "BA_DEF_ BU_  \"NodeLayer\" INT 0 1;\n"
      "BA_DEF_ BO_  \"Hex\" HEX 0 1;\n"
      "BA_DEF_ \v\"Vt\" FLOAT 0 1;\n"
      "BA_DEF_ BO_  \"VFrameFormat\" ENUM  \"StandardCAN\",\"ExtendedCAN\";\n"
      "BA_DEF_DEF_  \"BusType\" \"CAN\";\n"
      "BA_DEF_DEF_  \"Spaced\" \"A B\";\n"
      "BA_DEF_DEF_ \"Q\" \"\"\"\";\n");
  // Of nine definitions, five are kept. "Single" (one space after the keyword), "NoSpace" (no
  // space before the semicolon), the BU_ definition and the HEX type all store nothing.
  ASSERT_EQ(c->attributeDefs.size(), 5u);
  const auto& d = c->attributeDefs;
  EXPECT_EQ(d[0].objectType, DbcObjectType::Network);
  EXPECT_EQ(d[0].name, "BusType");
  EXPECT_EQ(d[0].type, DbcAttributeType::String);
  EXPECT_EQ(d[0].text, "");
  EXPECT_EQ(d[1].objectType, DbcObjectType::Message);
  EXPECT_EQ(d[1].type, DbcAttributeType::Int);
  // The stored text is whatever follows the type once the leading spaces are dropped, here "0
  // 65535".
  EXPECT_EQ(d[1].text, "0 65535");
  EXPECT_EQ(d[2].objectType, DbcObjectType::Signal);
  EXPECT_EQ(d[3].name, "Vt");  // vertical tabs count as white space
  EXPECT_EQ(d[3].type, DbcAttributeType::Float);
  EXPECT_EQ(d[4].type, DbcAttributeType::Enum);
  // Enum text is kept raw, with its quotes and commas.
  EXPECT_EQ(d[4].text, "\"StandardCAN\",\"ExtendedCAN\"");
  // The "Spaced" default, whose quoted value contains a space, stores nothing.
  ASSERT_EQ(c->attributeDefaults.size(), 2u);
  EXPECT_EQ(c->attributeDefaults[0].name, "BusType");
  EXPECT_EQ(c->attributeDefaults[0].value, "CAN");
  EXPECT_EQ(c->attributeDefaults[1].name, "Q");
  EXPECT_EQ(c->attributeDefaults[1].value, "");  // only quotes
}

TEST(DbcParser, AttributeAssignments) {
  struct Case {
    const char* line;
    bool stored;
    DbcObjectType type;
    std::uint32_t id;
    const char* objectName;
    const char* value;
  };
  // Five attribute names are stored here, each for one object kind, and names match
  // case-sensitively. A quoted value loses its outer quotes while inner quotes stay.
  const Case cases[] = {
      {"BA_ \"BusType\" \"CAN FD\";", true, DbcObjectType::Network, 0, "", "CAN FD"},
      {"BA_ \"ProtocolType\" \"J1939\";", true, DbcObjectType::Network, 0, "", "J1939"},
      {"BA_ \"SignalIgnore\" SG_ 100 Sig 1;", true, DbcObjectType::Signal, 100, "Sig", "1"},
      {"BA_ \"TransportProtocolType\" BO_ 100 \"ISOTP\";", true, DbcObjectType::Message, 100, "",
       "ISOTP"},
      {"BA_ \"MessageIgnore\" BO_ 2364540158 1;", true, DbcObjectType::Message, 2364540158u, "",
       "1"},
      {"BA_ \"TransportProtocolType\" BO_ 5 \"MUXTP#1:2:3:4\";", true, DbcObjectType::Message, 5,
       "", "MUXTP#1:2:3:4"},
      {"BA_ \"SignalIgnore\" SG_ 7 Sig \"a \"quoted\" b\";", true, DbcObjectType::Signal, 7, "Sig",
       "a \"quoted\" b"},
      {"BA_ \"busType\" \"LIN\";", false, {}, 0, "", ""},             // case differs
      {"BA_ \"MessageIgnore\" 1;", false, {}, 0, "", ""},             // wrong object
      {"BA_ \"BusType\" BO_ 1 \"CAN\";", false, {}, 0, "", ""},       // wrong object
      {"BA_ \"GenMsgCycleTime\" BO_ 100 10;", false, {}, 0, "", ""},  // not used
      {"BA_ \"BusType\" \"CAN\"", false, {}, 0, "", ""},              // no semicolon
  };
  // Each line gets its own context, so a count of 1 means that line alone produced the assignment.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    auto c = parse(k.line);
    ASSERT_EQ(c->attributeAssignments.size(), k.stored ? 1u : 0u);
    if (!k.stored) continue;
    const DbcAttributeAssignment& a = c->attributeAssignments[0];
    EXPECT_EQ(a.objectType, k.type);
    EXPECT_EQ(a.objectId, k.id);
    EXPECT_EQ(a.objectName, k.objectName);
    EXPECT_EQ(a.value, k.value);
  }
}

TEST(DbcParser, LineCleaningAndKeywords) {
  using namespace std::string_literals;
  // The s suffix builds the std::string from the full literal length. This lets the embedded NUL
  // and the text after it reach the parser.
  const std::string text =
      " \tBO_ 1 A: 8 X\r\n"s        // space then tab: both go
      "\t BO_ 2 B: 8 X\n"           // tab then space: the space stays, skipped
      "\r\r  BO_ 3 C: 8 X  \r\r\n"  // carriage returns, then spaces
      "BO_ 4 D\r: 8 X\n"            // an inner carriage return stays
      "BO_\t5 E: 8 X\n"             // keyword followed by a tab
      "BO_ 6 G\xC3\xA4: 8 X\n"      // bytes with bit 7 read as '_'
      "BO_ 7 Nul: 8 X\0trailing\n"  // the line ends at a NUL byte
      "BO_\n"
      "VAL_ 1 A 0 \"off\" ;\n"
      "BO_ 8 Last: 8 X";  // no final line feed
  auto c = parse(text);
  std::vector<std::string> names;
  for (const auto& m : c->messages) names.push_back(m.name);
  // Of ten lines, five give messages. The tab-then-space line, the inner carriage return, the tab
  // after BO_, the bare "BO_" and the VAL_ line add none. The final line still counts without a
  // line feed.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "G__", "Nul", "Last"}));
}

TEST(DbcParser, HelpersTrimAndStrip) {
  const char text[] = "  a b  ";
  // dbcTrimSpaces works on a pointer and a length. The first two characters are only spaces and
  // trim to nothing, and a zero length gives an empty result.
  EXPECT_EQ(dbcTrimSpaces({text, 7}), "a b");
  EXPECT_EQ(dbcTrimSpaces({text, 2}), "");
  EXPECT_EQ(dbcTrimSpaces({text, 0}).size(), 0u);
  const std::pair<std::string, std::string> strips[] = {
      {"\"x\"", "x"}, {"\"\"a\"b\"\"", "a\"b"}, {"\"\"\"", ""}, {"plain", "plain"}, {"", ""}};
  // The pair is copied each round, so dbcStripQuotes edits the copy. As the cases show, it removes
  // every leading and trailing quote and keeps inner ones, so three quotes become empty.
  for (auto [in, out] : strips) {
    dbcStripQuotes(&in);
    EXPECT_EQ(in, out);
  }
}

TEST(DbcParser, AttributeLookup) {
  auto c = parse(
      "BA_DEF_  \"bustype\" STRING ;\n"
      "BA_DEF_DEF_  \"BUSTYPE\" \"CAN\";\n"
      "BA_DEF_ BO_  \"MessageIgnore\" INT 0 1;\n"
      "BA_DEF_DEF_  \"MessageIgnore\" 1;\n"
      "BA_ \"MessageIgnore\" BO_ 100 0;\n"
      "BA_ \"MessageIgnore\" BO_ 100 1;\n"
      "BA_ \"MessageIgnore\" BO_ 101 4294967298;\n"
      "BA_DEF_ SG_  \"SignalIgnore\" FLOAT 0 1;\n"
      "BA_ \"SignalIgnore\" SG_ 100 Sig 2.5;\n"
      "BA_DEF_ BO_  \"TransportProtocolType\" ENUM  \"A\" , \"B\";\n"
      "BA_DEF_DEF_  \"TransportProtocolType\" \"Dflt\";\n"
      "BA_ \"TransportProtocolType\" BO_ 1 1;\n"
      "BA_ \"TransportProtocolType\" BO_ 2 2;\n"
      "BA_ \"TransportProtocolType\" BO_ 3 -1;\n"
      "BA_ \"TransportProtocolType\" BO_ 4 0;\n"
      "BA_DEF_  \"ProtocolType\" STRING ;\n");

  // Definition and default found case-insensitively; no value without assignment or default.
  auto bus = lookup(c.get(), "BusType", DbcObjectType::Network);
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->type, DbcAttributeType::String);
  EXPECT_EQ(bus->stringValue, "CAN");
  // ProtocolType has a definition but neither a default nor an assignment, so the lookup returns
  // null.
  EXPECT_FALSE(lookup(c.get(), "ProtocolType", DbcObjectType::Network));
  EXPECT_FALSE(lookup(c.get(), "BusType", DbcObjectType::Message));  // object type of definition
  EXPECT_FALSE(lookup(c.get(), "Unknown", DbcObjectType::Network));

  auto first = lookup(c.get(), "MessageIgnore", DbcObjectType::Message, 100);
  EXPECT_EQ(first->intValue, 0);  // the first assignment wins
  // 4294967298 is 2^32 + 2, so the stored int keeps the low 32 bits, which is 2. Id 102 has no
  // assignment and falls back to the default 1.
  EXPECT_EQ(lookup(c.get(), "MessageIgnore", DbcObjectType::Message, 101)->intValue, 2);
  EXPECT_EQ(lookup(c.get(), "MessageIgnore", DbcObjectType::Message, 102)->intValue, 1);

  auto sig = lookup(c.get(), "SignalIgnore", DbcObjectType::Signal, 100, "Sig");
  EXPECT_EQ(sig->type, DbcAttributeType::Float);
  EXPECT_EQ(sig->floatValue, 2.5);
  EXPECT_FALSE(lookup(c.get(), "SignalIgnore", DbcObjectType::Signal, 100, "Si"));

  // For enums, the assigned integer indexes the definition's list: "A" at 0 and "B" at 1, even
  // with spaces around the comma. Values 2 and -1 are out of range and give empty text. An
  // unassigned id gives the default text "Dflt" as written.
  const std::pair<std::uint32_t, const char*> enums[] = {
      {1, "B"}, {2, ""}, {3, ""}, {4, "A"}, {9, "Dflt"}};
  for (const auto& [id, text] : enums) {
    SCOPED_TRACE(id);
    auto value = lookup(c.get(), "TransportProtocolType", DbcObjectType::Message, id);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, DbcAttributeType::Enum);
    EXPECT_EQ(value->enumText, text);
  }

  // The lookup sees lines added after an earlier lookup.
  const std::string line = "BA_ \"MessageIgnore\" BO_ 102 0;";
  dbcParseLine(c.get(), line);
  // The new assignment for 102 now hides the default 1 that the earlier lookup returned.
  EXPECT_EQ(lookup(c.get(), "MessageIgnore", DbcObjectType::Message, 102)->intValue, 0);
}

TEST(DbcParser, VeryLongMalformedLinesAreSkipped) {
  // Each malformed line repeats a 12-character chunk 20000 times, 240000 characters in all, after
  // a known keyword, and none of them stores a record.
  std::string text;
  const std::string prefixes[] = {"BA_ \"", "BA_DEF_ ",     "BA_DEF_DEF_ ", "SG_ ",
                                  "BO_ ",   "SG_MUL_VAL_ ", "SIG_VALTYPE_ "};
  for (const std::string& prefix : prefixes) {
    text += prefix;
    for (int i = 0; i < 20000; ++i) text += "\"a b 1 \t| ( ";
    text += "\n";
  }
  text += "BA_ \"BusType\" " + std::string(300000, ' ') + "x;\n";
  text += "BO_ 1 " + std::string(1 << 20, 'n') + ": 8 X\n";
  auto c = parse(text);
  // The valid assignment with 300000 spaces before its value is still stored. The message name of
  // 1 << 20 bytes is kept whole.
  EXPECT_TRUE(c->attributeAssignments.size() == 1u);
  ASSERT_EQ(c->messages.size(), 1u);
  EXPECT_EQ(c->messages[0].name.size(), 1u << 20);
}

}  // namespace
