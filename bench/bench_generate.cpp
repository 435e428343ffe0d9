// Writes the benchmark's input set into a folder: MDF 4 bus-log files of three devices (several
// sessions, each cut into split files), the DBC files that decode them, and one large DBC for the
// load test.
//
//   <folder>/logs/<serial>/<session>_<split>.MF4   bus logs, about --size-mb MB in total
//   <folder>/can1-vehicle.dbc    passenger-car bus: 11-bit and 29-bit identifiers, Intel and
//                                Motorola signals, simple and extended multiplexing
//   <folder>/can2-j1939.dbc      truck bus: J1939 parameter groups (BAM transfers included)
//   <folder>/can3-chassis.dbc    CAN FD bus: payloads of 12 to 64 bytes
//   <folder>/lin1-body.dbc       LIN body bus
//   <folder>/large.dbc           about --dbc-mb MB of DBC text of the same shape
//   <folder>/manifest.txt        one line per log file: "<relative path> <frames> <layout>"
//   <folder>/realistic/          a second set of about --size-mb / 4 MB whose databases look
//                                like production ones: long signal names, nearly all Motorola
//                                fields, multiplexed pages, J1939 (its own DBC files, logs and
//                                manifest, same layout as above)
//
// Devices: 1F2E3D4C (car: CAN 1 and LIN 1; sorted data groups, fixed-length payloads),
// 0B0E1A2C (truck: CAN 2; unsorted, 1-byte record ids), 5C6D7E8F (car with CAN FD: CAN 1, CAN 3
// and LIN 1; version 4.20, unsorted, variable-length payloads, DZ-compressed). Traffic is cyclic
// per message with jitter, payloads drift slowly, multiplexors step through their values; CAN
// error and remote frames and LIN checksum errors occur now and then. One session crosses
// midnight UTC. Everything follows from the seed: the same arguments give the same bytes.
//
// Usage: bench_generate <folder> [--size-mb=N] [--dbc-mb=N] [--seed=N]

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <queue>
#include <string>
#include <vector>

#include "tests/support/mdf_writer.h"

namespace fs = std::filesystem;

namespace {

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  // The seed is the whole state, so equal seeds give equal sequences; this is what makes every
  // generated byte follow from --seed.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Each call advances the state by a fixed increment and mixes the result with two
    // xor-shift-multiply rounds, so the output depends only on the seed and on how many calls came
    // before.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1 (n > 0).
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // [0, 1).
  double real() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Because real() stays below 1, p of 0 or less is never true and p of 1 or more is always true.
  bool chance(double p) { return real() < p; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    // items must not be empty, since below needs n > 0.
    return items[below(static_cast<std::uint32_t>(items.size()))];
  }

