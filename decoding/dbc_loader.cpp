/*
 * Turns the records collected by the DBC parser into a MessageDb. dbcLoad parses the stream into a
 * context and passes it to dbcBuildDatabase. That function first writes attribute values back into
 * the records (bus type, transport protocol, ignore flags, float value types), then creates the
 * database, adds the messages and places the signals through Placement. Placement keeps views into
 * the context's signal and range names, so the context must outlive it and stay unchanged while it
 * runs. Signals are placed in repeated passes, because a multiplexed signal can only go into a
 * group of a multiplexor that is already placed.
 */
#include "decoding/dbc_loader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/log.h"
#include "platform/stream.h"

namespace {

// Deepest nesting of multiplex groups that the loader builds: a multiplexed signal whose
// multiplexor already sits this deep is left out. Decoding, the JSON text and the release of a
// database recurse once per level, so a hostile file must not nest without bound.
constexpr unsigned kMaxMuxDepth = 32;

// Only ASCII letters are folded; every other byte must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::unique_ptr<DbcAttributeValue> attribute(const DbcParseContext* context, std::string_view name,
                                             DbcObjectType objectType, std::uint32_t objectId,
                                             std::string_view objectName = {}) {
  return dbcGetAttribute(context, name, objectType, objectId, objectName);
}

DbBusType settleBusType(const DbcParseContext* context) {
  // Zero marks that no bus type has been chosen yet. An unknown or missing "BusType" leaves it at
  // zero, and it then falls back to CAN with a warning.
  DbBusType busType = static_cast<DbBusType>(0);
  if (auto value = attribute(context, "BusType", DbcObjectType::Network, 0);
      value && value->type == DbcAttributeType::String) {
    const std::string& text = value->stringValue;
    if (equalsIgnoreCase(text, "CAN") || equalsIgnoreCase(text, "CAN FD")) {
      busType = DbBusType::Can;
    } else if (equalsIgnoreCase(text, "LIN")) {
      busType = DbBusType::Lin;
    } else if (!text.empty()) {
      BC_LOG(kLogError, "Unknown \"BusType\": \"%s\"", logEscape(text).c_str());
    }
  }
  if (busType == static_cast<DbBusType>(0)) {
    BC_LOG(kLogWarning, "\"BusType\" attribute not set. Defaulting to \"CAN\"");
    busType = DbBusType::Can;
  }
  // The J1939 check also runs on the defaulted CAN and compares exactly, so "j1939" keeps plain
  // CAN.
  if (busType == DbBusType::Can) {
    auto value = attribute(context, "ProtocolType", DbcObjectType::Network, 0);
    if (value && value->type == DbcAttributeType::String && value->stringValue == "J1939")
      busType = DbBusType::CanPgn;
  }
  return busType;
}

void settleMessages(DbcParseContext* context) {
  for (DbcMessageRecord& message : context->messages) {
    auto tp = attribute(context, "TransportProtocolType", DbcObjectType::Message, message.id);
    if (tp && tp->type == DbcAttributeType::String) {
      const std::string& text = tp->stringValue;
      // Only a string-typed attribute changes the record, and then the old parameter is cleared
      // before the protocol is chosen.
      message.tp.param.clear();
      if (text == "ISOTP") {
        message.tp.protocol = TpProtocol::IsoTp;
      } else if (text == "NMEATP") {
        message.tp.protocol = TpProtocol::NmeaTp;
      } else if (text.compare(0, 5, "MUXTP") == 0) {
        message.tp.protocol = TpProtocol::MuxTp;
        message.tp.param = text;
      } else {
        if (!text.empty())
          BC_LOG(kLogError, "\"TransportProtocolType\" \"%s\" not supported (\"%s\")",
                 logEscape(text).c_str(), logEscape(message.name).c_str());
        message.tp.protocol = TpProtocol::None;
      }
    }
  }
  for (DbcMessageRecord& message : context->messages) {
    // Only an Int-typed attribute with a non-zero value sets the flag, and it never clears a flag
    // that is already set.
    auto ignore = attribute(context, "MessageIgnore", DbcObjectType::Message, message.id);
    if (ignore && ignore->type == DbcAttributeType::Int && ignore->intValue != 0)
      message.ignored = true;
  }
}

