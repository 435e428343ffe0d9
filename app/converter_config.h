#pragma once
// The converter's configuration: the generic application options plus the converter's own
// options (concat, pgn-src-merge, pgn-dst-merge, dbdump with their "no-" forms, and the DBC
// options --dbc-can<n>=<path> and --dbc-lin<n>=<path>), DBC discovery in the working folder,
// the per-bus, per-channel tables of loaded databases, and the JSON dump of each database.
//
// Without any DBC option, the working folder's files named like can1-engine.dbc are used.
// Each DBC entry has the form dbc-<can|lin><channel>=<path>.dbc with a channel of 1..255
// (leading zeros allowed).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app_options.h"
#include "decoding/message_db.h"
#include "input/bus_frame.h"

// The databases of one bus channel, in load order.
struct ChannelDbEntry {
  std::uint8_t channel = 0;
  std::vector<MessageDbPtr> databases;
};

// Bus channel (1..255) -> its databases. An entry exists only for a channel with a database.
using ChannelDbTable = std::unordered_map<std::uint8_t, ChannelDbEntry>;

// Owns its DBC entries and databases: destroying it frees them (see converterConfigCleanup).
class ConverterConfig : public AppOptions {
 public:
  bool registerOptions(OptionTable* table) override;  // converterRegisterOptions
  bool apply(int* exitCode) override;                 // converterLoadDbcs

  ChannelDbTable canTable;
  ChannelDbTable linTable;
  std::vector<std::string> dbcArgs;  // "dbc-can1=/data/powertrain.dbc", CAN entries first
  bool concatEnabled = true;
  bool pgnSrcMerge = false;
  bool pgnDstMerge = true;
  bool dbdumpEnabled = false;
};

// The buses whose frames are decoded, and what sets them apart: only data, one row per bus in
// kBuses (indexed by Bus), in the order their DBC options are registered and their entries loaded.
enum class Bus : std::uint8_t { Can, Lin };
inline constexpr std::size_t kBusCount = 2;

struct BusInfo {
  Bus bus;
  const char* name;       // in the output tree's folder names ("CAN1_<message>")
  const char* dbcName;    // in DBC entries and DBC file names ("dbc-can1=...", "can1-x.dbc")
  const char* dbcOption;  // the wildcard long option of its DBC files
  const char* dbcHelp;    // that option's glossary line
  FrameKind frameKind;    // the frames decoded with its databases
  ChannelDbTable ConverterConfig::*table;  // its databases
};

inline constexpr BusInfo kBuses[kBusCount] = {
    {Bus::Can, "CAN", "can", "dbc-can*",
     "path to DBC file for CAN (e.g. for channel 1 --dbc-can1=<path>)", FrameKind::CanDataFrame,
     &ConverterConfig::canTable},
    {Bus::Lin, "LIN", "lin", "dbc-lin*",
     "path to DBC file for LIN (e.g. for channel 1 --dbc-lin1=<path>)", FrameKind::LinFrame,
     &ConverterConfig::linTable},
};

static_assert(kBuses[static_cast<std::size_t>(Bus::Can)].bus == Bus::Can &&
              kBuses[static_cast<std::size_t>(Bus::Lin)].bus == Bus::Lin);

// The bus whose databases decode frames of this kind; null for a kind that is not decoded.
inline const BusInfo* busOfFrameKind(FrameKind kind) {
  for (const BusInfo& bus : kBuses) {
    if (bus.frameKind == kind) return &bus;
  }
  return nullptr;
}

// A new configuration with the defaults; null when memory runs out. Free it with
// converterConfigDestroy (or appOptionsDestroy, which does the same).
ConverterConfig* converterConfigCreate();
// Frees the configuration: its databases, DBC entries, passwords, paths and root folder objects.
// Null: nothing.
void converterConfigDestroy(ConverterConfig* config);
struct ConverterConfigDeleter {
  void operator()(ConverterConfig* config) const { converterConfigDestroy(config); }
};
using ConverterConfigPtr = std::unique_ptr<ConverterConfig, ConverterConfigDeleter>;
// Appends the ten converter options to the table; true.
bool converterRegisterOptions(ConverterConfig* config, OptionTable* table);
// Discovers DBC files when no DBC option was given, loads every entry into its table and dumps
// the databases when asked to. A discovered file that cannot be opened or loaded is skipped with
// its message; one named by an option stops loading there: false with *exitCode (when not null)
// set to kExitOptionError, so that no run goes on without a database it was given. Otherwise true
// when at least one database was loaded, else logs "No DBC files found" (exit code left).
bool converterLoadDbcs(ConverterConfig* config, int* exitCode);
// Empties the DBC entries and both tables (freeing every database); the generic options stay.
// Null: nothing. No caller in the program; kept as library API.
void converterConfigCleanup(ConverterConfig* config);

// Check callbacks of the flag pairs: user data is the option's bool. With the option given once,
// its long name sets it (plain name true, "no-" name false). 0, or -1 for an error.
int concatFlagCheck(void* entry, void* user);
int pgnSrcMergeFlagCheck(void* entry, void* user);
int pgnDstMergeFlagCheck(void* entry, void* user);
int dbdumpFlagCheck(void* entry, void* user);
// Check callback of the DBC options: appends every value to the std::vector<std::string> given
// as user data; 0.
int dbcArgsCollect(void* entry, void* user);
// Error callback of the DBC options: "invalid value \"%s\" to option " and the option syntax.
void optionValueError(void* entry, void* user, FILE* out, int code, const char* value,
                      const char* progname);