 private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------------------------------------
// Database model and its DBC text.

struct SigSpec {
  std::string name;
  int startBit = 0;  // as written in the DBC (Motorola: most significant bit)
  int length = 8;
  bool motorola = false;
  bool isSigned = false;
  bool isFloat = false;  // 32-bit IEEE value (SIG_VALTYPE_ 1)
  double factor = 1.0;
  double offset = 0.0;
  double min = 0.0;
  double max = 0.0;
  std::string unit;
  std::string mux;                      // "", "M", "m<n>", "m<n>M"
  std::vector<std::string> valueTable;  // VAL_ texts for 0, 1, ...
  int startValue = -1;                  // GenSigStartValue assignment when >= 0
  std::string comment;
};

// One BO_ message of the model. canSender later copies its identifier, length, cycle and
// multiplexor values into the traffic template, so the frames logged for it match its DBC text.
struct MsgSpec {
  std::uint32_t dbcId = 0;  // bit 31: extended identifier
  std::string name;
  int length = 8;
  std::string sender = "Vector__XXX";
  // Written as GenMsgCycleTime and also used as the sender's period in microseconds (cycleMs *
  // 1000).
  int cycleMs = 100;
  bool fd = false;
  std::vector<SigSpec> signals;
  std::vector<std::string> muxRanges;  // SG_MUL_VAL_ lines after the message number
  std::vector<int> muxValues;          // values the multiplexor in byte 0 steps through
  std::vector<int> subMuxValues;       // values of a second multiplexor in byte 1 (under 1)
  std::string comment;
};

// busType and j1939 only change the attributes written: BusType, ProtocolType, and the
// VFrameFormat of every message.
struct DbcSpec {
  std::string busType;  // "CAN", "CAN FD", "LIN"
  bool j1939 = false;
  std::vector<std::string> nodes;
  std::vector<MsgSpec> messages;
};

// %.10g keeps up to ten significant digits and drops trailing zeros, so 1.0 prints as 1 and
// 0.00390625 as 0.00390625.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Appends one database in DBC section order: header and NS_ list, nodes, two shared value tables,
// BO_/SG_ blocks, comments, attribute definitions and values, VAL_, SIG_VALTYPE_ and SG_MUL_VAL_.
// Every section refers to a message by its dbcId number, so bit 31 (extended identifier) appears
// in every reference.
void appendDbc(std::string& out, const DbcSpec& db) {
  out +=
      "VERSION \"\"\n\n\nNS_ : \n\tNS_DESC_\n\tCM_\n\tBA_DEF_\n\tBA_\n\tVAL_\n\tCAT_DEF_\n\tCAT_\n"
      "\tFILTER\n\tBA_DEF_DEF_\n\tEV_DATA_\n\tENVVAR_DATA_\n\tSGTYPE_\n\tSGTYPE_VAL_\n"
      "\tBA_DEF_SGTYPE_\n\tBA_SGTYPE_\n\tSIG_TYPE_REF_\n\tVAL_TABLE_\n\tSIG_GROUP_\n"
      "\tSIG_VALTYPE_\n\tSIGTYPE_VALTYPE_\n\tBO_TX_BU_\n\tBA_DEF_REL_\n\tBA_REL_\n"
      "\tBA_DEF_DEF_REL_\n\tBU_SG_REL_\n\tBU_EV_REL_\n\tBU_BO_REL_\n\tSG_MUL_VAL_\n\nBS_:\n\nBU_:";
  // Node names go on the BU_: line, each preceded by a space.
  for (const auto& n : db.nodes) out += " " + n;
  out +=
      "\n\nVAL_TABLE_ OnOff 1 \"On\" 0 \"Off\" ;\n"
      "VAL_TABLE_ Validity 3 \"NotAvailable\" 2 \"Error\" 1 \"Valid\" 0 \"Init\" ;\n\n\n";
  for (const auto& m : db.messages) {
    out += "BO_ " + std::to_string(m.dbcId) + " " + m.name + ": " + std::to_string(m.length) + " " +
           m.sender + "\n";
    for (const auto& s : m.signals) {
      // Name, optional multiplexor tag, start|length@order and sign, (factor,offset), [min|max],
      // unit, and as receiver the second node when there is one, else Vector__XXX. An unsigned
      // Intel 16-bit field at bit 8 prints as 8|16@1+.
      out += " SG_ " + s.name + " " + (s.mux.empty() ? "" : s.mux + " ") + ": " +
             std::to_string(s.startBit) + "|" + std::to_string(s.length) + "@" +
             (s.motorola ? "0" : "1") + (s.isSigned ? "-" : "+") + " (" + num(s.factor) + "," +
             num(s.offset) + ") [" + num(s.min) + "|" + num(s.max) + "] \"" + s.unit + "\" " +
             (db.nodes.size() > 1 ? db.nodes[1] : std::string("Vector__XXX")) + "\n";
    }
    out += "\n";
  }
  out += "\n";
  // Only non-empty comments are written; a multi-line message comment goes out with its newlines
  // inside the quotes.
  for (const auto& m : db.messages) {
    if (!m.comment.empty())
      out += "CM_ BO_ " + std::to_string(m.dbcId) + " \"" + m.comment + "\";\n";
    for (const auto& s : m.signals)
      if (!s.comment.empty())
        out += "CM_ SG_ " + std::to_string(m.dbcId) + " " + s.name + " \"" + s.comment + "\";\n";
  }
  // Fixed attribute definitions and defaults; the VFrameFormat enum order defined here is what the
  // indexes written below refer to.
  out +=
      "BA_DEF_  \"BusType\" STRING ;\n"
      "BA_DEF_  \"ProtocolType\" STRING ;\n"
      "BA_DEF_  \"DBName\" STRING ;\n"
      "BA_DEF_ BO_  \"GenMsgCycleTime\" INT 0 65535;\n"
      "BA_DEF_ BO_  \"GenMsgSendType\" ENUM  "
      "\"Cyclic\",\"NotUsed\",\"IfActive\",\"noMsgSendType\";\n"
      "BA_DEF_ BO_  \"VFrameFormat\" ENUM  \"StandardCAN\",\"ExtendedCAN\",\"reserved\","
      "\"J1939PG\",\"StandardCAN_FD\",\"ExtendedCAN_FD\";\n"
      "BA_DEF_ BO_  \"MessageIgnore\" INT 0 1;\n"
      "BA_DEF_ SG_  \"GenSigStartValue\" INT -2147483648 2147483647;\n"
      "BA_DEF_ SG_  \"SignalIgnore\" INT 0 1;\n"
      "BA_DEF_ BU_  \"NodeLayerModules\" STRING ;\n"
      "BA_DEF_DEF_  \"BusType\" \"CAN\";\n"
      "BA_DEF_DEF_  \"ProtocolType\" \"\";\n"
      "BA_DEF_DEF_  \"DBName\" \"\";\n"
      "BA_DEF_DEF_  \"GenMsgCycleTime\" 0;\n"
      "BA_DEF_DEF_  \"GenMsgSendType\" \"noMsgSendType\";\n"
      "BA_DEF_DEF_  \"VFrameFormat\" \"StandardCAN\";\n"
      "BA_DEF_DEF_  \"MessageIgnore\" 0;\n"
      "BA_DEF_DEF_  \"GenSigStartValue\" 0;\n"
      "BA_DEF_DEF_  \"SignalIgnore\" 0;\n"
      "BA_DEF_DEF_  \"NodeLayerModules\" \"\";\n";
  // Database-level values: BusType from the model, ProtocolType only for J1939 databases.
  out += "BA_ \"BusType\" \"" + db.busType + "\";\n";
  if (db.j1939) out += "BA_ \"ProtocolType\" \"J1939\";\n";
  out += "BA_ \"DBName\" \"Bench\";\n";
  for (const auto& m : db.messages) {
    const std::string id = std::to_string(m.dbcId);
    out += "BA_ \"GenMsgCycleTime\" BO_ " + id + " " + std::to_string(m.cycleMs) + ";\n";
    out += "BA_ \"GenMsgSendType\" BO_ " + id + " 0;\n";
    const bool extended = (m.dbcId & 0x80000000u) != 0;
    // The index into the VFrameFormat enum above: J1939 databases always 3, FD messages 4 or 5 and
    // classic ones 0 or 1, by the extended bit. An FD message with bit 31 set gets 5
    // (ExtendedCAN_FD).
    const int format = db.j1939 ? 3 : m.fd ? (extended ? 5 : 4) : (extended ? 1 : 0);
    out += "BA_ \"VFrameFormat\" BO_ " + id + " " + std::to_string(format) + ";\n";
    // A start value is written only for signals that were given one (startValue >= 0).
    for (const auto& s : m.signals)
      if (s.startValue >= 0)
        out += "BA_ \"GenSigStartValue\" SG_ " + id + " " + s.name + " " +
               std::to_string(s.startValue) + ";\n";
  }
  // Value descriptions list the raw values 0, 1, ... in table order.
  for (const auto& m : db.messages)
    for (const auto& s : m.signals) {
      if (s.valueTable.empty()) continue;
      out += "VAL_ " + std::to_string(m.dbcId) + " " + s.name;
      for (std::size_t i = 0; i < s.valueTable.size(); ++i)
        out += " " + std::to_string(i) + " \"" + s.valueTable[i] + "\"";
      out += " ;\n";
    }
  // Value type 1 marks a signal as a 32-bit IEEE float.
  for (const auto& m : db.messages)
    for (const auto& s : m.signals)
      if (s.isFloat) out += "SIG_VALTYPE_ " + std::to_string(m.dbcId) + " " + s.name + " : 1;\n";
  // Extended multiplexing ranges; only makeExtendedMux fills muxRanges.
  for (const auto& m : db.messages)
    for (const auto& r : m.muxRanges)
      out += "SG_MUL_VAL_ " + std::to_string(m.dbcId) + " " + r + ";\n";
}

// Kinds of signal a message is made of.
struct FieldKind {
  const char* name;
  const char* unit;
  double factor;
  double offset;
  bool isSigned;
  int bits;  // 0: a flag or state of 1 to 4 bits
};

// Built on first use. fillSignals picks kinds by index from the seeded Rng, so changing the order
// or the number of entries changes every generated database.
const std::vector<FieldKind>& fieldKinds() {
  static const std::vector<FieldKind> kinds = {
      {"Speed", "km/h", 0.00390625, 0, false, 16},
      {"Temp", "degC", 1, -40, false, 8},
      {"Pressure", "kPa", 0.5, 0, false, 8},
      {"Position", "%", 0.4, 0, false, 8},
      {"Torque", "Nm", 0.5, 0, true, 16},
      {"Angle", "deg", 0.1, 0, true, 16},
      {"Rate", "deg/s", 0.01, 0, true, 16},
      {"Voltage", "V", 0.001, 0, false, 16},
      {"Current", "A", 0.05, 0, true, 12},
      {"Level", "%", 0.4, 0, false, 8},
      {"Flow", "l/h", 0.05, 0, false, 16},
      {"Distance", "km", 0.125, 0, false, 32},
      {"Counter", "", 1, 0, false, 4},
      {"State", "", 1, 0, false, 0},
      {"Request", "", 1, 0, false, 0},
      {"Fault", "", 1, 0, false, 0},
      {"Mode", "", 1, 0, false, 0},
      {"Accel", "m/s2", 0.01, -327.68, false, 16},
  };
  return kinds;
}

// Message names are area + role + "_" + index; the running index keeps names unique even when area
// and role repeat.
const std::vector<std::string> kAreas = {"Engine", "Trans",   "Brake",   "Steer",   "Body",
                                         "Door",   "Light",   "Climate", "Battery", "Chassis",
                                         "Wheel",  "Airbag",  "Seat",    "Mirror",  "Wiper",
                                         "Fuel",   "Exhaust", "Cruise",  "Park",    "Gateway"};
const std::vector<std::string> kRoles = {"Status", "Data", "Cmd", "Info", "Sensor", "Req", "Resp"};
// Also the node list of the car, FD and large databases; its second entry, TCM, therefore becomes
// the receiver of every signal in them.
const std::vector<std::string> kNodes = {"ECM", "TCM", "ABS", "EPS", "BCM", "GW", "IPC", "HVAC"};

// Makes a 32-bit field a float now and then (floatChance) with the range +-floatLimit; gives
// the others the range of their raw values, cut to rawShare of it (narrowChance: raw values
// above are errors) or 0..0 (every value passes) now and then.
void setValueRange(Rng& rng, SigSpec& s, double floatChance, double floatLimit, double narrowChance,
                   double rawShare) {
  const int len = s.length;
  // Only 32-bit fields can become floats; a float is signed with factor 1 and offset 0, and its
  // DBC range is the given limit rather than the raw span.
  if (len == 32 && rng.chance(floatChance)) {
    s.isFloat = true;
    s.isSigned = true;
    s.factor = 1;
    s.offset = 0;
  }
  // Raw span of len bits (signed 8-bit -128..127, unsigned 8-bit 0..255), mapped by offset +
  // factor * raw. Temp (factor 1, offset -40, 8 bits) gives -40..215.
  const double rawMax = s.isSigned ? std::ldexp(1.0, len - 1) - 1 : std::ldexp(1.0, len) - 1;
  const double rawMin = s.isSigned ? -std::ldexp(1.0, len - 1) : 0;
  s.min = s.offset + s.factor * rawMin;
  s.max = s.offset + s.factor * rawMax;
  if (s.isFloat) {
    s.min = -floatLimit;
    s.max = floatLimit;
  } else if (rng.chance(narrowChance)) {
    // Narrowing lowers only the maximum. With rawShare 0.8, an unsigned 8-bit field of factor 0.5
    // gets max 0.5 * floor(255 * 0.8) = 0.5 * 204 = 102.
    s.max = s.offset + s.factor * std::floor(rawMax * rawShare);
  } else if (rng.chance(0.1)) {
    s.min = 0;
    s.max = 0;
  }
}

// Fills bytes [fromByte, length) of a message with signals. Motorola fields are kept inside one
// byte or byte-aligned, as tools lay them out.
void fillSignals(Rng& rng, MsgSpec& m, int fromByte, const std::string& prefix,
                 const std::string& mux, bool motorola, int maxSignals) {
  // bit is the next free position counted from bit 0 of byte fromByte onwards. Motorola fields use
  // the same counter, and only their DBC start bit is derived differently.
  int bit = fromByte * 8;
  const int end = m.length * 8;
  int count = 0;
  // Counts repeats of each kind within the message, to number the names: the first Speed is
  // "Speed", the second "Speed2".
  std::vector<int> used(fieldKinds().size(), 0);
  while (bit < end && count < maxSignals) {
    const std::size_t k = rng.below(static_cast<std::uint32_t>(fieldKinds().size()));
    const FieldKind& kind = fieldKinds()[k];
    // Flag and state kinds get 1 to 4 bits; 16-bit kinds drop to 12 bits one time in five.
    int len = kind.bits != 0 ? kind.bits : 1 + static_cast<int>(rng.below(4));
    if (kind.bits == 16 && rng.chance(0.2)) len = 12;
    // Motorola fields of 8 bits or more are cut to whole bytes and start on a byte boundary;
    // shorter ones move to the next byte when they would cross one. A 12-bit Motorola field at bit
    // 5 becomes 8 bits at bit 8.
    if (motorola && len >= 8) {
      len = len / 8 * 8;
      bit = (bit + 7) / 8 * 8;
    } else if (motorola && bit / 8 != (bit + len - 1) / 8) {
      bit = (bit + 7) / 8 * 8;
    }
    // A field running past the end is shortened to fit, and a Motorola one of 8 bits or more is
    // cut again to whole bytes, so a few trailing bits can stay unused.
    if (bit + len > end) {
      len = end - bit;
      if (motorola && len >= 8) len = len / 8 * 8;
    }
    // Byte alignment can push bit up to the end, leaving no room; the message then ends with fewer
    // signals.
    if (len <= 0) break;
    SigSpec s;
    s.name = prefix + kind.name + (used[k] ? std::to_string(used[k] + 1) : std::string());
    ++used[k];
    s.length = len;
    s.motorola = motorola;
    s.isSigned = kind.isSigned && len > 1;
    s.factor = kind.factor;
    s.offset = kind.offset;
    s.unit = kind.unit;
    s.mux = mux;
    if (s.motorola) {
      const int byte = bit / 8;
      // The Motorola start bit is the field's most significant bit: the top bit of its first byte
      // for whole-byte fields, else the highest bit of the in-byte field. A 3-bit field at bit 10
      // gets 12, and a 16-bit field at bit 16 gets 23.
      s.startBit = len >= 8 ? byte * 8 + 7 : bit + len - 1;
    } else {
      s.startBit = bit;
    }
    setValueRange(rng, s, 0.3, 1e6, 0.25, 0.8);
    // Only flag and state kinds may get a value table, with at most six entries and never more
    // than the bits allow: a 2-bit Mode field gets Mode_0 to Mode_3.
    if (kind.bits == 0 && rng.chance(0.5)) {
      for (int v = 0; v < (1 << len) && v < 6; ++v)
        s.valueTable.push_back(std::string(kind.name) + "_" + std::to_string(v));
    }
    if (rng.chance(0.3)) s.comment = "Signal " + s.name + " of " + m.name;
    if (rng.chance(0.1)) s.startValue = static_cast<int>(rng.below(16));
    m.signals.push_back(std::move(s));
    // The next field starts right after this one; Intel fields are packed without gaps.
    bit += len;
    ++count;
  }
}

// Repeats weight the draw: 100 ms comes up 5 times in 17, and 10 ms and 1000 ms 2 times each.
int pickCycle(Rng& rng) {
  static const std::vector<int> cycles = {10,  10,  20,  20,  20,  50,  50,   100, 100,
                                          100, 100, 100, 200, 500, 500, 1000, 1000};
  return rng.pick(cycles);
}

// A message of ordinary shape; multiplexed ones carry their multiplexor in byte 0.
MsgSpec makeMessage(Rng& rng, std::uint32_t dbcId, int length, bool fd, int index,
                    bool allowMux = true) {
  MsgSpec m;
  m.dbcId = dbcId;
  m.length = length;
  m.fd = fd;
  // Sender and cycle are drawn after the name, so the order of these calls fixes the rest of the
  // seeded sequence.
  m.name = rng.pick(kAreas) + rng.pick(kRoles) + "_" + std::to_string(index);
  m.sender = rng.pick(kNodes);
  m.cycleMs = pickCycle(rng);
  if (rng.chance(0.4)) m.comment = "Cyclic message " + m.name + " sent by " + m.sender;
  // Comments of more than one line, as DBC editors write them.
  if (!m.comment.empty() && rng.chance(0.3))
    m.comment +=
        ".\nValues are invalid while the sender reports an error;\nsee the signal comments";
  // One byte order for the whole message: about 30 % of messages are all Motorola, the rest all
  // Intel.
  const bool motorola = rng.chance(0.3);
  // FD messages take up to 40 signals and classic ones up to 12; each multiplexed page gets half
  // of that.
  const int maxSignals = fd ? 40 : 12;
  // Multiplexing needs at least 4 bytes and is off for J1939 and LIN messages (allowMux false).
  // About 8 % of the rest get an 8-bit Intel MuxPage selector in byte 0 and 2 to 4 pages, each
  // filled from byte 1 with prefix P<n> and tag m<n>.
  if (allowMux && length >= 4 && rng.chance(0.08)) {
    SigSpec page;
    page.name = "MuxPage";
    page.length = 8;
    page.mux = "M";
    page.min = 0;
    page.max = 255;
    m.signals.push_back(page);
    const int groups = 2 + static_cast<int>(rng.below(3));
    for (int g = 0; g < groups; ++g) {
      m.muxValues.push_back(g);
      // The page numbers go into muxValues in order, and the traffic cycles byte 0 through them.
      fillSignals(rng, m, 1, "P" + std::to_string(g), "m" + std::to_string(g), motorola,
                  maxSignals / 2);
    }
  } else {
    fillSignals(rng, m, 0, "", "", motorola, maxSignals);
  }
  return m;
}

// A message with extended multiplexing: "Service" selects, "SubFunction" (itself multiplexed by
// Service 1) selects again.
MsgSpec makeExtendedMux(std::uint32_t dbcId) {
  MsgSpec m;
  m.dbcId = dbcId;
  m.name = "DiagData";
  m.length = 8;
  m.sender = "GW";
  m.cycleMs = 50;
  // Intel, unsigned fields whose max is the full raw span times the factor: 16 bits at 0.1 give
  // 6553.5.
  auto sig = [](const char* name, const char* mux, int start, int len, double factor) {
    SigSpec s;
    s.name = name;
    s.mux = mux;
    s.startBit = start;
    s.length = len;
    s.factor = factor;
    s.max = factor * (std::ldexp(1.0, len) - 1);
    return s;
  };
  m.signals.push_back(sig("Service", "M", 0, 8, 1));
  // SubFunction and SessionValue both start in byte 1; which one holds depends on Service (1 or
  // 0), as the SG_MUL_VAL_ ranges state.
  m.signals.push_back(sig("SubFunction", "m1M", 8, 8, 1));
  m.signals.push_back(sig("SessionValue", "m0", 8, 16, 0.1));
  m.signals.push_back(sig("RoutineA", "m2", 16, 16, 0.01));
  m.signals.push_back(sig("RoutineB", "m3", 16, 32, 0.001));
  m.muxRanges = {"SubFunction Service 1-1", "SessionValue Service 0-0", "RoutineA SubFunction 2-2",
                 "RoutineB SubFunction 3-3"};
  // Traffic steps Service through 0 and 1, and on every frame with Service 1 steps SubFunction
  // through 2 and 3, so both RoutineA and RoutineB appear in the log.
  m.muxValues = {0, 1};
  m.subMuxValues = {2, 3};
  return m;
}

// The passenger-car bus: 80 11-bit messages, 6 29-bit ones, one with extended multiplexing.
DbcSpec vehicleDbc(Rng& rng) {
  DbcSpec db;
  db.busType = "CAN";
  db.nodes = kNodes;
  std::vector<std::uint32_t> ids;
  // 80 distinct identifiers from 0x080 to 0x6FF, never 0x6F0, which stays free for the
  // extended-multiplexing message added last.
  while (ids.size() < 80) {
    const std::uint32_t id = 0x080 + rng.below(0x680);
    if (std::find(ids.begin(), ids.end(), id) == ids.end() && id != 0x6F0) ids.push_back(id);
  }
  // Sorted, so messages appear in identifier order and their name indexes follow it.
  std::sort(ids.begin(), ids.end());
  int index = 0;
  for (std::uint32_t id : ids) {
    // About 80 % of the messages are 8 bytes long, the rest 2 to 7.
    const int length = rng.chance(0.8) ? 8 : 2 + static_cast<int>(rng.below(6));
    db.messages.push_back(makeMessage(rng, id, length, false, index++));
  }
  for (int i = 0; i < 6; ++i) {
    // Six identifiers that differ in the second byte, 0x18FF1021 to 0x18FF1521, marked extended
    // through bit 31.
    const std::uint32_t id = 0x18FF0000u | (0x10u + static_cast<std::uint32_t>(i)) << 8 | 0x21u;
    db.messages.push_back(makeMessage(rng, 0x80000000u | id, 8, false, index++));
  }
  db.messages.push_back(makeExtendedMux(0x6F0));
  return db;
}

// The CAN FD chassis bus: 12 to 64 byte payloads, 11-bit and a few 29-bit identifiers.
DbcSpec chassisFdDbc(Rng& rng) {
  DbcSpec db;
  db.busType = "CAN FD";
  db.nodes = kNodes;
  // Drawn uniformly from eight slots, so 64 bytes is twice as likely as any other length; every
  // entry is a CAN FD payload size that dlcOf maps exactly.
  static const int lengths[] = {12, 16, 20, 24, 32, 48, 64, 64};
  int index = 0;
  for (int i = 0; i < 14; ++i) {
    // One identifier per block of 0x20 from 0x100, plus 0 to 15, so the 14 identifiers can never
    // collide.
    const std::uint32_t id = 0x100u + 0x20u * static_cast<std::uint32_t>(i) + rng.below(0x10);
    db.messages.push_back(makeMessage(rng, id, lengths[rng.below(8)], true, index++));
  }
  for (int i = 0; i < 4; ++i) {
    // Four 64-byte FD messages with 29-bit identifiers 0x12F00000 to 0x12F00300.
    const std::uint32_t id = 0x80000000u | (0x12F00000u + 0x100u * static_cast<std::uint32_t>(i));
    db.messages.push_back(makeMessage(rng, id, 64, true, index++));
  }
  return db;
}

// J1939 parameter groups of a truck, by name, number, priority, cycle and source address.
struct PgnSpec {
  const char* name;
  std::uint32_t pgn;
  int priority;
  int cycleMs;
  std::uint8_t sa;
  int length;
};

// The order matters: j1939Dbc adds one message per group in this order, and addTruckBus pairs
// db.j1939.messages[i] with entry i. Groups longer than 8 bytes (DM1, PROPB_DIAG) are sent as BAM
// transfers.
const std::vector<PgnSpec>& truckPgns() {
  static const std::vector<PgnSpec> pgns = {
      {"EEC1", 0xF004, 3, 10, 0x00, 8},   {"EEC2", 0xF003, 3, 50, 0x00, 8},
      {"ETC1", 0xF002, 3, 10, 0x03, 8},   {"EBC1", 0xF001, 6, 100, 0x0B, 8},
      {"ETC2", 0xF005, 6, 100, 0x03, 8},  {"EEC3", 0xFEDF, 6, 250, 0x00, 8},
      {"CCVS1", 0xFEF1, 6, 100, 0x00, 8}, {"ET1", 0xFEEE, 6, 1000, 0x00, 8},
      {"EFLP1", 0xFEEF, 6, 500, 0x00, 8}, {"LFE1", 0xFEF2, 6, 100, 0x00, 8},
      {"AMB", 0xFEF5, 6, 1000, 0x00, 8},  {"IC1", 0xFEF6, 6, 500, 0x00, 8},
      {"VEP1", 0xFEF7, 6, 1000, 0x00, 8}, {"HOURS", 0xFEE5, 6, 1000, 0x00, 8},
      {"VD", 0xFEE0, 6, 100, 0x00, 8},    {"LFC1", 0xFEE9, 6, 1000, 0x00, 8},
      {"DD1", 0xFEFC, 6, 1000, 0x17, 8},  {"EBC2", 0xFEBF, 6, 100, 0x0B, 8},
      {"CVW", 0xFE70, 6, 1000, 0x0B, 8},  {"ERC1", 0xF000, 6, 100, 0x0F, 8},
      {"TCO1", 0xFE6C, 3, 50, 0xEE, 8},   {"ASC1", 0xFE5A, 3, 100, 0x2F, 8},
      {"TD", 0xFEE6, 6, 1000, 0x17, 8},   {"AT1IG1", 0xF00E, 6, 50, 0x00, 8},
      {"EEC4", 0xFEBE, 6, 250, 0x00, 8},  {"ETC7", 0xFE4A, 6, 100, 0x03, 8},
      {"TSC1", 0x0000, 3, 10, 0x03, 8},   {"XBR", 0x0400, 3, 20, 0x2A, 8},
      {"DM1", 0xFECA, 6, 1000, 0x00, 14}, {"PROPB_DIAG", 0xFF80, 6, 1000, 0x03, 39},
  };
  return pgns;
}

// Priority from bit 26 up, group number from bit 8 up, source address in the low byte: priority 3,
// group 0xF004 and address 0 give 0x0CF00400.
std::uint32_t j1939Id(int priority, std::uint32_t pgn, std::uint8_t sa) {
  return static_cast<std::uint32_t>(priority) << 26 | pgn << 8 | sa;
}

// Messages keep their group's length, even above 8 bytes, and get no multiplexing. Names and
// cycles come from the table, and senders rotate through the nodes starting with the second,
// because index is incremented before the modulo.
DbcSpec j1939Dbc(Rng& rng) {
  DbcSpec db;
  db.busType = "CAN";
  db.j1939 = true;
  db.nodes = {"Engine", "Transmission", "Brakes", "Retarder", "Cab", "Tachograph"};
  int index = 0;
  for (const auto& p : truckPgns()) {
    MsgSpec m = makeMessage(rng, 0x80000000u | j1939Id(p.priority, p.pgn, p.sa), p.length, false,
                            index++, false);
    m.name = p.name;
    m.cycleMs = p.cycleMs;
    m.sender = db.nodes[index % db.nodes.size()];
    db.messages.push_back(std::move(m));
  }
  return db;
}

DbcSpec linDbc(Rng& rng) {
  DbcSpec db;
  db.busType = "LIN";
  db.nodes = {"BodyMaster", "DoorFL", "DoorFR", "SeatL", "RainSensor", "Mirror"};
  static const std::uint32_t ids[] = {0x10, 0x11, 0x12, 0x13, 0x18, 0x1A, 0x20,
                                      0x21, 0x22, 0x2C, 0x30, 0x31, 0x3A};
  int index = 0;
  for (std::uint32_t id : ids) {
    // 2 to 8 byte frames without multiplexing; the cycle is redrawn as 50 or 100 ms.
    MsgSpec m = makeMessage(rng, id, 2 + static_cast<int>(rng.below(7)), false, index++, false);
    m.cycleMs = rng.chance(0.5) ? 50 : 100;
    // Rotates like j1939Dbc; frames whose sender is BodyMaster get dir set in addLinBus.
    m.sender = db.nodes[index % db.nodes.size()];
    db.messages.push_back(std::move(m));
  }
  return db;
}

// About targetBytes of DBC text: car messages with distinct 29-bit identifiers, one tenth of them
// CAN FD. The message count comes from the size of a first sample of messages.
std::string largeDbcText(Rng& rng, std::size_t targetBytes) {
  DbcSpec db;
  db.busType = "CAN";
  db.nodes = kNodes;
  // Identifiers are 0x00100000 plus the running message count, so they stay distinct however often
  // more are added; about one message in ten is a 64-byte FD message.
  auto addMessages = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t index = static_cast<std::uint32_t>(db.messages.size());
      const bool fd = rng.chance(0.1);
      db.messages.push_back(makeMessage(rng, 0x80000000u | (0x00100000u + index), fd ? 64 : 8, fd,
                                        static_cast<int>(index)));
    }
  };
  std::string text;
  addMessages(200);
  appendDbc(text, db);
  // Average text per message from the 200-message sample. 300000 bytes over 200 gives 1500 each,
  // so for a 10 MiB target (10485760 bytes) 10185760 / 1500 + 1 = 6791 messages are added in one
  // pass.
  const double perMessage = static_cast<double>(text.size()) / 200.0;
  // The whole text is rebuilt after each addition because the tail sections list every message
  // again; the loop repeats while the estimate fell short, and the +1 makes each pass add at least
  // one message.
  while (text.size() < targetBytes) {
    const double missing = static_cast<double>(targetBytes - text.size());
    addMessages(static_cast<std::size_t>(missing / perMessage) + 1);
    text.clear();
    appendDbc(text, db);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Traffic.

// One cyclic sender on a bus (CAN error and remote frames come from senders of their own).
struct Sender {
  MdfLogFrame frame;  // template: kind, channel, id and flags
  int length = 8;     // payload bytes
  std::int64_t periodUs = 100000;
  std::vector<int> muxValues;
  std::size_t muxIndex = 0;
  std::vector<int> subMuxValues;
  std::size_t subMuxIndex = 0;
  std::string state;  // slowly drifting payload
  // J1939 BAM transfer: the parameter group and the packets still to send (0: idle).
  std::uint32_t bamPgn = 0;
  int bamPacket = 0;
  // Start of the current BAM transfer, so the next announcement is due one period after the
  // previous announcement, not after its last packet.
  std::int64_t cycleStartUs = 0;
};

// Orders by due time, then by sender index, so senders due in the same microsecond come out in the
// order they were added and the output stays deterministic.
struct Event {
  std::int64_t due;
  std::size_t sender;
  bool operator>(const Event& o) const { return due != o.due ? due > o.due : sender > o.sender; }
};

// Merges every sender's frames into one time-ordered stream through a min-heap of due times.
// split() drains it in pieces while now_ and each sender's state carry over, so the split files of
// one session continue one another.
class Traffic {
 public:
  explicit Traffic(std::uint64_t seed) : rng_(seed) {}

  // Gives the sender a random initial payload and a random first due time in [0, period); a period
  // of 0 or less is treated as 1.
  void add(Sender s) {
    s.state.assign(static_cast<std::size_t>(s.length), '\0');
    for (auto& c : s.state) c = static_cast<char>(rng_.below(256));
    const std::int64_t phase = static_cast<std::int64_t>(
        rng_.below(static_cast<std::uint32_t>(std::max<std::int64_t>(s.periodUs, 1))));
    s.cycleStartUs = phase;
    // The event names the sender by its index, which is the vector's size before the push.
    queue_.push({phase, senders_.size()});
    senders_.push_back(std::move(s));
  }

  // Frames from the current time until about rawTarget bytes of records; times are relative to
  // the split start, which is returned in *startUs (time since the session start).
  std::vector<MdfLogFrame> split(std::uint64_t rawTarget, bool vlsd, bool unsorted,
                                 std::int64_t* startUs) {
    std::vector<MdfLogFrame> frames;
    *startUs = now_;
    std::uint64_t bytes = 0;
    // Stops once the estimated record bytes reach rawTarget, so a split can overshoot by one
    // record. Each event pushes its successor, so the queue empties only when there are no
    // senders.
    while (bytes < rawTarget && !queue_.empty()) {
      const Event e = queue_.top();
      queue_.pop();
      // now_ must be updated before emit, which computes the next due time from it.
      now_ = e.due;
      Sender& s = senders_[e.sender];
      MdfLogFrame f = s.frame;
      // Seconds since the split start: an event due at 2500000 µs in a split starting at 2000000
      // µs gets 0.5.
      f.time = static_cast<double>(e.due - *startUs) / 1e6;
      std::int64_t nextDue = 0;
      emit(s, f, &nextDue);
      bytes += recordBytes(f, vlsd, unsorted);
      frames.push_back(std::move(f));
      queue_.push({nextDue, e.sender});
    }
    return frames;
  }

 private:
  // Estimated bytes of one frame's record, used only to size splits: one extra byte for unsorted
  // files; LIN 21 plus, with VLSD, 5 + payload; CAN 24 plus 5 + payload with VLSD, else 24 or 80
  // above 8 bytes. A 64-byte frame, unsorted and VLSD: 1 + 24 + 5 + 64 = 94.
  static std::uint64_t recordBytes(const MdfLogFrame& f, bool vlsd, bool unsorted) {
    std::uint64_t n = unsorted ? 1 : 0;
    const bool lin = f.kind == FrameKind::LinFrame || f.kind == FrameKind::LinChecksumError;
    if (lin) return n + 21 + (vlsd ? 5 + f.data.size() : 0);
    if (vlsd) return n + 24 + 5 + f.data.size();
    return n + (f.data.size() > 8 ? 80 : 24);
  }

  // About one byte in eight moves by +1 or -1 on each call, so payloads change slowly.
  void drift(Sender& s) {
    const std::size_t n = s.state.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = rng_.next();
      if ((r & 7) == 0) s.state[i] = static_cast<char>(s.state[i] + ((r >> 8) & 1 ? 1 : -1));
    }
    // The low nibble of the last byte counts up by one modulo 16 on every call, keeping the high
    // nibble.
    if (n > 0)
      s.state[n - 1] = static_cast<char>((s.state[n - 1] & 0xF0) | ((s.state[n - 1] + 1) & 0x0F));
  }

  // Adds a uniform offset of -j..+j with j = period / 50, so 100000 µs gives 98000 to 102000;
  // periods under 50 µs get no jitter.
  std::int64_t jittered(std::int64_t period) {
    const std::int64_t j = period / 50;  // +-2 %
    return period +
           (j > 0 ? static_cast<std::int64_t>(rng_.below(static_cast<std::uint32_t>(2 * j + 1))) - j
                  : 0);
  }

  // Fills f and sets *nextDue for one event of s. Error, remote and LIN frames return from the
  // switch; the rest are CAN data frames, sent either as BAM packets or as ordinary cyclic
  // payloads.
  void emit(Sender& s, MdfLogFrame& f, std::int64_t* nextDue) {
    switch (f.kind) {
      case FrameKind::CanErrorFrame:
        // Error frames get a type from 1 to 5 and no data; the next one is due between half a
        // period and one and a half periods later (10 to 30 s for the 20 s sender).
        f.errorType = static_cast<std::uint8_t>(1 + rng_.below(5));
        f.data.clear();
        *nextDue = now_ + s.periodUs / 2 + rng_.below(static_cast<std::uint32_t>(s.periodUs));
        return;
      case FrameKind::CanRemoteFrame:
        f.data.clear();
        *nextDue = now_ + jittered(s.periodUs);
        return;
      case FrameKind::LinChecksumError:
      case FrameKind::LinFrame: {
        drift(s);
        // Only f's kind is redrawn below; the sender's template stays LinFrame, so every frame
        // draws its checksum outcome anew.
        f.data = s.state;
        f.linReceivedDataByteCount = static_cast<std::uint8_t>(s.length);
        f.linChecksum = static_cast<std::uint8_t>(rng_.below(256));
        f.linChecksumModel = 1;
        // About one frame in 20000 is received with a bad checksum.
        f.kind = rng_.chance(0.00005) ? FrameKind::LinChecksumError : FrameKind::LinFrame;
        *nextDue = now_ + jittered(s.periodUs);
        return;
      }
      default:
        break;
    }
    if (s.bamPgn != 0) {
      // J1939 BAM: the announcement, then one data packet every 50 ms.
      const int packets = (s.length + 6) / 7;
      // packets = (length + 6) / 7 rounds up to whole 7-byte packets: 14 bytes give 2 packets, 39
      // bytes give 6.
      if (s.bamPacket == 0) {
        drift(s);
        // The announcement's identifier is rebuilt from priority 7, group 0xECFF and the sender's
        // own source address kept from the low byte.
        f.id = (f.id & 0xFF) | (7u << 26) | (0xECFFu << 8);
        // First byte 0x20, total size in two bytes low byte first, packet count, 0xFF, then the
        // group number in three bytes low byte first. DM1 (14 bytes, group 0xFECA) gives 20 0E 00
        // 02 FF CA FE 00.
        f.data = std::string{0x20,
                             static_cast<char>(s.length & 0xFF),
                             static_cast<char>(s.length >> 8),
                             static_cast<char>(packets),
                             static_cast<char>(0xFF),
                             static_cast<char>(s.bamPgn & 0xFF),
                             static_cast<char>((s.bamPgn >> 8) & 0xFF),
                             static_cast<char>(s.bamPgn >> 16)};
        // The state drifts only here, so all packets of one transfer carry the same snapshot.
        s.cycleStartUs = now_;
        s.bamPacket = 1;
        *nextDue = now_ + 50000;
      } else {
        // Packet n carries sequence number n and state bytes 7(n-1) to 7n-1, padded with 0xFF:
        // packet 2 of DM1 carries bytes 7 to 13.
        f.id = (f.id & 0xFF) | (7u << 26) | (0xEBFFu << 8);
        f.data.assign(8, static_cast<char>(0xFF));
        f.data[0] = static_cast<char>(s.bamPacket);
        const int from = (s.bamPacket - 1) * 7;
        for (int i = 0; i < 7 && from + i < s.length; ++i) f.data[1 + i] = s.state[from + i];
        // After the last packet the sender idles until one jittered period after its announcement.
        if (s.bamPacket == packets) {
          s.bamPacket = 0;
          *nextDue = s.cycleStartUs + jittered(s.periodUs);
        } else {
          ++s.bamPacket;
          *nextDue = now_ + 50000;
        }
      }
      // Every BAM frame, announcement or data packet, has DLC 8.
      f.dlc = 8;
      return;
    }
    drift(s);
    // A multiplexor overrides whatever drift left in byte 0 and steps through its values in turn.
    if (!s.muxValues.empty()) {
      s.state[0] = static_cast<char>(s.muxValues[s.muxIndex]);
      s.muxIndex = (s.muxIndex + 1) % s.muxValues.size();
    }
    // The second multiplexor is itself selected by value 1 of the first.
    if (!s.subMuxValues.empty() && s.state.size() > 1 && s.state[0] == 1) {
      s.state[1] = static_cast<char>(s.subMuxValues[s.subMuxIndex]);
      s.subMuxIndex = (s.subMuxIndex + 1) % s.subMuxValues.size();
    }
    f.data = s.state;
    // Lengths above 8 are turned into FD DLC codes; a 20-byte payload gets 11.
    f.dlc = static_cast<std::uint8_t>(dlcOf(s.length));
    *nextDue = now_ + jittered(s.periodUs);
  }

  // Maps a payload length to its CAN FD DLC code: up to 8 the length itself, then 9 for 12 bytes
  // through 15 for 64; lengths between sizes round up, so 40 gives 14 and anything above 64 gives
  // 15.
  static int dlcOf(int length) {
    if (length <= 8) return length;
    static const int sizes[] = {12, 16, 20, 24, 32, 48, 64};
    for (int i = 0; i < 7; ++i)
      if (length <= sizes[i]) return 9 + i;
    return 15;
  }

  Rng rng_;
  std::vector<Sender> senders_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
  // Time of the latest event in µs since the session start; it carries over from one split to the
  // next.
  std::int64_t now_ = 0;
};

