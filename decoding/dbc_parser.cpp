/*
 * Reads DBC text line by line into the record lists of a parse context and answers attribute
 * queries on them. dbcParseText cleans the bytes and splits the lines, and dbcParseLine picks a
 * parser by the line's keyword. Each parser matches one RE2 pattern of the context and appends one
 * record; a line that does not match is dropped without a message. An attribute query combines a
 * definition with an assignment to the exact object, or else with a default. It does this through
 * an index that the context caches and rebuilds when the record lists have changed size.
 */
#include "decoding/dbc_parser.h"

#include <re2/re2.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "decoding/signal_decode.h"
#include "platform/log.h"
#include "platform/stream.h"

namespace {

// Positions in kPatterns and in the context's compiled pattern array; both must follow this order.
enum PatternIndex {
  kBo = 0,
  kSg = 1,
  kMuxIndicator = 2,
  kSgMulVal = 3,
  kBaDef = 4,
  kBaDefDef = 5,
  kBa = 6,
  kSigValtype = 7,
};

// The patterns read lines as the DBC grammar's greedy reading: every repetition and optional part
// takes as much text as it can, earlier parts first, and a repeated group gives its last
// repetition, which is how RE2 assigns groups. "\s" is written [[:space:]] so that it takes the
// vertical tab too. In the BA_ pattern the object-name group never starts with a double quote,
// so a quoted value always falls whole into the value group, spaces included.
const char* const kPatterns[8] = {
    R"re(^BO_ (\d+) ([[:graph:]]+): (\d+) ([[:graph:]]+)$)re",
    R"re(^SG_ ([[:graph:]]+) ([0-9mM]*) ?: (\d+)\|(\d+)@(0|1)(\+|\-) \(([0-9eE\.\-\+]+),([0-9eE\.\-\+]+)\) \[([0-9eE\.\-\+]+)\|([0-9eE\.\-\+]+)\].*$)re",
    R"re(^(m*)(\d*)(M*)$)re",
    R"re(^SG_MUL_VAL_ (\d*) ([[:graph:]]+) ([[:graph:]]+) (\d*)-(\d*);?$)re",
    R"re(^BA_DEF_[[:space:]]+(BU_|BO_|SG_)?[[:space:]]+"([[:graph:]]+)"[[:space:]]+(INT|FLOAT|STRING|ENUM)[[:space:]]+([[:ascii:]]+)?;$)re",
    R"re(^BA_DEF_DEF_[[:space:]]+"([[:graph:]]+)"[[:space:]]+([[:graph:]]+);$)re",
    R"re(^BA_ "([[:graph:]]+)" ?(BU_|BO_|SG_)* ?(\d+)* ?([!#-~][[:graph:]]*)* ([[:ascii:]]+);$)re",
    R"re(^SIG_VALTYPE_ (\d+) ([[:graph:]]+) : (\d+);$)re",
};

// Most capturing groups of any pattern (the SG_ pattern has ten). Group arrays get one more slot,
// because index 0 stands for the whole match and is left unset.
constexpr int kMaxGroups = 10;

// Matches the whole text; groups that take no text (or do not take part) are empty.
bool matchLine(const re2::RE2& pattern, std::string_view text, std::string_view* groups) {
  re2::StringPiece pieces[kMaxGroups + 1];
  const int n = pattern.NumberOfCapturingGroups();
  // A pattern with more groups than the arrays can hold is treated as no match.
  if (n > kMaxGroups) return false;
  if (!pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                     re2::RE2::ANCHOR_BOTH, pieces, n + 1))
    return false;
  for (int i = 1; i <= n; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

// strtoul/strtol/strtod on the group text: the longest valid prefix, 0 when there is none.
unsigned long toUnsigned(std::string_view text) {
  // The text is copied because a view is not NUL-terminated, and strtoul needs a terminated
  // string.
  const std::string copy(text);
  return std::strtoul(copy.c_str(), nullptr, 10);
}

long toSigned(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

double toDouble(std::string_view text) {
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// An empty keyword means the attribute belongs to the whole network.
DbcObjectType objectTypeOf(std::string_view keyword) {
  if (keyword.empty()) return DbcObjectType::Network;
  if (equalsIgnoreCase(keyword, "BU_")) return DbcObjectType::Node;
  if (equalsIgnoreCase(keyword, "BO_")) return DbcObjectType::Message;
  if (equalsIgnoreCase(keyword, "SG_")) return DbcObjectType::Signal;
  return DbcObjectType::None;
}

DbcAttributeType attributeTypeOf(std::string_view word) {
  if (word == "INT") return DbcAttributeType::Int;
  if (word == "FLOAT") return DbcAttributeType::Float;
  if (word == "STRING") return DbcAttributeType::String;
  if (word == "ENUM") return DbcAttributeType::Enum;
  return DbcAttributeType::None;
}

void parseMessage(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kBo], line, g)) return;
  DbcMessageRecord record;
  record.name.assign(g[2]);
  // The identifier keeps bit 31 as written, and dbcMsgKey2DbMsgKey later reads that bit as the
  // extended flag.
  record.id = static_cast<std::uint32_t>(toUnsigned(g[1]));
  record.length = static_cast<std::uint32_t>(toUnsigned(g[3]));
  context->messages.push_back(std::move(record));
  // Signal lines that follow this one belong to this message.
  context->lastMessageId = context->messages.back().id;
}

void parseSignal(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kSg], line, g)) return;
  DbcSignalRecord record;
  record.name.assign(g[1]);
  // An indicator such as "m3M" reads as multiplexed (m), value 3 and multiplexor (M), while "M"
  // alone is a plain multiplexor. Text that the indicator pattern rejects, such as "3m", leaves
  // all three flags at their defaults.
  if (!g[2].empty()) {
    std::string_view m[kMaxGroups + 1];
    if (matchLine(*context->patterns[kMuxIndicator], g[2], m)) {
      record.isMultiplexed = !m[1].empty();
      record.muxValue = static_cast<std::uint32_t>(toUnsigned(m[2]));
      record.isMultiplexor = !m[3].empty();
    }
  }
  SignalDef& def = record.def;
  // In the DBC byte-order field, '0' means big-endian and '1' means little-endian.
  def.byteOrder = g[5][0] == '0' ? SignalByteOrder::BigEndian : SignalByteOrder::LittleEndian;
  def.valueType = g[6] == "+" ? SignalValueType::Unsigned : SignalValueType::Signed;
  const auto startBit = static_cast<std::uint16_t>(toUnsigned(g[3]));
  // The DBC start bit is converted through the byte order before it is stored.
  def.startBit = static_cast<std::uint16_t>(dbcStartBit(startBit, def.byteOrder));
  def.bitLength = static_cast<std::uint8_t>(toUnsigned(g[4]));
  def.factor = toDouble(g[7]);
  def.offset = toDouble(g[8]);
  def.min = toDouble(g[9]);
  def.max = toDouble(g[10]);
  // An SG_ line takes the identifier of the latest BO_ line read; it has none of its own.
  record.messageId = context->lastMessageId;
  context->signals.push_back(std::move(record));
}

