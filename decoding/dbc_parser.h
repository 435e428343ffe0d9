#pragma once
// DBC text parsing: cuts the text into lines, recognises the lines it reads by keyword and one
// regular expression per keyword, and collects one record per accepted line. Read are message
// lines (BO_), signal lines (SG_), extended multiplexing ranges (SG_MUL_VAL_), attribute
// definitions (BA_DEF_), defaults (BA_DEF_DEF_), assignments (BA_) and signal value types
// (SIG_VALTYPE_); every other line, and every line that does not match, is skipped silently.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/message_db.h"

namespace re2 {
class RE2;
}
class Stream;
struct DbcAttributeIndex;

// Object an attribute belongs to.
enum class DbcObjectType : std::int32_t {
  None = 0,
  Network = 1,  // no object keyword
  Node = 2,     // BU_
  Message = 3,  // BO_
  Signal = 4,   // SG_
};

enum class DbcAttributeType : std::int32_t {
  None = 0,
  Int = 1,
  Float = 2,
  String = 3,
  Enum = 4,
};

// BO_ line.
struct DbcMessageRecord {
  std::string name;
  std::uint32_t id = 0;      // DBC id; bit 31 set: extended identifier
  std::uint32_t length = 0;  // bytes
  bool ignored = false;      // from "MessageIgnore"
  DbTpSpec tp;               // from "TransportProtocolType"
};

// SG_ line.
struct DbcSignalRecord {
  std::string name;
  std::uint32_t messageId = 0;  // DBC id of the BO_ line before it (0 when none)
  SignalDef def;                // startBit already converted with dbcStartBit
  bool isMultiplexor = false;
  bool isMultiplexed = false;
  std::uint32_t muxValue = 0;  // meaningful when isMultiplexed
  bool ignored = false;        // from "SignalIgnore"
};

// SG_MUL_VAL_ line: one range of a multiplexed signal.
struct DbcMuxRangeRecord {
  std::uint32_t messageId = 0;
  std::string signalName;  // the multiplexed signal
  std::string switchName;  // its multiplexor
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

// BA_DEF_ line (node attributes are not kept).
struct DbcAttributeDef {
  DbcObjectType objectType = DbcObjectType::None;
  std::string name;
  DbcAttributeType type = DbcAttributeType::None;
  std::string text;  // value range or enumeration items, as written
};

// BA_DEF_DEF_ line; both texts without their enclosing double quotes.
struct DbcAttributeDefault {
  std::string name;
  std::string value;
};

// BA_ line of one of the attributes the loader uses.
struct DbcAttributeAssignment {
  std::string name;
  DbcObjectType objectType = DbcObjectType::Network;
  std::uint32_t objectId = 0;
  std::string objectName;
  std::string value;  // without enclosing double quotes
};

// SIG_VALTYPE_ line.
struct DbcValueTypeRecord {
  std::uint32_t messageId = 0;
  std::string signalName;
  SignalValueType valueType = static_cast<SignalValueType>(0);  // 0: sets no type
};

// Result of dbcGetAttribute: only the member of the type is filled.
struct DbcAttributeValue {
  DbcAttributeType type = DbcAttributeType::None;
  std::int32_t intValue = 0;
  double floatValue = 0.0;
  std::string stringValue;
  std::string enumText;
};

struct DbcParseContext {
  DbcParseContext();
  ~DbcParseContext();
  DbcParseContext(const DbcParseContext&) = delete;
  DbcParseContext& operator=(const DbcParseContext&) = delete;

  DbBusType busType = static_cast<DbBusType>(0);  // settled by the loader
  std::uint32_t lastMessageId = 0;
  std::vector<DbcMessageRecord> messages;
  std::vector<DbcSignalRecord> signals;
  std::vector<DbcMuxRangeRecord> muxRanges;
  std::vector<DbcAttributeDef> attributeDefs;
  std::vector<DbcAttributeDefault> attributeDefaults;
  std::vector<DbcAttributeAssignment> attributeAssignments;
  std::vector<DbcValueTypeRecord> valueTypes;
  // BO_, SG_, mux indicator, SG_MUL_VAL_, BA_DEF_, BA_DEF_DEF_, BA_, SIG_VALTYPE_.
  std::array<std::unique_ptr<re2::RE2>, 8> patterns;
  // Lookup index over the attribute lists, built by dbcGetAttribute and rebuilt when a list grew.
  mutable std::unique_ptr<DbcAttributeIndex> attributeIndex;
};

// A new context with the eight patterns compiled; null when a pattern does not compile.
DbcParseContext* dbcParseContextCreate();
// Releases every record and pattern. Accepts null.
void dbcParseContextDestroy(DbcParseContext* context);
struct DbcParseContextDeleter {
  void operator()(DbcParseContext* context) const { dbcParseContextDestroy(context); }
};
using DbcParseContextPtr = std::unique_ptr<DbcParseContext, DbcParseContextDeleter>;

enum class DbcReadOutcome {
  Parsed,
  NoText,       // stream size 0 (or no size)
  AllocFailed,  // logged at kLogError
  ReadFailed,   // logged at kLogError
};

// Reads the whole stream from its current position and parses it (dbcParseText).
DbcReadOutcome dbcReadStream(DbcParseContext* context, Stream* stream);

// Parses a whole text: every byte with bit 7 set becomes '_' (in place), the text is cut at '\n',
// each line loses leading and trailing '\r', then ' ', then '\t', and what is left goes to
// dbcParseLine.
void dbcParseText(DbcParseContext* context, char* text, std::size_t size);

// Handles one trimmed, non-empty line: appends at most one record. The line ends at its first NUL
// byte.
void dbcParseLine(DbcParseContext* context, std::string_view line);

// Value of an attribute for one object: the first assignment, else the first default, typed by
// the first definition with that name (case-insensitive) and object type. Null when there is no
// definition, no value, or the definition has no type.
// objectName is empty for the network and message attributes.
std::unique_ptr<DbcAttributeValue> dbcGetAttribute(const DbcParseContext* context,
                                                   std::string_view name, DbcObjectType objectType,
                                                   std::uint32_t objectId,
                                                   std::string_view objectName);

// Removes every leading, then every trailing double quote, in place.
void dbcStripQuotes(std::string* text);

// The text without leading and trailing ' ' characters.
std::string_view dbcTrimSpaces(std::string_view text);
