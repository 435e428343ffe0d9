#pragma once
// The message database of one DBC file: bus type, messages under their message keys, signals with
// their bit layout and scaling, and the multiplex groups of multiplexor signals. Also the decoded
// values that the decoder hands to the writer, and the three message-key rules.
//
// Ownership: a MessageDb owns its map; the map owns every DbMessage; a DbMessage owns its name,
// its parameter text and its SignalVector; a DbSignal owns its name and its MuxGroupVector; a
// MuxGroup owns its SignalVector. A pointer to a DbSignal or MuxGroup stays valid until the next
// addition to the same vector; the separately allocated child vectors never move. DbMessage
// records live in map nodes and keep their address for the life of the map.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class DbBusType : std::int32_t {
  Can = 1,     // CAN database
  CanPgn = 2,  // J1939 database (network attribute "ProtocolType" is "J1939")
  Lin = 3,     // LIN database
};

// Key of a message in a database. Bit 31 set: made from an extended (29-bit) CAN identifier.
using MessageKey = std::uint32_t;

enum class TpProtocol : std::int32_t {
  None = 0,
  J1939Tp = 1,  // only from the transport-protocol set-up of J1939 databases
  NmeaTp = 3,   // NMEA 2000 fast packet
  IsoTp = 4,
  MuxTp = 5,  // frames packed into an ISO-TP carrier
};

// Transport protocol of a message and its parameter text (for a MUX carrier the whole attribute
// value, e.g. "MUXTP#1:2:3:4").
struct DbTpSpec {
  TpProtocol protocol = TpProtocol::None;
  std::string param;
};

enum class SignalByteOrder : std::int32_t {
  BigEndian = 0,     // Motorola, DBC "@0"
  LittleEndian = 1,  // Intel, DBC "@1"; decoding treats every non-zero value as little endian
};

enum class SignalValueType : std::int32_t {
  Unsigned = 1,
  Signed = 2,
  Float32 = 3,
  Double64 = 4,
};

// Bit layout and scaling of a signal. startBit is stored as the decoder numbers bits: for little
// endian the DBC start bit, for big endian the MSB-first index of the most significant bit (the
// DBC start bit XOR 7, see dbcStartBit).
struct SignalDef {
  SignalByteOrder byteOrder = SignalByteOrder::BigEndian;
  SignalValueType valueType = static_cast<SignalValueType>(0);
  std::uint16_t startBit = 0;
  std::uint8_t bitLength = 0;  // 0 makes every decode of the signal fail
  double factor = 0.0;         // physical = raw * factor + offset
  double offset = 0.0;
  double min = 0.0;  // physical range, used by the writer
  double max = 0.0;
};

struct DbSignal;
struct MuxGroup;
using SignalVector = std::vector<DbSignal>;
using MuxGroupVector = std::vector<MuxGroup>;

// Signals valid while the multiplexor's value lies in [from, to].
struct MuxGroup {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  // Never null in a stored group. Behind a pointer because the group moves when its vector grows,
  // while the loader keeps pointers to this vector.
  std::unique_ptr<SignalVector> signals;
};

struct DbSignal {
  std::string name;
  std::uint64_t nameHash = 0;
  bool ignored = false;  // the writer skips it; it is decoded all the same
  SignalDef def;
  // Never null in a stored signal; non-empty: multiplexor. Behind a pointer for the same reason as
  // a group's signals: the signal moves when its vector grows.
  std::unique_ptr<MuxGroupVector> groups;
};

struct MessageDb;

struct DbMessage {
  MessageDb* owner = nullptr;
  std::string name;
  std::uint64_t nameHash = 0;
  std::uint32_t length = 0;  // bytes, as the DBC file declares it
  bool ignored = false;      // decoding gives nothing for it
  TpProtocol tpProtocol = TpProtocol::None;
  std::string tpParam;
  SignalVector signals;  // top-level signals
};

// Sorted by the key as an unsigned number.
using MessageMap = std::map<MessageKey, DbMessage>;

struct MessageDb {
  DbBusType busType = DbBusType::Can;
  MessageMap messages;
};

struct DecodedSignal {
  std::string name;
  std::uint32_t nameHash = 0;  // low 32 bits of the signal's nameHash
  bool ignored = false;
  bool isMultiplexor = false;
  double value = 0.0;  // physical value
  double min = 0.0;
  double max = 0.0;
  // For a multiplexor: the group its value names in file names (the value truncated to an
  // integer), null when none.
  const MuxGroup* fileGroup = nullptr;
};

using DecodedVector = std::vector<DecodedSignal>;

// Made by dbDecodeMessage, freed with dbDecodeResultFree. Owns the values, not the message.
struct DecodeResult {
  DbMessage* message = nullptr;
  std::unique_ptr<DecodedVector> values;
};

// ref is the current entry, null when the iteration is over; the other fields are traversal state.
struct MessageIterator {
  MessageMap::value_type* ref = nullptr;
  MessageMap::iterator pos;
  MessageMap::iterator end;
};

struct DecodedIterator {
  DecodedSignal* current = nullptr;  // null when the iteration is over
  DecodedSignal* end = nullptr;
};