void parseMuxRange(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kSgMulVal], line, g)) return;
  DbcMuxRangeRecord record;
  record.messageId = static_cast<std::uint32_t>(toUnsigned(g[1]));
  record.signalName.assign(g[2]);
  record.switchName.assign(g[3]);
  record.from = static_cast<std::uint32_t>(toUnsigned(g[4]));
  record.to = static_cast<std::uint32_t>(toUnsigned(g[5]));
  context->muxRanges.push_back(std::move(record));
}

void parseAttributeDef(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kBaDef], line, g)) return;
  const DbcObjectType objectType = objectTypeOf(g[1]);
  // Node attributes are never queried, so their definitions are not kept.
  if (objectType == DbcObjectType::Node) return;
  DbcAttributeDef record;
  record.objectType = objectType;
  record.name.assign(g[2]);
  record.type = attributeTypeOf(g[3]);
  // The rest of the line, such as an enum's value list, is kept raw for dbcGetAttribute.
  record.text.assign(g[4]);
  context->attributeDefs.push_back(std::move(record));
}

void parseAttributeDefault(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kBaDefDef], line, g)) return;
  DbcAttributeDefault record;
  record.name.assign(g[1]);
  record.value.assign(g[2]);
  // Both the name and the value lose their surrounding quotes here, so defaults are stored as
  // plain text.
  dbcStripQuotes(&record.name);
  dbcStripQuotes(&record.value);
  context->attributeDefaults.push_back(std::move(record));
}