// Template of a CAN data frame: bit 31 of dbcId becomes the IDE flag and is masked off the
// identifier, FD messages set EDL and BRS, and the payload comes later from add and emit.
Sender canSender(std::uint8_t channel, const MsgSpec& m) {
  Sender s;
  s.frame.kind = FrameKind::CanDataFrame;
  s.frame.busChannel = channel;
  s.frame.ide = (m.dbcId & 0x80000000u) != 0;
  s.frame.id = m.dbcId & 0x1FFFFFFFu;
  s.frame.edl = m.fd;
  s.frame.brs = m.fd;
  s.length = m.length;
  // A MsgSpec left at its defaults yields an 8-byte sender every 100 ms.
  s.periodUs = m.cycleMs * 1000;
  s.muxValues = m.muxValues;
  s.subMuxValues = m.subMuxValues;
  return s;
}

// Bus traffic of a device, built from the databases of the buses it has.
struct Databases {
  DbcSpec vehicle, j1939, chassis, lin;
};

void addVehicleBus(Traffic& t, const Databases& db, Rng& rng, std::uint8_t channel) {
  for (const auto& m : db.vehicle.messages) t.add(canSender(channel, m));
  // Identifiers that the database does not know, a remote-frame request and bus errors.
  for (int i = 0; i < 8; ++i) {
    MsgSpec unknown;
    // Eight identifiers 0x700, 0x711, ... 0x777, all above the database's range, sent as 8-byte
    // frames every 100 to 1000 ms.
    unknown.dbcId = 0x700 + static_cast<std::uint32_t>(i) * 0x11;
    unknown.cycleMs = 100 * (1 + static_cast<int>(rng.below(10)));
    t.add(canSender(channel, unknown));
  }
  // A remote frame for 0x7DF every 5 s; it carries no data.
  Sender remote;
  remote.frame.kind = FrameKind::CanRemoteFrame;
  remote.frame.busChannel = channel;
  remote.frame.id = 0x7DF;
  remote.frame.dlc = 8;
  remote.length = 0;
  remote.periodUs = 5000000;
  t.add(remote);
  // Error frames with a 20 s period, spaced 10 to 30 s apart by emit.
  Sender error;
  error.frame.kind = FrameKind::CanErrorFrame;
  error.frame.busChannel = channel;
  error.length = 0;
  error.periodUs = 20000000;
  t.add(error);
}

