/*
 * Tests the message database: how CAN, J1939 and LIN identifiers become message keys and optional
 * addresses, how messages are added, found, iterated and destroyed, and how signals and
 * multiplexor groups nest. The helpers addSignal and addMessage fill in default definitions, so
 * each test states only names and keys. Log output is checked through LogCapture, whose lines
 * start with a level letter, so error lines begin with E. Signals and groups sit in vectors owned
 * by their parent, and several tests rely on those child vectors keeping their addresses while the
 * parent grows.
 */
#include "decoding/message_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/decoding/log_capture.h"
#include "tests/support/signal_defs.h"

namespace {

using DbPtr = MessageDbPtr;

// Adds a signal under the shared default test definition with the last flag 0; the result is null
// when dbAddSignal refuses it.
DbSignal* addSignal(SignalVector* signals, const std::string& name) {
  const SignalDef def = testsupport::signalDef();
  return dbAddSignal(signals, name, &def, 0);
}

// Adds an 8-byte message with a default transport spec and ignored flag 0; the result is null when
// the key is already taken.
DbMessage* addMessage(MessageDb* db, const std::string& name, MessageKey key) {
  const DbTpSpec tp;
  return dbAddMessage(db, name, key, 8, &tp, 0);
}

TEST(MessageKeys, FollowTheCanJ1939AndLinRules) {
  struct Case {
    const char* rule;
    std::uint32_t id;
    bool extended;
    MessageKey key;
  };
  // Worked cases: the standard id 0x923 keeps its low 11 bits, 0x123, and an extended id keeps 29
  // bits and gains bit 31, so 0xFFFFFFFF gives 0x9FFFFFFF. For J1939 the priority bits go, and
  // 0x18EA00F9 has PF 0xEA, no more than 0xEF, so its destination and source both go, giving
  // 0x80EA0000. LIN keeps 6 bits, so 0x7F gives 0x3F.
  const Case cases[] = {
      {"can", 0x123, false, 0x123},
      {"can", 0x923, false, 0x123},
      {"can", 0x1ABCDEFF, true, 0x9ABCDEFF},
      {"can", 0xFFFFFFFF, true, 0x9FFFFFFF},
      {"can", 0x18FEF100, true, 0x98FEF100},
      {"pgn", 0x18FEF100, true, 0x80FEF100},  // PDU2: group extension kept
      {"pgn", 0x18EA00F9, true, 0x80EA0000},  // PDU1: destination dropped
      {"pgn", 0x0CF00400, true, 0x80F00400},  // PF 0xF0, first PDU2 value
      {"pgn", 0x0CEF1234, true, 0x80EF0000},  // PF 0xEF, last PDU1 value
      {"pgn", 0x123, false, 0x123},
      {"pgn", 0x923, false, 0x123},
      {"lin", 0x7F, false, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.id));
    const std::string rule = c.rule;
    // Picks the key function by the rule name; any rule other than can or pgn falls through to
    // LIN.
    const MessageKey key = rule == "can"   ? canMessageKey(c.id, c.extended)
                           : rule == "pgn" ? pgnMessageKey(c.id, c.extended)
                                           : linMessageKey(c.id);
    EXPECT_EQ(key, c.key);
  }
}

// The one rule that loader, transport layer and writer share: the key by the database's bus type,
// and the J1939 addresses only for an extended identifier in a J1939 database (the destination
// only up to PF 239).
TEST(MessageKeys, FrameKeyFollowsTheBusTypeAndTakesJ1939Addresses) {
  struct Case {
    DbBusType bus;
    std::uint32_t id;
    bool extended;
    MessageKey key;
    int source;       // -1: none
    int destination;  // -1: none
  };
  // The unknown bus type value 0 is keyed as CAN, a standard id in a J1939 database is keyed as
  // CAN, and LIN ignores the extended flag. The PF 239 and 240 rows mark the PDU1/PDU2 edge:
  // 0x18F012F9 keeps its 0x12 in the key and has no destination.
  const Case cases[] = {
      {DbBusType::Can, 0x923, false, 0x123, -1, -1},
      {DbBusType::Can, 0x18EA12F9, true, 0x98EA12F9, -1, -1},
      {static_cast<DbBusType>(0), 0x18EA12F9, true, 0x98EA12F9, -1, -1},  // unknown: CAN
      {DbBusType::CanPgn, 0x923, false, 0x123, -1, -1},                   // standard: CAN
      {DbBusType::CanPgn, 0x18EE12F9, true, 0x80EE0000, 0xF9, 0x12},      // PF 238
      {DbBusType::CanPgn, 0x18EF12F9, true, 0x80EF0000, 0xF9, 0x12},      // PF 239: PDU1
      {DbBusType::CanPgn, 0x18F012F9, true, 0x80F01200, 0xF9, -1},        // PF 240: PDU2
      {DbBusType::CanPgn, 0x18FEF100, true, 0x80FEF100, 0x00, -1},
      {DbBusType::Lin, 0x7F, false, 0x3F, -1, -1},
      {DbBusType::Lin, 0x7F, true, 0x3F, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.bus)) + " " + std::to_string(c.id));
    const FrameMessageKey k = messageKeyOf(c.bus, c.id, c.extended);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.hasSourceAddress, c.source >= 0);
    // Absent addresses must read as 0.
    EXPECT_EQ(k.sourceAddress, c.source >= 0 ? c.source : 0);
    EXPECT_EQ(k.hasDestinationAddress, c.destination >= 0);
    EXPECT_EQ(k.destinationAddress, c.destination >= 0 ? c.destination : 0);
  }
}