// The attributes that the loader reads, with the object type each belongs to.
bool isUsedAttribute(std::string_view name, DbcObjectType objectType) {
  switch (objectType) {
    case DbcObjectType::Network:
      return name == "BusType" || name == "ProtocolType";
    case DbcObjectType::Message:
      return name == "MessageIgnore" || name == "TransportProtocolType";
    case DbcObjectType::Signal:
      return name == "SignalIgnore";
    default:
      return false;
  }
}

void parseAttributeAssignment(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kBa], line, g)) return;
  const DbcObjectType objectType = objectTypeOf(g[2]);
  // Assignments of any other attribute or object type are not stored, so queries for them find no
  // assignment and fall back to the default.
  if (!isUsedAttribute(g[1], objectType)) return;
  // Example: BA_ "SignalIgnore" SG_ 100 Speed 1; gives Signal, object 100, object name Speed and
  // value 1. BA_ "BusType" "CAN"; has no keyword or number, so it gives Network, object 0, an
  // empty name and the value CAN once the quotes are stripped.
  DbcAttributeAssignment record;
  record.name.assign(g[1]);
  record.objectType = objectType;
  record.objectId = static_cast<std::uint32_t>(toUnsigned(g[3]));
  record.objectName.assign(g[4]);
  record.value.assign(g[5]);
  dbcStripQuotes(&record.value);
  context->attributeAssignments.push_back(std::move(record));
}

void parseValueType(DbcParseContext* context, std::string_view line) {
  std::string_view g[kMaxGroups + 1];
  if (!matchLine(*context->patterns[kSigValtype], line, g)) return;
  DbcValueTypeRecord record;
  record.messageId = static_cast<std::uint32_t>(toUnsigned(g[1]));
  record.signalName.assign(g[2]);
  // Type 1 is float and type 2 is double. Any other digit leaves the record's default type, and
  // the record is kept anyway.
  switch (g[3][0]) {
    case '1':
      record.valueType = SignalValueType::Float32;
      break;
    case '2':
      record.valueType = SignalValueType::Double64;
      break;
    default:
      break;
  }
  context->valueTypes.push_back(std::move(record));
}

std::string lowerKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = asciiLower(c);
  return key;
}

std::string definitionKey(std::string_view name, DbcObjectType objectType) {
  // The object type's number, as one leading character, keeps definitions of the same name for
  // different objects apart. Names are lowered, so they compare without regard to case.
  std::string key(1, static_cast<char>('0' + static_cast<int>(objectType)));
  key += lowerKey(name);
  return key;
}

std::string assignmentKey(std::string_view name, DbcObjectType objectType, std::uint32_t objectId,
                          std::string_view objectName) {
  std::string key = definitionKey(name, objectType);
  // Lines are cut at their first NUL, so no name holds a NUL and it can mark the end of the name.
  // The identifier follows as four raw bytes, so the object name starts at a fixed place; object
  // names compare case-sensitively.
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(&objectId), sizeof objectId);
  key.append(objectName);
  return key;
}

}  // namespace

// First record of each key, so that a lookup finds what a walk of the list in line order finds.
struct DbcAttributeIndex {
  // List sizes at the time the index was built; a lookup rebuilds the index when any list has a
  // different size.
  std::size_t defCount = 0;
  std::size_t defaultCount = 0;
  std::size_t assignmentCount = 0;
  std::unordered_map<std::string, std::size_t> defs;
  std::unordered_map<std::string, std::size_t> defaults;
  std::unordered_map<std::string, std::size_t> assignments;
};

