/*
 * Renders a message database as compact JSON text, building every string with a printf-style
 * helper. dbDumpJson writes the bus type and one object per message, and hands each message's
 * signal list to dbDumpSignals. dbDumpSignals calls itself for the signals of each multiplex
 * group, so the output nests as deep as the groups do. Each array is written with a comma after
 * every element, and closeArray then drops the last comma and closes the bracket.
 */
#include "decoding/db_json.h"

#include <cstdarg>
#include <cstdio>

namespace {

// printf-style append through the C library's formatter, so non-finite numbers print as printf
// prints them (nan, inf, -inf).
__attribute__((format(printf, 2, 3))) void append(std::string* s, const char* format, ...) {
  // Most texts fit the stack buffer. A longer one is formatted a second time, straight into the
  // string, so the argument list is copied before the first pass uses it up.
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // A negative count (a formatting error) or zero appends nothing.
  if (n > 0) {
    if (static_cast<std::size_t>(n) < sizeof small) {
      s->append(small, static_cast<std::size_t>(n));
    } else {
      const std::size_t old = s->size();
      // The extra byte holds the NUL that vsnprintf writes, and the second resize drops it.
      // Example: a 300-character result grows the string by 301, then trims it back by one.
      s->resize(old + static_cast<std::size_t>(n) + 1);
      std::vsnprintf(s->data() + old, static_cast<std::size_t>(n) + 1, format, again);
      s->resize(old + static_cast<std::size_t>(n));
    }
  }
  va_end(again);
}

// Drops one trailing ',' and closes the array.
void closeArray(std::string* s) {
  if (!s->empty() && s->back() == ',') s->pop_back();
  s->push_back(']');
}

const char* busText(DbBusType busType) {
  switch (busType) {
    case DbBusType::Can:
      return "CAN";
    case DbBusType::CanPgn:
      return "CAN-PGN";
    case DbBusType::Lin:
      return "LIN";
  }
  // A value outside the listed enumerators gives an empty "bus" string.
  return "";
}

const char* tpText(TpProtocol protocol) {
  switch (protocol) {
    case TpProtocol::J1939Tp:
      return "J1939TP";
    case TpProtocol::NmeaTp:
      return "NMEATP";
    case TpProtocol::IsoTp:
      return "ISOTP";
    case TpProtocol::MuxTp:
      return "MUXTP";
    case TpProtocol::None:
      break;
  }
  // None and any unlisted value give an empty "tp" string.
  return "";
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string dbDumpSignals(const SignalVector* signals) {
  std::string out = "[";
  if (signals) {
    for (const DbSignal& signal : *signals) {
      const SignalDef& def = signal.def;
      append(&out,
             "{\"name\":\"%s\",\"ignored\":%s,\"bitpos\":%u,\"bitlen\":%u,\"bigendian\":%s,"
             "\"signed\":%s,\"factor\":%f,\"offset\":%f,\"min\":%f,\"max\":%f,\"multiplexed\":",
             signal.name.c_str(), boolText(signal.ignored != 0), unsigned{def.startBit},
             unsigned{def.bitLength}, boolText(def.byteOrder == SignalByteOrder::BigEndian),
             boolText(def.valueType == SignalValueType::Signed), def.factor, def.offset, def.min,
             def.max);
      // The signal's "multiplexed" member is an array of its groups, each with its range and its
      // own signals dumped by the recursive call; with no groups it stays "[]".
      std::string groups = "[";
      if (signal.groups) {
        for (const MuxGroup& group : *signal.groups) {
          append(&groups, "{\"from\":%u,\"to\":%u,\"signals\":", group.from, group.to);
          groups += dbDumpSignals(group.signals.get());
          groups += "},";
        }
      }
      closeArray(&groups);
      out += groups;
      out += "},";
    }
  }
  closeArray(&out);
  return out;
}

std::string dbDumpJson(const MessageDb* db) {
  if (!db) return std::string();
  std::string out = "{";
  append(&out, "\"bus\":\"%s\",", busText(db->busType));
  std::string messages = "[";
  for (const auto& [key, message] : db->messages) {
    append(&messages,
           "{ \"key\":%u,\"name\":\"%s\",\"tp\":\"%s\",\"ignored\":%s,\"length\":%u,\"signals\":",
           key, message.name.c_str(), tpText(message.tpProtocol), boolText(message.ignored != 0),
           message.length);
    messages += dbDumpSignals(&message.signals);
    messages += "},";
  }
  closeArray(&messages);
  out += "\"messages\":";
  out += messages;
  out += "}";
  return out;
}