TEST(MessageDb, KeyCollisionKeepsTheFirstMessageAndIsLogged) {
  LogCapture log;
  DbPtr db(dbCreate(DbBusType::Can));
  ASSERT_TRUE(db);
  // A transport spec and ignored flag 1, so the test can check that the message takes them over.
  DbTpSpec tp{TpProtocol::IsoTp, "param"};
  DbMessage* first = dbAddMessage(db.get(), "First", 0x100, 8, &tp, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->owner, db.get());
  EXPECT_EQ(first->tpProtocol, TpProtocol::IsoTp);
  EXPECT_EQ(first->tpParam, "param");
  EXPECT_EQ(first->ignored, 1);
  EXPECT_EQ(first->nameHash, dbNameHash("First"));
  EXPECT_TRUE(first->signals.empty());

  // The name is taken by its length, not up to a terminator.
  EXPECT_EQ(dbAddMessage(db.get(), std::string_view("SecondXYZ", 6), 0x100, 4, &tp, 0), nullptr);
  // The collision line gives the key in decimal (0x100 is 256), then the refused name, then the
  // name that is kept.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"E Message key collision: 256 (Second, First)"});
  // Both names come from the DBC file and reach the log escaped.
  log.clear();
  // The escape byte shows as \x1b, and NUL and backslash as \x00 and \x5c, two lowercase hex
  // digits each, while printable bytes such as [2J pass unchanged.
  ASSERT_NE(dbAddMessage(db.get(), "A\x1b[2J", 0x200, 8, &tp, 0), nullptr);
  EXPECT_EQ(dbAddMessage(db.get(), std::string_view("B\0\\", 3), 0x200, 8, &tp, 0), nullptr);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"E Message key collision: 512 (B\\x00\\x5c, A\\x1b[2J)"});
  // The refused add left the first message and its name in place.
  EXPECT_EQ(dbFindMessage(db.get(), 0x100), first);
  EXPECT_EQ(first->name, "First");
  // A null database is refused by add and find alike.
  EXPECT_EQ(dbAddMessage(nullptr, "X", 1, 8, &tp, 0), nullptr);
  EXPECT_EQ(dbFindMessage(nullptr, 1), nullptr);
}

TEST(MessageDb, IterationVisitsKeysInUnsignedOrder) {
  DbPtr db(dbCreate(DbBusType::Can));
  // An empty database starts iteration at a null ref, which ends the loop at once.
  MessageIterator it = dbMessagesBegin(&db->messages);
  EXPECT_EQ(it.ref, nullptr);

  // Keys are added out of order, and two have bit 31 set, so the expected order shows the
  // comparison is unsigned: 0x80000001 comes after 0x7FF.
  for (MessageKey key : {0x80000001u, 0x7FFu, 0x9FFFFFFFu, 0x0u, 0x123u})
    ASSERT_NE(addMessage(db.get(), "M" + std::to_string(key), key), nullptr);
  std::vector<MessageKey> keys;
  for (it = dbMessagesBegin(&db->messages); it.ref; it = dbMessagesNext(it)) {
    const MessageKey* key = nullptr;
    DbMessage* message = nullptr;
    // The key and message come back through out parameters; each message's name encodes its key,
    // which ties the two together.
    dbMessagesCurrent(it, &key, &message);
    EXPECT_EQ(message->name, "M" + std::to_string(*key));
    keys.push_back(*key);
  }
  EXPECT_EQ(keys, (std::vector<MessageKey>{0x0, 0x123, 0x7FF, 0x80000001, 0x9FFFFFFF}));
  EXPECT_EQ(dbMessagesNext(it).ref, nullptr);  // stays at the end
}

