#pragma once
// Generic application options: help, version, verbosity, deletion of converted inputs, read
// buffer, passwords file, output directory and the input paths; their parsing, the help and
// version texts, option errors with their exit codes, the log level, the password store, the
// common root folder of the inputs and the input and output root folder objects.
//
// A derived class (the converter configuration) adds its own options and a final step through
// the two virtual hooks; it frees what it owns in its destructor.
//
// Exit codes set by appOptionsParse: 0 after a version query; 129 when an option record cannot
// be made; 130 an option value missing; 131 a value that is not a number, or a verbosity outside
// 0..5; 132 no input, an input without a root folder, or inputs in different folders; 134 any
// other option error (the errors are printed on stdout), and an apply step that finds a file
// named by an option unusable (a DBC file that does not load). A passwords file named with -p that
// cannot be opened sets bit 0 of the caller's code. Every other failure leaves the caller's code.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/passwords.h"
#include "platform/file_system.h"

// What the input reader needs.
struct AppSettings {
  bool deleteConverted = false;  // delete-converted given
  bool noAppendRoot = false;     // no-append-root given
  bool nonInteractive = false;   // non-interactive given (nothing reads it)
  std::int64_t bufferSize = -1;  // the buffer option's value, -1 when absent
  PasswordStore passwords;
};

// Exit code of an option error.
inline constexpr int kExitOptionError = 134;

// Option records (argtable2 records and the extended types of app/arg_ext.h) in registration
// order; handed to the parser as its table.
using OptionTable = std::vector<void*>;

class AppOptions {
 public:
  AppOptions() = default;
  virtual ~AppOptions();
  AppOptions(const AppOptions&) = delete;
  AppOptions& operator=(const AppOptions&) = delete;

  // Appends extra option records, between the common options and output-directory. false
  // stops parsing. Default: no extra options.
  virtual bool registerOptions(OptionTable* table);
  // Last step of appOptionsParse; its answer is the parse result. A failure may set *exitCode
  // (kExitOptionError for a file named by an option that cannot be used); otherwise it is left.
  // Default: success.
  virtual bool apply(int* exitCode);

  AppSettings settings;
  std::string commonRoot;                  // common root folder of the inputs, ending in '/'
  std::vector<std::string> inputPaths;     // normalised, then relative to commonRoot
  std::vector<std::string> passwordFiles;  // the normalised -p path (0 or 1 entry)
  std::string passwordPath;                // the passwords file read: -p, or the default one
  std::vector<std::string> outputDirs;     // the normalised -O path (0 or 1 entry)
  FileSystem* inputRoot = nullptr;         // local file system at commonRoot (inputRootOwner)
  FileSystem* outputRoot = nullptr;        // output directory (outputRootOwner), or inputRoot
  FileSystemPtr inputRootOwner;
  FileSystemPtr outputRootOwner;  // empty when outputRoot is inputRoot
};

// Resets the settings (bufferSize -1) and empties everything; true (also for null).
bool appOptionsInit(AppOptions* options);
// The whole command-line step. true: go on. false: stop and exit with *exitCode, which is set
// only where the table of exit codes says so.
bool appOptionsParse(AppOptions* options, int argc, char** argv, int* exitCode);
// The two below have no caller in the program (the options object is owned through its
// destructor); kept as library API.
// Empties the generic options: wipes and frees the passwords, frees the paths and the root folder
// objects (what the destructor frees as well). A derived class's members stay. Null: nothing.
void appOptionsCleanup(AppOptions* options);
// Frees the object, a derived one whole (virtual destructor). Null: nothing.
void appOptionsDestroy(AppOptions* options);

// Check callback of the path options: normalises every value and appends it to the
// std::vector<std::string> given as user data. 0, or 3 when a value could not be stored.
int pathArgCollect(void* record, void* user);
// Error callback of the path options: code 3 gives "internal error, could not allocate memory".
void pathArgError(void* record, void* user, FILE* out, int code, const char* value,
                  const char* progname);