void addTruckBus(Traffic& t, const Databases& db, Rng& rng, std::uint8_t channel) {
  for (std::size_t i = 0; i < db.j1939.messages.size(); ++i) {
    const MsgSpec& m = db.j1939.messages[i];
    const PgnSpec& p = truckPgns()[i];
    Sender s = canSender(channel, m);
    // Groups longer than 8 bytes become BAM senders; emit rebuilds the identifier of every packet
    // from the source address in the low byte.
    if (p.length > 8) {
      s.bamPgn = p.pgn;
      s.frame.id = j1939Id(7, 0xECFF, p.sa);
    }
    t.add(s);
    // A few groups come from a second source address as well.
    if (p.pgn == 0x0000 || p.pgn == 0xFECA || p.pgn == 0xFEBF) {
      // TSC1, DM1 and EBC2 get a second sender under source address 0x0B (EBC2: 0x0C), with a
      // phase of its own; the copy keeps bamPgn, so the second DM1 also sends BAM transfers.
      Sender second = s;
      second.frame.id = (s.frame.id & ~0xFFu) | 0x0Bu;
      if (p.pgn == 0xFEBF) second.frame.id = (s.frame.id & ~0xFFu) | 0x0Cu;
      t.add(second);
    }
  }
  // Proprietary groups the database does not know, from several units.
  for (int i = 0; i < 10; ++i) {
    MsgSpec unknown;
    // Groups 0xFF00 to 0xFF09 from addresses below 0x30, none of them in the database, every 100
    // to 500 ms.
    unknown.dbcId = 0x80000000u | j1939Id(6, 0xFF00u + static_cast<std::uint32_t>(i),
                                          static_cast<std::uint8_t>(rng.below(0x30)));
    unknown.cycleMs = 100 * (1 + static_cast<int>(rng.below(5)));
    t.add(canSender(channel, unknown));
  }
}

