/*
 * Implements the message database: creation, additions that refuse bad input, lookups, iterators,
 * and release. A message lives in the database's map under its key, and signals and multiplex
 * groups nest through separately allocated child vectors. Release therefore walks down the tree:
 * dbDestroy calls dbDestroyMessages, which calls dbMessageRelease on each message; from there
 * releaseSignals, dbSignalRelease and dbMuxGroupRelease call each other down to the leaves. Both
 * iterator kinds end with a null pointer, not by comparing against an end position.
 */
#include "decoding/message_db.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/log.h"

std::uint64_t dbNameHash(std::string_view name) {
  // FNV-1a: start from the 64-bit offset basis, then for each byte XOR it in and multiply by the
  // prime; an empty name hashes to the basis itself.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    // Converting through unsigned char makes bytes above 127 hash the same whether char is signed
    // or not.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

MessageDb* dbCreate(DbBusType busType) {
  // With nothrow new, a failed allocation answers null instead of throwing.
  std::unique_ptr<MessageDb> db(new (std::nothrow) MessageDb);
  if (!db) return nullptr;
  db->busType = busType;
  return db.release();
}

DbMessage* dbAddMessage(MessageDb* db, std::string_view name, MessageKey key, std::uint32_t length,
                        const DbTpSpec* tp, bool ignored) {
  if (!db) return nullptr;
  // A duplicate key is refused and the message already stored stays unchanged.
  if (const DbMessage* present = dbFindMessage(db, key)) {
    BC_LOG(kLogError, "Message key collision: %u (%s, %s)", key, logEscape(name).c_str(),
           logEscape(present->name).c_str());
    return nullptr;
  }
  DbMessage message;
  message.owner = db;
  message.name.assign(name);
  message.nameHash = dbNameHash(name);
  message.length = length;
  message.ignored = ignored;
  if (tp) {
    message.tpProtocol = tp->protocol;
    message.tpParam = tp->param;
  }
  // The key was just checked absent, so emplace always inserts; the returned address stays valid
  // for the life of the map.
  return &db->messages.emplace(key, std::move(message)).first->second;
}

DbSignal* dbAddSignal(SignalVector* signals, std::string_view name, const SignalDef* def,
                      bool ignored) {
  // A value type of 0 means no type was set, so such a signal is not stored.
  if (!signals || !def || static_cast<std::int32_t>(def->valueType) == 0) return nullptr;
  DbSignal signal;
  signal.name.assign(name);
  signal.nameHash = dbNameHash(name);
  signal.ignored = ignored;
  signal.def = *def;
  // Each stored signal gets a groups vector, so groups is never null; an empty vector marks a
  // signal that is not a multiplexor.
  signal.groups = std::make_unique<MuxGroupVector>();
  return &signals->emplace_back(std::move(signal));
}

MuxGroup* dbAddMuxGroup(MuxGroupVector* groups, std::uint32_t from, std::uint32_t to) {
  // from equal to to is accepted and names a single value, e.g. 3 to 3.
  if (!groups || to < from) return nullptr;
  MuxGroup group;
  group.from = from;
  group.to = to;
  group.signals = std::make_unique<SignalVector>();
  return &groups->emplace_back(std::move(group));
}

DbMessage* dbFindMessage(MessageDb* db, MessageKey key) {
  if (!db) return nullptr;
  auto it = db->messages.find(key);
  return it == db->messages.end() ? nullptr : &it->second;
}

DbSignal* dbFindSignal(SignalVector* signals, std::string_view name) {
  if (!signals) return nullptr;
  for (DbSignal& signal : *signals) {
    if (signal.name == name) return &signal;
    if (!signal.groups) continue;
    for (MuxGroup& group : *signal.groups) {
      // Recursing into each group's list before the next sibling gives the pre-order search.
      if (DbSignal* found = dbFindSignal(group.signals.get(), name)) return found;
    }
  }
  return nullptr;
}

MuxGroup* dbFindMuxGroup(MuxGroupVector* groups, std::uint32_t from, std::uint32_t to) {
  if (!groups) return nullptr;
  for (MuxGroup& group : *groups) {
    if (group.from == from && group.to == to) return &group;
  }
  return nullptr;
}

MuxGroup* dbFindMuxGroupFor(MuxGroupVector* groups, std::uint32_t value) {
  if (!groups) return nullptr;
  for (MuxGroup& group : *groups) {
    // Bounds are inclusive; with overlapping groups, the earlier one in the vector wins.
    if (group.from <= value && value <= group.to) return &group;
  }
  return nullptr;
}

MessageIterator dbMessagesBegin(MessageMap* map) {
  MessageIterator it;
  if (!map) return it;
  it.pos = map->begin();
  it.end = map->end();
  // For an empty map ref stays null, so the walk ends at once.
  if (it.pos != it.end) it.ref = &*it.pos;
  return it;
}

MessageIterator dbMessagesNext(MessageIterator it) {
  if (!it.ref) return it;
  ++it.pos;
  it.ref = it.pos == it.end ? nullptr : &*it.pos;
  return it;
}

void dbMessagesCurrent(const MessageIterator& it, const MessageKey** key, DbMessage** message) {
  if (key) *key = &it.ref->first;
  if (message) *message = &it.ref->second;
}

DecodedIterator dbDecodedBegin(DecodedVector* values) {
  DecodedIterator it;
  if (!values || values->empty()) return it;
  it.current = values->data();
  it.end = values->data() + values->size();
  return it;
}

DecodedIterator dbDecodedNext(DecodedIterator it) {
  if (!it.current) return it;
  ++it.current;
  // Reaching end sets current to null, which is what callers test.
  if (it.current == it.end) it.current = nullptr;
  return it;
}

DecodedSignal* dbDecodedCurrent(DecodedIterator it) {
  return it.current;
}

namespace {

// Releases the signals from the last to the first and frees the vector's storage.
void releaseSignals(SignalVector& signals) {
  // The child's contents are released before the element is popped, so nothing it owns is left
  // behind.
  while (!signals.empty()) {
    dbSignalRelease(&signals.back());
    signals.pop_back();
  }
  // Swapping with an empty vector frees the capacity, which clear alone would keep.
  SignalVector().swap(signals);
}

void releaseSignals(std::unique_ptr<SignalVector>& signals) {
  if (!signals) return;
  releaseSignals(*signals);
  signals.reset();
}

}  // namespace

void dbMessageRelease(DbMessage* message) {
  if (!message) return;
  releaseSignals(message->signals);
  std::string().swap(message->name);
  std::string().swap(message->tpParam);
}

void dbSignalRelease(DbSignal* signal) {
  if (!signal) return;
  if (signal->groups) {
    while (!signal->groups->empty()) {
      dbMuxGroupRelease(&signal->groups->back());
      signal->groups->pop_back();
    }
    signal->groups.reset();
  }
  std::string().swap(signal->name);
}

void dbMuxGroupRelease(MuxGroup* group) {
  if (group) releaseSignals(group->signals);
}

void dbDecodedSignalRelease(DecodedSignal* value) {
  if (value) std::string().swap(value->name);
}

void dbDestroyMessages(MessageDb* db) {
  if (!db) return;
  for (auto& entry : db->messages) dbMessageRelease(&entry.second);
  // Each record's contents are released first, then the map nodes themselves.
  db->messages.clear();
}

void dbDestroy(MessageDb* db) {
  if (!db) return;
  dbDestroyMessages(db);
  delete db;
}

void dbDecodeResultFree(DecodeResult* result) {
  if (result->values) {
    while (!result->values->empty()) {
      dbDecodedSignalRelease(&result->values->back());
      result->values->pop_back();
    }
  }
  // The message is not freed here, because the database owns it.
  delete result;
}