// Identifies a signal by message identifier (or message key) and name. The name is a view into a
// record, and that record must outlive the key.
struct SignalKey {
  std::uint32_t id;
  std::string_view name;
  bool operator==(const SignalKey& other) const { return id == other.id && name == other.name; }
};

struct SignalKeyHash {
  std::size_t operator()(const SignalKey& key) const {
    return std::hash<std::string_view>()(key.name) * 31u + key.id;
  }
};

void settleSignals(DbcParseContext* context) {
  for (DbcSignalRecord& signal : context->signals) {
    // The signal name serves as the attribute's object name, so the assignment must name this
    // exact signal in this message.
    auto ignore =
        attribute(context, "SignalIgnore", DbcObjectType::Signal, signal.messageId, signal.name);
    if (ignore && ignore->type == DbcAttributeType::Int && ignore->intValue != 0)
      signal.ignored = true;
  }
  // Only the first value-type line of a signal counts, whether or not it names a type.
  std::unordered_map<SignalKey, SignalValueType, SignalKeyHash> valueTypes;
  for (const DbcValueTypeRecord& record : context->valueTypes)
    valueTypes.emplace(SignalKey{record.messageId, record.signalName}, record.valueType);
  for (DbcSignalRecord& signal : context->signals) {
    const auto found = valueTypes.find(SignalKey{signal.messageId, signal.name});
    if (found == valueTypes.end()) continue;
    // Only float and double replace the type. Any other recorded value leaves the signed or
    // unsigned type read from the SG_ line.
    if (found->second == SignalValueType::Float32 || found->second == SignalValueType::Double64)
      signal.def.valueType = found->second;
  }
}

// A signal already in the database: where its multiplex groups live and how deep it sits.
struct Placed {
  MuxGroupVector* groups;
  unsigned depth;
};