void addChassisBus(Traffic& t, const Databases& db, std::uint8_t channel) {
  for (const auto& m : db.chassis.messages) t.add(canSender(channel, m));
}

void addLinBus(Traffic& t, const Databases& db, std::uint8_t channel) {
  for (const auto& m : db.lin.messages) {
    Sender s;
    s.frame.kind = FrameKind::LinFrame;
    s.frame.busChannel = channel;
    s.frame.id = m.dbcId;
    // dir is set only for frames whose database sender is BodyMaster.
    s.frame.dir = m.sender == "BodyMaster";
    s.length = m.length;
    s.periodUs = m.cycleMs * 1000;
    t.add(s);
  }
}

struct Device {
  std::string serial;
  std::string layoutName;     // for the manifest: how the device's files store their records
  double share;               // of the total size
  std::uint64_t splitTarget;  // record bytes per split file (before compression)
  int splitsPerSession;
  std::vector<std::uint64_t> sessionStarts;  // ns since 1970 (UTC)
  MdfLogOptions layout;
  // Takes no channel: each device passes a captureless lambda that fixes its channels, which
  // converts to this plain function pointer.
  void (*buses)(Traffic&, const Databases&, Rng&);
};

// Truncates and writes; the stream state after the write reflects both a failed open and a failed
// write, so either gives false.
bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// Accepts the prefix followed by a complete decimal number only: "--size-mb=" alone or
// "--size-mb=5x" gives false and leaves *out unchanged. A non-matching prefix also gives false, so
// main can try the next option.
bool parseSize(const char* arg, const char* prefix, std::uint64_t* out) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(arg, prefix, n) != 0) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(arg + n, &end, 10);
  if (end == arg + n || *end != '\0') return false;
  *out = v;
  return true;
}

