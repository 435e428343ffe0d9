#pragma once
// The passwords file and the password store.
//
// The file looks like a JSON object of string pairs but is scanned with one regular expression:
// every match of  \s*"(default|[a-fA-F\d]*)"\s*:\s*"(.*?)"\s*,?\s*  is one entry (name, password),
// searched from where the previous match ended; everything else is skipped. The password is the
// shortest text up to the next double quote on the same line; no escape sequence is interpreted.
// The first entry of a name wins.
//
// Passwords never go into a log line: only names, paths and counts are logged.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// Name ("default" or a device serial as eight upper-case hex digits) -> password text.
using PasswordStore = std::unordered_map<std::string, std::string>;

enum class PasswordsLoadResult {
  Loaded,       // go on (also with zero passwords)
  OpenFailed,   // the file named by option cannot be opened
  ParseFailed,  // the pattern cannot be compiled
};

// Loads the file at `path` into the store. Only a regular file is opened: anything else (a pipe
// or a device, which could block the run, or a folder) logs "Password file at %s is not a regular
// file" at kLogError. A file named by option (`fromOption`) that is not a regular file, cannot be
// opened ("Failed to open password file at %s"), is larger than 64 MiB or cannot be read whole
// (each with its kLogError message) stops the command line (OpenFailed), and so does a pattern that
// cannot be compiled ("Could not parse password file"). The default file, missing or not usable,
// loads no password and the run goes on. Logs "%ld password(s) loaded" at kLogInfo when it goes on.
PasswordsLoadResult passwordsLoad(PasswordStore* store, const std::string& path, bool fromOption);

// Scans a file's text into the store (the matching step of passwordsLoad). false when the pattern
// cannot be compiled.
bool passwordsParse(PasswordStore* store, std::string_view text);

// The password of an entry named exactly `name`; null when there is none.
const std::string* passwordFind(const PasswordStore& store, std::string_view name);

// The password for a device: its serial written with "%08X", else the entry "default"; null when
// neither is present.
const std::string* passwordLookup(const PasswordStore& store, std::uint32_t serial);

// Overwrites every password and name with zero bytes and empties the store.
void passwordStoreClear(PasswordStore* store);