// Places parsed signal records into the database. A plain signal goes into its message, and a
// multiplexed one goes into the group of its multiplexor that covers its value range. Call run
// once, then use isPlaced to ask about single signals.
class Placement {
 public:
  // Precomputes the message key of each record. It also indexes the first range line of each
  // signal name and the first multiplexor per message that is not itself multiplexed.
  Placement(DbcParseContext* context, MessageDb* db) : context_(context), db_(db) {
    const auto& signals = context->signals;
    keys_.reserve(signals.size());
    for (const DbcSignalRecord& signal : signals)
      keys_.push_back(dbcMsgKey2DbMsgKey(db->busType, signal.messageId));
    for (std::size_t i = 0; i < context->muxRanges.size(); ++i)
      firstRange_.emplace(context->muxRanges[i].signalName, i);
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].isMultiplexor && !signals[i].isMultiplexed)
        firstSwitch_.emplace(signals[i].messageId, i);
    }
  }

  void run() {
    // Each pass walks all unsettled records, and passes repeat until one places nothing. A chain
    // of multiplexors listed in reverse file order needs one pass per level. Every productive pass
    // places at least one more record, so the loop ends.
    std::vector<char> settled(context_->signals.size(), 0);
    bool progress = true;
    while (progress) {
      progress = false;
      for (std::size_t i = 0; i < context_->signals.size(); ++i) {
        if (!settled[i] && placeOne(i, &settled[i])) progress = true;
      }
    }
  }

  bool isPlaced(MessageKey key, std::string_view name) const {
    return placed_.count(SignalKey{key, name}) != 0;
  }

 private:
  // True when the record was placed. *settled becomes 1 when no later pass can change its outcome.
  bool placeOne(std::size_t i, char* settled) {
    const DbcSignalRecord& s = context_->signals[i];
    const MessageKey key = keys_[i];
    DbMessage* message = dbFindMessage(db_, key);
    // A missing message, or a second signal of the same name in one message, is final: the record
    // is settled without being placed.
    if (!message || isPlaced(key, s.name)) {
      *settled = 1;
      return false;
    }

    SignalVector* target = &message->signals;
    unsigned depth = 0;
    if (s.isMultiplexed) {
      std::string_view switchName;
      std::uint32_t from = s.muxValue;
      std::uint32_t to = s.muxValue;
      // A range line gives the switch and the value range. Without one, the message's first plain
      // multiplexor is the switch and the single value from the SG_ line is the range, so m3 gives
      // 3..3. With neither, the signal cannot be placed.
      if (const auto range = firstRange_.find(s.name); range != firstRange_.end()) {
        const DbcMuxRangeRecord& r = context_->muxRanges[range->second];
        switchName = r.switchName;
        from = r.from;
        to = r.to;
      } else if (const auto sw = firstSwitch_.find(s.messageId); sw != firstSwitch_.end()) {
        switchName = context_->signals[sw->second].name;
      } else {
        *settled = 1;
        return false;
      }
      const auto sw = placed_.find(SignalKey{key, switchName});
      if (sw == placed_.end()) return false;  // waits for its multiplexor
      // Depth is 0 for a signal directly in its message. A switch at depth 32 gets no more
      // children, and those children are settled unplaced.
      if (sw->second.depth >= kMaxMuxDepth) {
        *settled = 1;
        return false;
      }
      MuxGroup* group = findOrAddGroup(sw->second.groups, from, to);
      if (!group) {
        *settled = 1;
        return false;
      }
      target = group->signals.get();
      depth = sw->second.depth + 1;
    }

    // In 64 bits: a declared length of 2^29 bytes or more must not wrap to a small bit count.
    if (std::uint64_t{message->length} * 8 <
        std::uint64_t{s.def.startBit} + std::uint64_t{s.def.bitLength}) {
      // Example: a length of 8 gives 64 bits, so a start of 60 with a length of 8 ends at 68 and
      // is rejected. The record stays unsettled, so each later pass tries it again.
      BC_LOG(kLogFatal, "Failed to add signal %s to message %s", logEscape(s.name).c_str(),
             logEscape(message->name).c_str());
      return false;
    }
    // The signal goes into its message's list or its group's list. Its own group list is recorded
    // so that signals multiplexed by it can find it.
    DbSignal* added = dbAddSignal(target, s.name, &s.def, s.ignored);
    if (!added) return false;
    placed_.emplace(SignalKey{key, s.name}, Placed{added->groups.get(), depth});
    *settled = 1;
    return true;
  }

  // dbFindMuxGroup, else dbAddMuxGroup, through an index of the groups made here: searching the
  // list for every signal made loading quadratic in the number of groups of a multiplexor.
  MuxGroup* findOrAddGroup(MuxGroupVector* groups, std::uint32_t from, std::uint32_t to) {
    // A new entry stores the current list size as the position that an appended group takes. A
    // failed add removes the entry, so a later call can try again.
    const auto [it, added] = groupIndex_.try_emplace({groups, from, to}, groups->size());
    if (!added) return &(*groups)[it->second];
    MuxGroup* group = dbAddMuxGroup(groups, from, to);
    if (!group) groupIndex_.erase(it);
    return group;
  }

  DbcParseContext* context_;
  MessageDb* db_;
  // Group position per (group list, from, to), for the groups found or added through
  // findOrAddGroup.
  std::map<std::tuple<const MuxGroupVector*, std::uint32_t, std::uint32_t>, std::size_t>
      groupIndex_;
  std::vector<MessageKey> keys_;
  // Index of the first range line per signal name, keyed by the name alone and not by message.
  std::unordered_map<std::string_view, std::size_t> firstRange_;
  // Index of the first multiplexor record per DBC message identifier that is not multiplexed
  // itself.
  std::unordered_map<std::uint32_t, std::size_t> firstSwitch_;
  // Signals placed so far, keyed by message key and name, each with its own group list and its
  // depth.
  std::unordered_map<SignalKey, Placed, SignalKeyHash> placed_;
};

}  // namespace