// A file of this name marks a folder that this program wrote; main refuses to clear a non-empty
// folder that lacks it.
const char kMarker[] = ".busconv-bench";

// ---------------------------------------------------------------------------------------------
// The realistic-database set: databases as vehicle makers write them (long signal names, nearly
// all fields Motorola and crossing byte borders, multiplexed pages, a J1939 bus) with one device
// logging both buses.
//
//   <folder>/realistic/can1-powertrain.dbc   11-bit and 29-bit messages, Motorola, multiplexing
//   <folder>/realistic/can2-j1939.dbc        J1939 parameter groups, Intel
//   <folder>/realistic/logs/<serial>/<session>_<split>.MF4
//   <folder>/realistic/manifest.txt

const std::vector<std::string> kRealAreas = {
    "EngineCoolant",  "EngineOil",       "TransmissionOil",  "BrakePedal",     "SteeringWheel",
    "FrontLeftWheel", "FrontRightWheel", "RearLeftWheel",    "RearRightWheel", "AcceleratorPedal",
    "TurboCharger",   "IntakeManifold",  "ExhaustGasRecirc", "FuelRail",       "HighVoltageBattery",
    "DriverDoor",     "PassengerSeat",   "ClimateControl",   "ParkingBrake",   "AdaptiveCruise",
    "LaneKeeping",    "ElectricMotor",   "DcDcConverter",    "ChargingInlet",  "AmbientLight"};
const std::vector<std::string> kRealQuantities = {
    "Temperature",  "Pressure", "Position",     "Speed",        "Torque",     "Current",
    "Voltage",      "FlowRate", "AngleRequest", "Acceleration", "StatusWord", "ErrorCounter",
    "AliveCounter", "Checksum", "ModeRequest",  "Availability", "Percentage", "Deviation"};
// The two empty entries make an unqualified name twice as likely as any single qualifier.
const std::vector<std::string> kRealQualifiers = {"",       "",    "Raw", "Filtered",  "Target",
                                                  "Actual", "Max", "Min", "Qualifier", "Estimated"};

// Appends fields from sequential bit `from` (Motorola: MSB-first index of the field's most
// significant bit; Intel: the least significant bit) to the end of the message, as layout tools
// pack them: most fields cross byte borders, some bits stay reserved.
void fillRealistic(Rng& rng, MsgSpec& m, int from, const std::string& page, const std::string& mux,
                   double motorolaShare, int maxSignals) {
  // Repeats weight the draw: 12 and 16 bits each come up 3 times in 20, and 24 and 32 bits once
  // each.
  static const int lengths[] = {1,  2,  2,  3,  4,  4,  6,  8,  8,  10,
                                10, 12, 12, 12, 14, 16, 16, 16, 24, 32};
  static const double factors[] = {1,    0.1,   0.01,      0.5, 0.25, 0.03125,
                                   0.05, 0.001, 0.0078125, 0.2, 0.4,  0.0625};
  static const double offsets[] = {0, 0, 0, 0, -40, -3276.8, -1000, -125, -50};
  const int end = m.length * 8;
  int bit = from;
  int count = 0;
  while (bit < end && count < maxSignals) {
    // About one field in eight is preceded by 1 to 4 reserved bits, so fields stop lining up with
    // byte borders.
    if (rng.chance(0.12)) bit += 1 + static_cast<int>(rng.below(4));  // reserved bits
    if (bit >= end) break;
    int len = lengths[rng.below(sizeof lengths / sizeof lengths[0])];
    // A field running past the end is cut to the bits left, so the last field may have any length.
    if (bit + len > end) len = end - bit;
    SigSpec s;
    std::string name;
    // Up to eight draws for a name not yet in the message. A taken name gets the current signal
    // count appended before the next draw, and after eight taken draws the last one, with the
    // count appended, is used.
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = rng.pick(kRealAreas) + rng.pick(kRealQuantities) + page + rng.pick(kRealQualifiers);
      bool taken = false;
      for (const auto& other : m.signals) taken = taken || other.name == name;
      if (!taken) break;
      name += std::to_string(m.signals.size());
    }
    s.name = name;
    s.length = len;
    s.motorola = rng.chance(motorolaShare);
    // Motorola: the DBC start bit is the most significant bit in the numbering within its byte.
    s.startBit = s.motorola ? bit ^ 7 : bit;
    // Only fields of 8 bits or more can be signed.
    s.isSigned = len >= 8 && rng.chance(0.3);
    // Fields of 4 bits or fewer are raw counts with factor 1 and offset 0.
    s.factor = len <= 4 ? 1 : factors[rng.below(sizeof factors / sizeof factors[0])];
    s.offset = len <= 4 ? 0 : offsets[rng.below(sizeof offsets / sizeof offsets[0])];
    s.mux = mux;
    setValueRange(rng, s, 0.4, 3.4e38, 0.2, 0.9);
    // Fields of up to 3 bits get a table for every raw value one time in two, so a 3-bit field
    // gets State_0 to State_7.
    if (len <= 3 && rng.chance(0.5)) {
      for (int v = 0; v < (1 << len); ++v) s.valueTable.push_back("State_" + std::to_string(v));
    }
    if (rng.chance(0.5)) s.comment = "Signal " + s.name + " of " + m.name;
    m.signals.push_back(std::move(s));
    bit += len;
    ++count;
  }
}