namespace {

const DbcAttributeIndex& attributeIndex(const DbcParseContext* context) {
  // The cache is held by the context, so a query through a const context still builds or replaces
  // it.
  std::unique_ptr<DbcAttributeIndex>& index = context->attributeIndex;
  if (index && index->defCount == context->attributeDefs.size() &&
      index->defaultCount == context->attributeDefaults.size() &&
      index->assignmentCount == context->attributeAssignments.size())
    return *index;
  index = std::make_unique<DbcAttributeIndex>();
  index->defCount = context->attributeDefs.size();
  index->defaultCount = context->attributeDefaults.size();
  index->assignmentCount = context->attributeAssignments.size();
  for (std::size_t i = 0; i < context->attributeDefs.size(); ++i) {
    const DbcAttributeDef& def = context->attributeDefs[i];
    index->defs.emplace(definitionKey(def.name, def.objectType), i);
  }
  for (std::size_t i = 0; i < context->attributeDefaults.size(); ++i)
    index->defaults.emplace(lowerKey(context->attributeDefaults[i].name), i);
  for (std::size_t i = 0; i < context->attributeAssignments.size(); ++i) {
    const DbcAttributeAssignment& a = context->attributeAssignments[i];
    index->assignments.emplace(assignmentKey(a.name, a.objectType, a.objectId, a.objectName), i);
  }
  return *index;
}

}  // namespace

DbcParseContext::DbcParseContext() {
  re2::RE2::Options options;
  // Latin-1 makes every byte one character, so classes such as [[:graph:]] test single bytes.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  // Compile errors are not logged; dbcParseContextCreate checks ok() instead.
  options.set_log_errors(false);
  for (std::size_t i = 0; i < patterns.size(); ++i)
    patterns[i] = std::make_unique<re2::RE2>(kPatterns[i], options);
}

DbcParseContext::~DbcParseContext() = default;

DbcParseContext* dbcParseContextCreate() {
  // Returns null when the allocation fails or any pattern failed to compile.
  std::unique_ptr<DbcParseContext> context(new (std::nothrow) DbcParseContext);
  if (!context) return nullptr;
  for (const auto& pattern : context->patterns) {
    if (!pattern || !pattern->ok()) return nullptr;
  }
  return context.release();
}

void dbcParseContextDestroy(DbcParseContext* context) {
  delete context;
}

DbcReadOutcome dbcReadStream(DbcParseContext* context, Stream* stream) {
  const std::int64_t size = streamSize(stream);
  // An empty stream is not a read failure; it reports NoText.
  if (size == 0) return DbcReadOutcome::NoText;
  if (size < 0) {
    BC_LOG(kLogError, "Could not read DBC-file");
    return DbcReadOutcome::ReadFailed;
  }
  // The whole text sits in one buffer. It must be writable, because dbcParseText rewrites bytes in
  // place.
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(size)]);
  if (!text) {
    BC_LOG(kLogError, "Could not allocate memory for DBC-file");
    return DbcReadOutcome::AllocFailed;
  }
  // A short read counts as a failure, and nothing is parsed.
  if (streamRead(stream, text.get(), static_cast<std::uint64_t>(size)) != size) {
    BC_LOG(kLogError, "Could not read DBC-file");
    return DbcReadOutcome::ReadFailed;
  }
  dbcParseText(context, text.get(), static_cast<std::size_t>(size));
  return DbcReadOutcome::Parsed;
}

void dbcParseText(DbcParseContext* context, char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes with the high bit set become '_', so every byte is ASCII for the [[:ascii:]] classes
    // in the patterns.
    if (static_cast<unsigned char>(text[i]) & 0x80u) text[i] = '_';
  }
  std::size_t begin = 0;
  while (begin < size) {
    const char* newline = static_cast<const char*>(std::memchr(text + begin, '\n', size - begin));
    // The last line needs no newline, and once begin passes size the loop ends.
    const std::size_t end = newline ? static_cast<std::size_t>(newline - text) : size;
    std::string_view line(text + begin, end - begin);
    begin = end + 1;

    while (line.starts_with('\r')) line.remove_prefix(1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming runs once in a fixed order: carriage returns, then spaces, then tabs. Example: "\t
    // BO_ ..." loses the tab but keeps the space after it, so it then starts with no keyword.
    line = dbcTrimSpaces(line);
    while (line.starts_with('\t')) line.remove_prefix(1);
    while (line.ends_with('\t')) line.remove_suffix(1);
    if (!line.empty()) dbcParseLine(context, line);
  }
}