TEST(MessageDb, AddSignalAndGroupRefuseInvalidArguments) {
  SignalVector signals;
  SignalDef def = testsupport::signalDef();
  // A null vector, a null definition and value type 0 are all refused, and none of them leaves an
  // entry behind.
  EXPECT_EQ(dbAddSignal(nullptr, "A", &def, 0), nullptr);
  EXPECT_EQ(dbAddSignal(&signals, "A", nullptr, 0), nullptr);
  def.valueType = static_cast<SignalValueType>(0);
  EXPECT_EQ(dbAddSignal(&signals, "A", &def, 0), nullptr);
  EXPECT_TRUE(signals.empty());

  DbSignal* mux = addSignal(&signals, "Mux");
  ASSERT_NE(mux, nullptr);
  // Each added signal owns a groups vector even before it has groups, so groups.get() can be
  // passed on directly.
  ASSERT_NE(mux->groups, nullptr);
  // A range whose from is above its to (3 to 2) is refused, while a single value (1 to 1) is
  // accepted.
  EXPECT_EQ(dbAddMuxGroup(mux->groups.get(), 3, 2), nullptr);
  EXPECT_EQ(dbAddMuxGroup(nullptr, 1, 1), nullptr);
  MuxGroup* single = dbAddMuxGroup(mux->groups.get(), 1, 1);
  ASSERT_NE(single, nullptr);
  EXPECT_NE(dbAddMuxGroup(mux->groups.get(), 0, 5), nullptr);  // overlap is allowed

  // dbFindMuxGroup needs both bounds to match exactly, so 0 to 4 misses the 0 to 5 group.
  EXPECT_EQ(dbFindMuxGroup(mux->groups.get(), 0, 5), &(*mux->groups)[1]);
  EXPECT_EQ(dbFindMuxGroup(mux->groups.get(), 0, 4), nullptr);
  EXPECT_EQ(dbFindMuxGroupFor(mux->groups.get(), 1), &(*mux->groups)[0]);  // first in order
  EXPECT_EQ(dbFindMuxGroupFor(mux->groups.get(), 4), &(*mux->groups)[1]);
  // The value 6 is beyond every range, so no group is returned.
  EXPECT_EQ(dbFindMuxGroupFor(mux->groups.get(), 6), nullptr);
}

TEST(MessageDb, FindSignalSearchesGroupsDepthFirst) {
  SignalVector signals;
  addSignal(&signals, "A");
  DbSignal* outer = addSignal(&signals, "Outer");
  MuxGroup* g1 = dbAddMuxGroup(outer->groups.get(), 0, 0);
  // Builds Outer (0) -> Inner (1) -> Deep, so Deep sits two groups below the top list.
  DbSignal* inner = addSignal(g1->signals.get(), "Inner");
  MuxGroup* g2 = dbAddMuxGroup(inner->groups.get(), 1, 1);
  DbSignal* deep = addSignal(g2->signals.get(), "Deep");
  // A later top-level signal of the same name loses against the one met first depth-first.
  addSignal(&signals, "Deep");

  EXPECT_EQ(dbFindSignal(&signals, "Deep"), deep);
  EXPECT_EQ(dbFindSignal(&signals, "Inner"), inner);
  // Only whole names match: Inn is a prefix of Inner and finds nothing.
  EXPECT_EQ(dbFindSignal(&signals, "Inn"), nullptr);
  EXPECT_EQ(dbFindSignal(&signals, std::string_view("DeepX", 4)), deep);  // the length decides
  SignalVector empty;
  EXPECT_EQ(dbFindSignal(&empty, "A"), nullptr);
  EXPECT_EQ(dbFindSignal(nullptr, "A"), nullptr);
}

TEST(MessageDb, ChildVectorsSurviveGrowthOfTheirParent) {
  SignalVector signals;
  DbSignal* mux = addSignal(&signals, "Mux");
  // The parents move as their vectors grow by 100 entries each, while the child vectors, held by
  // pointer, must keep their addresses.
  MuxGroupVector* groups = mux->groups.get();
  MuxGroup* group = dbAddMuxGroup(groups, 1, 1);
  SignalVector* groupSignals = group->signals.get();
  for (int i = 0; i < 100; ++i) addSignal(&signals, "S" + std::to_string(i));
  for (int i = 0; i < 100; ++i) dbAddMuxGroup(groups, 2, 2);
  EXPECT_EQ(signals[0].groups.get(), groups);
  EXPECT_EQ((*groups)[0].signals.get(), groupSignals);
}

TEST(MessageDb, DecodedIteratorWalksValuesInOrder) {
  DecodedVector values(3);
  values[0].name = "a";
  values[1].name = "b";
  values[2].name = "c";
  std::string names;
  // dbDecodedCurrent gives null once the iterator is past the end, so it serves as the loop test.
  for (DecodedIterator it = dbDecodedBegin(&values); dbDecodedCurrent(it); it = dbDecodedNext(it))
    names += dbDecodedCurrent(it)->name;
  EXPECT_EQ(names, "abc");
  DecodedVector empty;
  // An empty vector begins already at the end.
  EXPECT_EQ(dbDecodedCurrent(dbDecodedBegin(&empty)), nullptr);
}

TEST(MessageDb, DestroyMessagesKeepsTheRecord) {
  // A raw database here, freed by dbDestroy at the end rather than by DbPtr.
  MessageDb* db = dbCreate(DbBusType::Lin);
  DbMessage* message = addMessage(db, "M", 1);
  DbSignal* mux = addSignal(&message->signals, "Mux");
  addSignal(dbAddMuxGroup(mux->groups.get(), 0, 1)->signals.get(), "Inner");
  // Empties the message map, including a message with nested groups, but keeps the database and
  // its bus type.
  dbDestroyMessages(db);
  EXPECT_TRUE(db->messages.empty());
  EXPECT_EQ(db->busType, DbBusType::Lin);
  dbDestroyMessages(db);  // twice is harmless
  dbDestroy(db);
  // Both destroy calls accept null.
  dbDestroy(nullptr);
  dbDestroyMessages(nullptr);
}

}  // namespace