// The powertrain bus: long names, 90 % Motorola, a tenth of the messages multiplexed.
DbcSpec realisticCanDbc(Rng& rng) {
  DbcSpec db;
  db.busType = "CAN";
  db.nodes = {"EngineControlModule", "TransmissionControl", "BrakeControlModule",
              "BodyControlModule", "CentralGateway"};
  std::vector<std::uint32_t> ids;
  // 100 distinct identifiers from 0x0A0 to 0x69F.
  while (ids.size() < 100) {
    const std::uint32_t id = 0x0A0 + rng.below(0x600);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // Twelve 29-bit messages added after sorting: 0x18DA0017, 0x18DA0117, ... 0x18DA0B17.
  for (int i = 0; i < 12; ++i) ids.push_back(0x80000000u | (0x18DA0000u + 0x100u * i + 0x17u));
  int index = 0;
  for (std::uint32_t id : ids) {
    MsgSpec m;
    m.dbcId = id;
    // About 85 % of the messages are 8 bytes, the rest 4 to 7; only 8-byte messages can be
    // multiplexed.
    m.length = rng.chance(0.85) ? 8 : 4 + static_cast<int>(rng.below(4));
    m.name = rng.pick(kRealAreas) + rng.pick(kRoles) + "Message_" + std::to_string(index++);
    m.sender = rng.pick(db.nodes);
    m.cycleMs = pickCycle(rng);
    if (rng.chance(0.5)) m.comment = "Cyclic message " + m.name + " sent by " + m.sender;
    // About 12 % of the 8-byte messages get an 8-bit Motorola selector filling byte 0 (start bit
    // 7) and 2 to 4 pages of up to 6 fields each, laid out from sequential bit 8.
    if (m.length == 8 && rng.chance(0.12)) {
      SigSpec selector;
      // The selector takes the name up to its first '_', so "...Message_12" gives
      // "...MessagePageSelector".
      selector.name = m.name.substr(0, m.name.find('_')) + "PageSelector";
      selector.length = 8;
      selector.motorola = true;
      selector.startBit = 7;
      selector.mux = "M";
      selector.max = 255;
      m.signals.push_back(selector);
      const int pages = 2 + static_cast<int>(rng.below(3));
      for (int g = 0; g < pages; ++g) {
        m.muxValues.push_back(g);
        fillRealistic(rng, m, 8, "Page" + std::to_string(g), "m" + std::to_string(g), 0.9, 6);
      }
    } else {
      fillRealistic(rng, m, 0, "", "", 0.9, 8);
    }
    db.messages.push_back(std::move(m));
  }
  return db;
}

// The J1939 bus: parameter groups of 8 bytes with Intel fields of long names.
DbcSpec realisticJ1939Dbc(Rng& rng) {
  DbcSpec db;
  db.busType = "CAN";
  db.j1939 = true;
  db.nodes = {"EngineControlModule", "TransmissionControl", "BrakeControlModule"};
  int index = 0;
  for (const auto& p : truckPgns()) {
    // Only 8-byte groups are used, so this bus has no BAM transfers.
    if (p.length != 8) continue;
    MsgSpec m;
    m.dbcId = 0x80000000u | j1939Id(p.priority, p.pgn, p.sa);
    m.length = 8;
    m.name = std::string(p.name) + "_" + std::to_string(index++);
    m.sender = rng.pick(db.nodes);
    m.cycleMs = p.cycleMs;
    // Every field is Intel (Motorola share 0), with at most five per group.
    fillRealistic(rng, m, 0, "", "", 0.0, 5);
    db.messages.push_back(std::move(m));
  }
  return db;
}

std::size_t signalCount(const DbcSpec& db) {
  std::size_t n = 0;
  for (const auto& m : db.messages) n += m.signals.size();
  return n;
}

// Writes the realistic-database set below root/realistic: about sizeMb MB of logs of one device
// (sorted data groups, fixed-length payloads), two sessions of two split files.
bool writeRealisticSet(const fs::path& root, std::uint64_t seed, std::uint64_t sizeMb) {
  const fs::path dir = root / "realistic";
  std::error_code ec;
  // Clears only the realistic subfolder; main has already checked that the root is this program's.
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "logs", ec);
  // A seed of its own derived from the main seed, so this set draws nothing from the main set's
  // Rng and leaves its databases unchanged.
  Rng dbRng(seed ^ 0x5EA115C0DEull);
  const DbcSpec can = realisticCanDbc(dbRng);
  const DbcSpec j1939 = realisticJ1939Dbc(dbRng);
  std::string texts[2];
  appendDbc(texts[0], can);
  appendDbc(texts[1], j1939);
  if (!writeFile(dir / "can1-powertrain.dbc", texts[0]) ||
      !writeFile(dir / "can2-j1939.dbc", texts[1])) {
    std::fprintf(stderr, "cannot write the DBC files below %s\n", dir.c_str());
    return false;
  }
  const std::string serial = "7A8B9C0D";
  const fs::path folder = dir / "logs" / serial;
  fs::create_directories(folder, ec);
  const std::uint64_t budget = sizeMb << 20;
  const std::uint64_t june3 = 1748908800ull * 1000000000ull;  // 2025-06-03 00:00 UTC
  const std::uint64_t hour = 3600ull * 1000000000ull;
  std::string manifest;
  std::uint64_t written = 0, frames = 0;
  int files = 0;
  // Sessions go on until the written file bytes reach the budget; each one builds a fresh Traffic
  // carrying both buses (CAN 1 and CAN 2).
  for (std::uint32_t session = 1; written < budget; ++session) {
    // Seeded by session, so every session's traffic can be reproduced independently of the others.
    Rng rng(seed * 7919u + session);
    Traffic traffic(rng.next());
    for (const auto& m : can.messages) traffic.add(canSender(1, m));
    for (const auto& m : j1939.messages) traffic.add(canSender(2, m));
    for (std::uint32_t split = 1; split <= 2 && written < budget; ++split) {
      // A quarter of the budget per split, no more than what is left and at least 64 KiB: a 25 MiB
      // budget with 20 MiB written gives min(6.25, 5) = 5 MiB.
      const std::uint64_t target =
          std::max<std::uint64_t>(std::min<std::uint64_t>(budget / 4, budget - written), 64u << 10);
      std::int64_t startUs = 0;
      std::vector<MdfLogFrame> list = traffic.split(target, false, false, &startUs);
      MdfLogOptions opt;
      opt.serialNumber = serial;
      opt.session = session;
      opt.split = split;
      // Session n starts 6 + 4n hours into that day (session 1 at 10:00, session 2 at 14:00), plus
      // the split's offset within the session.
      opt.startTimeNs =
          june3 + (6 + 4 * session) * hour + static_cast<std::uint64_t>(startUs) * 1000u;
      char name[64];
      // Session 1, split 2 gives 00000001_00000002.MF4.
      std::snprintf(name, sizeof name, "%08u_%08u.MF4", session, split);
      const std::string bytes = writeMdfLog(opt, list);
      // An empty result counts as a failed MDF write.
      if (bytes.empty() || !writeFile(folder / name, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        return false;
      }
      written += bytes.size();
      frames += list.size();
      ++files;
      // Manifest path relative to the realistic folder, followed by the frame count and layout.
      manifest +=
          "logs/" + serial + "/" + name + " " + std::to_string(list.size()) + " sorted,fixed\n";
    }
  }
  if (!writeFile(dir / "manifest.txt", manifest)) return false;
  std::printf("Realistic-database set written to %s: %d MDF files, %.1f MiB, %" PRIu64
              " frames; %zu + %zu messages with %zu + %zu signals\n",
              dir.c_str(), files, static_cast<double>(written) / 1048576.0, frames,
              can.messages.size(), j1939.messages.size(), signalCount(can), signalCount(j1939));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [--size-mb=N] [--dbc-mb=N] [--seed=N]\n", argv[0]);
    return 2;
  }
  // Defaults used when an option is not given; each option may appear more than once, and the last
  // occurrence wins.
  std::uint64_t sizeMb = 100, dbcMb = 10, seed = 20240611;
  // Each argument must match one of the three prefixes with a valid number, otherwise the program
  // stops with status 2.
  for (int i = 2; i < argc; ++i) {
    if (!parseSize(argv[i], "--size-mb=", &sizeMb) && !parseSize(argv[i], "--dbc-mb=", &dbcMb) &&
        !parseSize(argv[i], "--seed=", &seed)) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  const fs::path root(argv[1]);
  std::error_code ec;
  // Only a folder this program made (or a new one) is cleared.
  if (fs::exists(root, ec) && !fs::is_empty(root, ec) && !fs::exists(root / kMarker, ec)) {
    std::fprintf(stderr, "%s is not empty and was not written by %s; not touching it\n", argv[1],
                 argv[0]);
    return 1;
  }
  // Only logs/ is removed; the DBC files, the manifest and the marker are overwritten in place.
  fs::remove_all(root / "logs", ec);
  fs::create_directories(root / "logs", ec);
  // The marker is written before anything else, so a later run also recognises a folder whose
  // writing stopped partway.
  if (!writeFile(root / kMarker, "benchmark input set\n")) {
    std::fprintf(stderr, "cannot write below %s\n", argv[1]);
    return 1;
  }

  Rng dbRng(seed);
  // A braced initialiser evaluates its elements left to right, so the four databases always draw
  // from dbRng in this order; large.dbc draws after them.
  Databases db{vehicleDbc(dbRng), j1939Dbc(dbRng), chassisFdDbc(dbRng), linDbc(dbRng)};
  std::string texts[4];
  appendDbc(texts[0], db.vehicle);
  appendDbc(texts[1], db.j1939);
  appendDbc(texts[2], db.chassis);
  appendDbc(texts[3], db.lin);
  const std::string large = largeDbcText(dbRng, dbcMb << 20);
  if (!writeFile(root / "can1-vehicle.dbc", texts[0]) ||
      !writeFile(root / "can2-j1939.dbc", texts[1]) ||
      !writeFile(root / "can3-chassis.dbc", texts[2]) ||
      !writeFile(root / "lin1-body.dbc", texts[3]) || !writeFile(root / "large.dbc", large)) {
    std::fprintf(stderr, "cannot write the DBC files below %s\n", argv[1]);
    return 1;
  }

  const std::uint64_t total = sizeMb << 20;
  const std::uint64_t day = 86400ull * 1000000000ull;
  const std::uint64_t june2 = 1748822400ull * 1000000000ull;  // 2025-06-02 00:00 UTC
  const std::uint64_t hour = 3600ull * 1000000000ull;
  std::vector<Device> devices(3);
  {
    Device& d = devices[0];
    d.serial = "1F2E3D4C";
    d.layoutName = "sorted,fixed";
    d.share = 0.45;
    // Split targets are shares of the whole size in record bytes: a sixth for this device, a tenth
    // and an eighth for the other two.
    d.splitTarget = total / 6;
    d.splitsPerSession = 2;
    d.sessionStarts = {june2 + 7 * hour + hour / 4, june2 + day - hour / 30};  // 07:15, 23:58
    d.layout.version = 411;
    d.layout.sorted = true;
    // The car device logs CAN 1 and LIN 1; the truck device CAN 2; the FD device CAN 1, CAN 3 and
    // LIN 1.
    d.buses = [](Traffic& t, const Databases& dbs, Rng& rng) {
      addVehicleBus(t, dbs, rng, 1);
      addLinBus(t, dbs, 1);
    };
  }
  {
    Device& d = devices[1];
    d.serial = "0B0E1A2C";
    d.layoutName = "unsorted,fixed";
    d.share = 0.30;
    d.splitTarget = total / 10;
    d.splitsPerSession = 2;
    d.sessionStarts = {june2 + 5 * hour, june2 + 13 * hour};
    d.layout.version = 411;
    d.layout.sorted = false;
    d.layout.recordIdSize = 1;
    d.buses = [](Traffic& t, const Databases& dbs, Rng& rng) { addTruckBus(t, dbs, rng, 2); };
  }
  {
    Device& d = devices[2];
    d.serial = "5C6D7E8F";
    d.layoutName = "unsorted,vlsd,dz";
    d.share = 0.25;
    d.splitTarget = total / 8;
    d.splitsPerSession = 3;
    d.sessionStarts = {june2 + day + 9 * hour};
    d.layout.version = 420;
    d.layout.sorted = false;
    d.layout.recordIdSize = 1;
    d.layout.payload = MdfPayloadStorage::Vlsd;
    d.layout.compress = true;
    d.layout.blockSize = 4u << 20;
    d.buses = [](Traffic& t, const Databases& dbs, Rng& rng) {
      addVehicleBus(t, dbs, rng, 1);
      addChassisBus(t, dbs, 3);
      addLinBus(t, dbs, 1);
    };
  }

  std::string manifest;
  std::uint64_t writtenTotal = 0, framesTotal = 0;
  int files = 0;
  for (std::size_t di = 0; di < devices.size(); ++di) {
    const Device& d = devices[di];
    // The shares 0.45, 0.30 and 0.25 add up to the whole --size-mb.
    const std::uint64_t budget = static_cast<std::uint64_t>(static_cast<double>(total) * d.share);
    const fs::path folder = root / "logs" / d.serial;
    fs::create_directories(folder, ec);
    std::uint64_t written = 0;
    double ratio = 1.0;  // record bytes per file byte, from the last file
    for (std::uint32_t session = 1; written < budget; ++session) {
      // Seeded by device and session, so every device and session gets a stream of its own.
      Rng rng(seed * 1000003u + di * 101u + session);
      Traffic traffic(rng.next());
      d.buses(traffic, db, rng);
      // Sessions beyond the listed starts follow the last listed one by one day each: the FD
      // device's second session starts a day after its only listed start.
      const std::uint64_t sessionStart =
          session <= d.sessionStarts.size()
              ? d.sessionStarts[session - 1]
              : d.sessionStarts.back() + (session - d.sessionStarts.size()) * day;
      // A session may end with fewer splits when the budget is reached.
      for (std::uint32_t split = 1;
           split <= static_cast<std::uint32_t>(d.splitsPerSession) && written < budget; ++split) {
        // Turns the file bytes still allowed into record bytes using the last file's ratio: a 5
        // MiB file made from 10 MiB of records gives ratio 2, so 3 MiB of budget left asks for 6
        // MiB of records.
        const std::uint64_t left =
            static_cast<std::uint64_t>(static_cast<double>(budget - written) * ratio);
        const std::uint64_t target =
            std::max<std::uint64_t>(std::min(d.splitTarget, left), 64u << 10);
        std::int64_t startUs = 0;
        // The flags match the device's layout, so the byte estimate follows how its records are
        // stored.
        std::vector<MdfLogFrame> frames = traffic.split(
            target, d.layout.payload == MdfPayloadStorage::Vlsd, !d.layout.sorted, &startUs);
        MdfLogOptions opt = d.layout;
        opt.serialNumber = d.serial;
        opt.session = session;
        opt.split = split;
        opt.startTimeNs = sessionStart + static_cast<std::uint64_t>(startUs) * 1000u;
        char name[64];
        std::snprintf(name, sizeof name, "%08u_%08u.MF4", session, split);
        const std::string bytes = writeMdfLog(opt, frames);
        if (bytes.empty() || !writeFile(folder / name, bytes)) {
          std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
          return 1;
        }
        // Record bytes asked for per file byte written; compressed files raise it, so later splits
        // ask for more records.
        ratio = static_cast<double>(target) / static_cast<double>(bytes.size());
        written += bytes.size();
        framesTotal += frames.size();
        ++files;
        manifest += "logs/" + d.serial + "/" + name + " " + std::to_string(frames.size()) + " " +
                    d.layoutName + "\n";
      }
    }
    writtenTotal += written;
  }
  if (!writeFile(root / "manifest.txt", manifest)) {
    std::fprintf(stderr, "cannot write the manifest below %s\n", argv[1]);
    return 1;
  }
  // The realistic set gets a quarter of --size-mb and at least 1 MB, so --size-mb=2 still writes 1
  // MB.
  if (!writeRealisticSet(root, seed, std::max<std::uint64_t>(sizeMb / 4, 1))) return 1;
  std::printf("Benchmark set written to %s: %d MDF files of %zu devices, %.1f MiB, %" PRIu64
              " frames; 4 bus DBC files; large.dbc of %.1f MiB\n",
              argv[1], files, devices.size(), static_cast<double>(writtenTotal) / 1048576.0,
              framesTotal, static_cast<double>(large.size()) / 1048576.0);
  return 0;
}