void dbcParseLine(DbcParseContext* context, std::string_view line) {
  // A line of three characters or fewer cannot hold a keyword with its space.
  if (!context || line.size() <= 3) return;
  // The line is matched as a C string: it ends at its first NUL byte.
  line = line.substr(0, line.find('\0'));
  // Each prefix includes its trailing space, so BA_DEF_DEF_ lines never enter the BA_DEF_ branch
  // and SG_MUL_VAL_ lines never enter the SG_ branch.
  if (line.starts_with("BA_DEF_ ")) {
    parseAttributeDef(context, line);
  } else if (line.starts_with("BA_DEF_DEF_ ")) {
    parseAttributeDefault(context, line);
  } else if (line.starts_with("BA_ ")) {
    parseAttributeAssignment(context, line);
  } else if (line.starts_with("BO_ ")) {
    parseMessage(context, line);
  } else if (line.starts_with("SG_ ")) {
    parseSignal(context, line);
  } else if (line.starts_with("SG_MUL_VAL_ ")) {
    parseMuxRange(context, line);
  } else if (line.starts_with("SIG_VALTYPE_ ")) {
    parseValueType(context, line);
  }
}

std::unique_ptr<DbcAttributeValue> dbcGetAttribute(const DbcParseContext* context,
                                                   std::string_view nameText,
                                                   DbcObjectType objectType, std::uint32_t objectId,
                                                   std::string_view objectNameText) {
  if (!context) return nullptr;
  const DbcAttributeIndex& index = attributeIndex(context);

  const auto def = index.defs.find(definitionKey(nameText, objectType));
  // Without a definition for this name and object type there is no value, even when an assignment
  // exists.
  if (def == index.defs.end()) return nullptr;
  const DbcAttributeDef& definition = context->attributeDefs[def->second];

  const std::string* source = nullptr;
  bool fromAssignment = false;
  const auto assignment =
      index.assignments.find(assignmentKey(nameText, objectType, objectId, objectNameText));
  if (assignment != index.assignments.end()) {
    source = &context->attributeAssignments[assignment->second].value;
    fromAssignment = true;
  } else {
    // Defaults are found by name alone, whatever the object type.
    const auto fallback = index.defaults.find(lowerKey(nameText));
    if (fallback == index.defaults.end()) return nullptr;
    source = &context->attributeDefaults[fallback->second].value;
  }
  // The type check comes after the lookups, so a missing value and an unknown type both give null.
  if (definition.type == DbcAttributeType::None) return nullptr;

  auto value = std::make_unique<DbcAttributeValue>();
  value->type = definition.type;
  switch (definition.type) {
    case DbcAttributeType::Int:
      // Int values are read as long and then cut to 32 bits.
      value->intValue = static_cast<std::int32_t>(toSigned(*source));
      break;
    case DbcAttributeType::Float:
      value->floatValue = std::strtod(source->c_str(), nullptr);
      break;
    case DbcAttributeType::String:
      value->stringValue = *source;
      break;
    case DbcAttributeType::Enum:
      // An assigned enum value is an index into the definition's comma-separated list. Example:
      // the list "No","Yes" with value 1 gives Yes after spaces and quotes are trimmed. A negative
      // or too large index leaves enumText empty.
      if (fromAssignment) {
        const long wanted = static_cast<std::int32_t>(toSigned(*source));
        std::string_view items(definition.text);
        long number = 0;
        while (wanted >= 0) {
          const std::size_t comma = items.find(',');
          if (number == wanted) {
            const std::string_view item = items.substr(0, comma);
            value->enumText.assign(dbcTrimSpaces(item));
            dbcStripQuotes(&value->enumText);
            break;
          }
          if (comma == std::string_view::npos) break;
          items.remove_prefix(comma + 1);
          ++number;
        }
      } else {
        // A default is taken as written, with its quotes already stripped at parse time; it is not
        // read as an index.
        value->enumText = *source;
      }
      break;
    case DbcAttributeType::None:
      break;
  }
  return value;
}

void dbcStripQuotes(std::string* text) {
  if (!text) return;
  std::size_t first = 0;
  while (first < text->size() && (*text)[first] == '"') ++first;
  text->erase(0, first);
  while (!text->empty() && text->back() == '"') text->pop_back();
}

std::string_view dbcTrimSpaces(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  return text;
}