// 64-bit hash of a name (FNV-1a); keys the writer's open files.
std::uint64_t dbNameHash(std::string_view name);

// Creation and addition.
MessageDb* dbCreate(DbBusType busType);
// Null for a null database or a key already present (logged at kLogError).
DbMessage* dbAddMessage(MessageDb* db, std::string_view name, MessageKey key, std::uint32_t length,
                        const DbTpSpec* tp, bool ignored);
// Null for null signals or def, or a def whose valueType is 0.
DbSignal* dbAddSignal(SignalVector* signals, std::string_view name, const SignalDef* def,
                      bool ignored);
// Null for null groups or to < from.
MuxGroup* dbAddMuxGroup(MuxGroupVector* groups, std::uint32_t from, std::uint32_t to);

// Lookup.
DbMessage* dbFindMessage(MessageDb* db, MessageKey key);
// Depth-first pre-order through the multiplex groups; the first match wins. No caller in the
// program; kept as library API.
DbSignal* dbFindSignal(SignalVector* signals, std::string_view name);
MuxGroup* dbFindMuxGroup(MuxGroupVector* groups, std::uint32_t from, std::uint32_t to);
// First group in vector order with from <= value <= to. No caller in the program (decoding
// selects groups through its compiled plan); kept as library API.
MuxGroup* dbFindMuxGroupFor(MuxGroupVector* groups, std::uint32_t value);

// Iteration in ascending key order. Walk until it.ref is null.
MessageIterator dbMessagesBegin(MessageMap* map);
MessageIterator dbMessagesNext(MessageIterator it);
// Only for an iterator whose ref is not null; either out pointer may be null.
void dbMessagesCurrent(const MessageIterator& it, const MessageKey** key, DbMessage** message);
// Over decoded values: no caller in the program (the writer walks the vector); kept as library
// API.
DecodedIterator dbDecodedBegin(DecodedVector* values);
DecodedIterator dbDecodedNext(DecodedIterator it);
DecodedSignal* dbDecodedCurrent(DecodedIterator it);

// Destruction. dbDestroyMessages frees the map and keeps the record; dbDestroy frees both.
// Both accept null.
void dbDestroyMessages(MessageDb* db);
void dbDestroy(MessageDb* db);
struct MessageDbDeleter {
  void operator()(MessageDb* db) const { dbDestroy(db); }
};
using MessageDbPtr = std::unique_ptr<MessageDb, MessageDbDeleter>;
void dbMessageRelease(DbMessage* message);
void dbSignalRelease(DbSignal* signal);
void dbMuxGroupRelease(MuxGroup* group);
// The two below free what dbDecodeMessage answers; like it, no caller in the program (the writer
// keeps one result for every frame), kept as library API.
void dbDecodedSignalRelease(DecodedSignal* value);
// result must not be null.
void dbDecodeResultFree(DecodeResult* result);

// Message keys. Defined here, since every frame needs one or more.
// extended: (id & 0x1FFFFFFF) | 0x80000000; standard: id & 0x7FF.
inline MessageKey canMessageKey(std::uint32_t id, bool extended) {
  return extended ? ((id & 0x1FFFFFFFu) | 0x80000000u) : (id & 0x7FFu);
}
// Standard: the CAN rule. Extended: the parameter group number shifted left by 8 (PDU1 without the
// destination address), | 0x80000000.
inline MessageKey pgnMessageKey(std::uint32_t id, bool extended) {
  if (!extended) return id & 0x7FFu;
  const std::uint32_t pf = (id >> 16) & 0xFFu;
  const std::uint32_t pgnBits = pf <= 239 ? (id & 0x03FF0000u) : (id & 0x03FFFF00u);
  return pgnBits | 0x80000000u;
}
// id & 0x3F.
inline MessageKey linMessageKey(std::uint32_t id) {
  return id & 0x3Fu;
}

// The message key of a frame identifier in a database of busType, with the J1939 addresses that
// name the frame's sender and receiver (set only for an extended identifier in a J1939 database:
// the source address always, the destination address for a PDU1 format, PF <= 239).
struct FrameMessageKey {
  MessageKey key = 0;
  std::uint8_t sourceAddress = 0;
  bool hasSourceAddress = false;
  std::uint8_t destinationAddress = 0;
  bool hasDestinationAddress = false;
};
// J1939: pgnMessageKey; LIN: linMessageKey; CAN and any other value: canMessageKey. A LIN frame,
// which has no extended flag, is passed with extended false.
inline FrameMessageKey messageKeyOf(DbBusType busType, std::uint32_t id, bool extended) {
  if (busType == DbBusType::Lin) return {linMessageKey(id)};
  // A standard identifier in a J1939 database takes the CAN rule, as pgnMessageKey does.
  if (busType != DbBusType::CanPgn || !extended) return {canMessageKey(id, extended)};
  const bool pdu1 = ((id >> 16) & 0xFFu) <= 239;
  return {pgnMessageKey(id, true), static_cast<std::uint8_t>(id & 0xFFu), true,
          static_cast<std::uint8_t>(pdu1 ? (id >> 8) & 0xFFu : 0u), pdu1};
}