MessageKey dbcMsgKey2DbMsgKey(DbBusType busType, std::uint32_t dbcId) {
  // Bit 31 of a DBC identifier marks an extended frame. The full identifier is passed on together
  // with that flag.
  return messageKeyOf(busType, dbcId, (dbcId & 0x80000000u) != 0).key;
}

MessageDb* dbcBuildDatabase(DbcParseContext* context) {
  if (!context) return nullptr;
  context->busType = settleBusType(context);
  settleMessages(context);
  settleSignals(context);

  // The smart pointer owns the database until the end, so every early return frees the partial
  // database.
  MessageDbPtr db(dbCreate(context->busType));
  if (!db) return nullptr;

  auto& messages = context->messages;
  // Only the first message with this name is erased, and this happens before any message is added.
  const auto independent = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
    return m.name == "VECTOR__INDEPENDENT_SIG_MSG";
  });
  if (independent != messages.end()) {
    BC_LOG(kLogWarning, "Ignoring message: %s", logEscape(independent->name).c_str());
    messages.erase(independent);
  }

  for (const DbcMessageRecord& record : messages) {
    const MessageKey key = dbcMsgKey2DbMsgKey(db->busType, record.id);
    // Any failed add, such as a second message with the same key, discards the whole database.
    if (!dbAddMessage(db.get(), record.name, key, record.length, &record.tp, record.ignored)) {
      BC_LOG(kLogError, "Failed to add message %s with DBC key: %X and DB key: %X",
             logEscape(record.name).c_str(), record.id, key);
      return nullptr;
    }
  }

  // A multiplexor that a range line names as multiplexed sits inside its own multiplexor's group.
  std::unordered_set<std::string_view> rangeSignals;
  // The marking happens before Placement is built. Such a multiplexor is then placed as a
  // multiplexed signal after its own switch, and it is never chosen as the plain switch of its
  // message.
  for (const DbcMuxRangeRecord& range : context->muxRanges) rangeSignals.insert(range.signalName);
  for (DbcSignalRecord& signal : context->signals) {
    if (signal.isMultiplexor && rangeSignals.count(signal.name)) signal.isMultiplexed = true;
  }

  Placement placement(context, db.get());
  placement.run();

  // The report of unplaced signals runs only when the log output level is 5 or lower. It walks the
  // kept message records, so the signals of the erased message are not reported.
  if (5 >= logOutputLevel) {
    std::unordered_map<MessageKey, std::vector<std::size_t>> signalsByKey;
    for (std::size_t i = 0; i < context->signals.size(); ++i)
      signalsByKey[dbcMsgKey2DbMsgKey(db->busType, context->signals[i].messageId)].push_back(i);
    for (const DbcMessageRecord& record : messages) {
      const MessageKey key = dbcMsgKey2DbMsgKey(db->busType, record.id);
      const auto list = signalsByKey.find(key);
      if (list == signalsByKey.end()) continue;
      for (const std::size_t i : list->second) {
        const DbcSignalRecord& signal = context->signals[i];
        if (!placement.isPlaced(key, signal.name))
          BC_LOG(kLogError, "Failed to load signal %s", logEscape(signal.name).c_str());
      }
    }
  }
  // Ownership of the database passes to the caller.
  return db.release();
}

MessageDb* dbcLoad(Stream* stream) {
  if (!stream) return nullptr;
  DbcParseContextPtr context(dbcParseContextCreate());
  if (!context) return nullptr;
  // An empty stream gives NoText, so it also yields a null database.
  if (dbcReadStream(context.get(), stream) != DbcReadOutcome::Parsed) return nullptr;
  return dbcBuildDatabase(context.get());
}
