/*
 * Registers the converter's flag pairs and one wildcard DBC option per bus, then turns the
 * collected DBC entries into per-bus, per-channel database tables. During parsing, flagCheck sets
 * the shared bools and dbcArgsCollect appends each DBC value to dbcArgs. apply then runs
 * converterLoadDbcs. It discovers files when no option named any, matches every entry against one
 * RE2 pattern, loads each file and files its database by channel. When asked, it also writes each
 * database as JSON into the working folder, unless that would replace a file the run reads.
 */
#include "app/converter_config.h"

#include <re2/re2.h>

#include <cstring>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "app/arg_ext.h"
#include "decoding/db_json.h"
#include "decoding/dbc_loader.h"
#include "decoding/message_db.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/stream.h"

namespace {

// Sets the option from a flag pair: the plain name gives true, the "no-" name false.
int flagCheck(void* entry, void* user, std::string_view plainName) {
  auto* flag = static_cast<arg_flag*>(entry);
  auto* enabled = static_cast<bool*>(user);
  // Count 0 means this flag was not given, so the option keeps its default.
  if (flag->count == 0) return 0;
  if (flag->count != 1 || flag->hdr.longopts == nullptr) return -1;
  std::string_view name(flag->hdr.longopts);
  // For example, long name "no-concat" with plainName "concat" passes the "no-" test, because its
  // remainder is "concat", so the option becomes false.
  if (name == plainName) {
    *enabled = true;
  } else if (name.starts_with("no-") && name.substr(3) == plainName) {
    *enabled = false;
  } else {
    return -1;
  }
  return 0;
}

// Compares the last four bytes with ".dbc", folding only ASCII capitals: "ENGINE.DBC" matches,
// while "x.db" is too short and fails.
bool endsWithDbcAnyCase(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  const char* want = ".dbc";
  for (size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// DBC entries for the working folder's files named <bus><channel>-<anything>.dbc.
void discoverDbcFiles(std::vector<std::string>* dbcArgs) {
  std::string cwd;
  if (!pathGetCwd(&cwd)) return;
  const FileSystemPtr fs(localFsCreate(cwd));
  if (fs == nullptr) return;
  FsNameSet entries;
  fsList(fs.get(), "", &entries);
  for (const FsEntry& entry : entries) {
    const std::string& name = entry.name;
    if (entry.stat.kind != FsEntryKind::File || !endsWithDbcAnyCase(name)) continue;
    // The text before the first dash becomes the bus and channel: "can1-engine.dbc" gives
    // "dbc-can1=" followed by the file's path. A prefix such as "foo" yields an entry that the
    // pattern later rejects as an invalid argument.
    size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string arg = "dbc-" + name.substr(0, dash) + "=";
    fsFullPath(fs.get(), name, &arg);
    dbcArgs->push_back(std::move(arg));
  }
}

// Channel number of decimal digits (leading zeros allowed); 0 when outside 1..255.
unsigned parseChannel(std::string_view digits) {
  // The check after each digit stops accumulation above 255, so no overflow is possible. "007"
  // gives 7, while "256" and "0" give 0, which the caller treats as invalid.
  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
  }
  return value;
}

// Device and inode of the files a run reads; a dump must not replace one of them.
using FileIdentities = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Empty paths, failed stats and non-files add nothing. The (device, inode) pair makes two
// different paths to the same file compare equal.
void addIdentity(FileIdentities* ids, const std::string& path) {
  FsStat st{};
  if (!path.empty() && localFsStat(nullptr, path, &st) && st.kind == FsEntryKind::File) {
    ids->emplace(st.device, st.inode);
  }
}

// Writes the database as JSON into the working folder, named after the DBC file, unless that name
// stands for a file the run reads (the passwords file, a DBC file; links followed).
void dumpDatabase(const MessageDb* db, const std::string& dbcPath,
                  const FileIdentities& readFiles) {
  std::string_view base(dbcPath);
  size_t slash = base.rfind('/');
  if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // A bare ".dbc" has no name before the suffix and is refused.
  if (base.size() <= 4 || !base.ends_with(".dbc")) {
    BC_LOG(kLogError, "Could not dump %s", logEscape(dbcPath).c_str());
    return;
  }
  // "powertrain.dbc" drops "dbc" and gains "json", giving "powertrain.json". The name has no
  // folder part, so the dump lands in the working folder.
  std::string dumpName(base.substr(0, base.size() - 3));
  dumpName += "json";
  FsStat present{};
  // For example, if the passwords file is itself named "a.json", dumping "a.dbc" is refused rather
  // than overwriting it.
  if (localFsStat(nullptr, dumpName, &present) && present.kind == FsEntryKind::File &&
      readFiles.count({present.device, present.inode}) != 0) {
    BC_LOG(kLogError, "Could not dump %s: %s is a file this run reads", logEscape(dbcPath).c_str(),
           logEscape(dumpName).c_str());
    return;
  }
  BC_LOG(kLogInfo, "Dumping DB %s to %s", logEscape(dbcPath).c_str(), logEscape(dumpName).c_str());
  std::string text = dbDumpJson(db);
  StreamPtr out(fileStreamCreate(dumpName.c_str(), FileStreamMode::Write));
  if (out == nullptr) {
    BC_LOG(kLogError, "Could not open %s for output of DBC dump", logEscape(dumpName).c_str());
    return;
  }
  if (streamWrite(out.get(), text.data(), text.size()) < 0) {
    BC_LOG(kLogError, "Could not write DBC dump to %s", logEscape(dumpName).c_str());
  }
}

}  // namespace

bool ConverterConfig::registerOptions(OptionTable* table) {
  return converterRegisterOptions(this, table);
}

bool ConverterConfig::apply(int* exitCode) {
  return converterLoadDbcs(this, exitCode);
}

// nothrow new gives null on exhaustion. appOptionsInit sets the generic defaults, and the member
// initializers supply the converter's own defaults.
ConverterConfig* converterConfigCreate() {
  auto* config = new (std::nothrow) ConverterConfig;
  if (config == nullptr) return nullptr;
  appOptionsInit(config);
  return config;
}

void converterConfigDestroy(ConverterConfig* config) {
  delete config;
}

int concatFlagCheck(void* entry, void* user) {
  return flagCheck(entry, user, "concat");
}

int pgnSrcMergeFlagCheck(void* entry, void* user) {
  return flagCheck(entry, user, "pgn-src-merge");
}

int pgnDstMergeFlagCheck(void* entry, void* user) {
  return flagCheck(entry, user, "pgn-dst-merge");
}

int dbdumpFlagCheck(void* entry, void* user) {
  return flagCheck(entry, user, "dbdump");
}

// Runs once per DBC option, in kBuses order, which is why CAN entries come before LIN ones in
// dbcArgs.
int dbcArgsCollect(void* entry, void* user) {
  auto* option = static_cast<arg_str_ext*>(entry);
  auto* args = static_cast<std::vector<std::string>*>(user);
  for (int i = 0; i < option->count; ++i) args->emplace_back(option->sval[i]);
  return 0;
}

// Quotes only the first value, whatever the code was.
void optionValueError(void* entry, void* /*user*/, FILE* out, int /*code*/, const char* /*value*/,
                      const char* /*progname*/) {
  auto* option = static_cast<arg_str_ext*>(entry);
  std::fprintf(out, "invalid value \"%s\" to option ", option->sval[0]);
  arg_print_option(out, option->hdr.shortopts, option->hdr.longopts, option->hdr.datatype, "\n");
}

// Each plain flag and its "no-" form share one bool as user data. Each bus gets one string option
// taking 0 to 99 values.
bool converterRegisterOptions(ConverterConfig* config, OptionTable* table) {
  table->push_back(arg_flag0(nullptr, "concat", "concatenate output when possible (default)",
                             concatFlagCheck, nullptr, &config->concatEnabled));
  table->push_back(arg_flag0(nullptr, "no-concat", "do not concatenate output", concatFlagCheck,
                             nullptr, &config->concatEnabled));
  table->push_back(arg_flag0(nullptr, "pgn-src-merge", "merge PGN source addresses",
                             pgnSrcMergeFlagCheck, nullptr, &config->pgnSrcMerge));
  table->push_back(arg_flag0(nullptr, "no-pgn-src-merge",
                             "do not merge PGN source addresses (default)", pgnSrcMergeFlagCheck,
                             nullptr, &config->pgnSrcMerge));
  table->push_back(arg_flag0(nullptr, "pgn-dst-merge", "merge PGN destination addresses (default)",
                             pgnDstMergeFlagCheck, nullptr, &config->pgnDstMerge));
  table->push_back(arg_flag0(nullptr, "no-pgn-dst-merge", "do not merge PGN destination addresses",
                             pgnDstMergeFlagCheck, nullptr, &config->pgnDstMerge));
  table->push_back(arg_flag0(nullptr, "dbdump", "dump DBs as json (in working dir)",
                             dbdumpFlagCheck, nullptr, &config->dbdumpEnabled));
  table->push_back(arg_flag0(nullptr, "no-dbdump", "do not dump DBs as json (default)",
                             dbdumpFlagCheck, nullptr, &config->dbdumpEnabled));
  for (const BusInfo& bus : kBuses) {
    table->push_back(arg_strn(nullptr, bus.dbcOption, nullptr, 0, 99, bus.dbcHelp, dbcArgsCollect,
                              optionValueError, &config->dbcArgs));
  }
  return true;
}

bool converterLoadDbcs(ConverterConfig* config, int* exitCode) {
  // A file the command line names must load: a run without it would report success for inputs
  // whose frames of that bus were never decoded (and delete them with -d). A discovered file
  // that does not load is only skipped.
  const bool named = !config->dbcArgs.empty();
  // Discovery runs only when no option named a DBC file, so named and discovered files are never
  // mixed.
  if (!named) discoverDbcFiles(&config->dbcArgs);
  const auto namedFileFailed = [&] {
    if (exitCode != nullptr) *exitCode = kExitOptionError;
    return false;
  };

  // Byte semantics: a path may hold bytes that do not form UTF-8.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // ^dbc-(can|lin)(\d+)=(.+\.dbc)$ with the DBC names of the buses.
  std::string busNames;
  for (const BusInfo& bus : kBuses) {
    if (!busNames.empty()) busNames += '|';
    busNames += bus.dbcName;
  }
  // Anchored at both ends, so PartialMatch acts as a full match. For example, "dbc-can1=/x/a.dbc"
  // captures bus "can", digits "1" and path "/x/a.dbc". The ".dbc" suffix is case-sensitive here.
  RE2 pattern("^dbc-(" + busNames + R"re()(\d+)=(.+\.dbc)$)re", options);
  FileIdentities readFiles;
  // File identities are gathered only when dumping, because only the dump uses them.
  if (config->dbdumpEnabled) {
    addIdentity(&readFiles, config->passwordPath);
    for (const std::string& arg : config->dbcArgs) {
      std::string path;
      if (RE2::PartialMatch(arg, pattern, nullptr, nullptr, &path)) addIdentity(&readFiles, path);
    }
  }
  for (const std::string& arg : config->dbcArgs) {
    std::string bus;
    std::string digits;
    std::string path;
    unsigned channel = 0;
    // An entry that does not match leaves channel at 0, so it is logged and skipped even when it
    // was named.
    if (RE2::PartialMatch(arg, pattern, &bus, &digits, &path)) channel = parseChannel(digits);
    if (channel == 0) {
      BC_LOG(kLogError, "Invalid argument: %s", logEscape(arg).c_str());
      continue;
    }
    const BusInfo* info = kBuses;
    while (bus != info->dbcName) ++info;  // the pattern matched one of them
    ChannelDbTable& table = config->*info->table;

    // Only a regular file is opened: a folder opens like a file but reports a huge size, a
    // pipe would wait for a writer and a device may never end.
    FsStat st{};
    // A failed stat or NotFound still tries the open, so a missing file is reported as "Failed to
    // open".
    bool notAFile = localFsStat(nullptr, path, &st) && st.kind != FsEntryKind::File &&
                    st.kind != FsEntryKind::NotFound;
    Stream* stream = notAFile ? nullptr : fileStreamCreate(path.c_str(), FileStreamMode::Read);
    if (stream == nullptr) {
      BC_LOG(kLogError, "Failed to open DBC file: %s", logEscape(path).c_str());
      // A named file that fails ends loading here; later entries are not loaded.
      if (named) return namedFileFailed();
      continue;
    }
    MessageDbPtr db(dbcLoad(stream));
    if (db == nullptr) {
      BC_LOG(kLogError, "Failed to load DBC file: %s", logEscape(path).c_str());
      // The stream is a raw pointer, so every path closes it by hand.
      streamClose(stream);
      if (named) return namedFileFailed();
      continue;
    }
    BC_LOG(kLogInfo, "Successfully loaded DBC file: %s", logEscape(path).c_str());
    // operator[] creates the channel's entry on first use. Several DBC files for one channel
    // collect in load order.
    ChannelDbEntry& entry = table[static_cast<std::uint8_t>(channel)];
    entry.channel = static_cast<std::uint8_t>(channel);
    const MessageDb* loaded = entry.databases.emplace_back(std::move(db)).get();
    if (config->dbdumpEnabled) dumpDatabase(loaded, path, readFiles);
    streamClose(stream);
  }

  bool anyLoaded = false;
  // Success needs at least one database in any bus table.
  for (const BusInfo& bus : kBuses) anyLoaded = anyLoaded || !(config->*bus.table).empty();
  if (!anyLoaded) {
    BC_LOG(kLogError, "No DBC files found");
    return false;
  }
  return true;
}

void converterConfigCleanup(ConverterConfig* config) {
  if (config == nullptr) return;
  config->dbcArgs.clear();
  for (const BusInfo& bus : kBuses) (config->*bus.table).clear();
}
