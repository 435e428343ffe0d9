#include "app/app_options.h"

#include <cstdio>
#include <set>

#include "app/arg_ext.h"
#include "build_info.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/path.h"

namespace {

constexpr int kExitVersion = 0;
constexpr int kExitMissingValue = 130;
constexpr int kExitBadValue = 131;
constexpr int kExitRoot = 132;
constexpr int kExitNoObject = 129;
// OR-ed into the caller's code when a passwords file named with -p cannot be opened.
constexpr int kExitPasswordsBit = 1;

// Frees every record of the table when parsing ends, whatever the outcome.
struct TableGuard {
  OptionTable* table;
  ~TableGuard() { arg_freetable(table->data(), table->size()); }
};

// Log level for a verbosity value; -1 for a value outside 0..5.
int logLevelForVerbosity(int verbosity) {
  static const int levels[] = {kLogOff, kLogFatal, kLogError, kLogWarning, kLogInfo, kLogInfo};
  if (verbosity < 0 || verbosity > 5) return -1;
  return levels[verbosity];
}

// The common root folder of the inputs; every input is made relative to it. false (with the
// message logged) when an input has no root or the roots differ.
bool findCommonRoot(AppOptions* options) {
  std::set<std::string> roots;
  for (const std::string& path : options->inputPaths) {
    size_t len = path.size();
    if (len > 0 && path[len - 1] == '/') --len;
    size_t slash = std::string::npos;
    for (size_t i = len; i-- > 1;) {
      if (path[i] == '/') {
        slash = i;
        break;
      }
    }
    if (slash == std::string::npos) {
      BC_LOG(kLogFatal, "Could not find root for %s", logEscape(path).c_str());
      return false;
    }
    roots.insert(path.substr(0, slash + 1));
  }
  if (roots.size() != 1) {
    if (roots.size() > 1) BC_LOG(kLogFatal, "No common root detected for all inputs");
    return false;
  }
  options->commonRoot = *roots.begin();
  for (std::string& path : options->inputPaths) path.erase(0, options->commonRoot.size());
  return true;
}

void printUsage(void** table) {
  std::printf("Usage: busconv");
  arg_print_syntaxv(stdout, table, "\n\n");
  arg_print_glossary(stdout, table, "  %-40s %s\n");
}

void printVersion() {
  std::printf("Version: %s\n", BUSCONV_VERSION);
  std::printf("Build date: %s\n", BUSCONV_BUILD_DATE);
  std::printf("GIT SHA: %s%s\n", BUSCONV_GIT_SHA, "");
}

void freeRoots(AppOptions* options) {
  options->outputRoot = nullptr;
  options->inputRoot = nullptr;
  options->outputRootOwner.reset();
  options->inputRootOwner.reset();
}

// Frees the passwords, the collected paths and the root folder objects.
void releaseParsedData(AppOptions* options) {
  passwordStoreClear(&options->settings.passwords);
  options->commonRoot.clear();
  options->inputPaths.clear();
  options->passwordFiles.clear();
  options->passwordPath.clear();
  options->outputDirs.clear();
  freeRoots(options);
}

// The records of the generic options that parsing reads back.
struct CommonOptions {
  arg_lit* help = nullptr;
  arg_lit* version = nullptr;
  arg_int* verbosity = nullptr;
  arg_lit* nonInteractive = nullptr;
  arg_lit* deleteConverted = nullptr;
  arg_lit* noAppendRoot = nullptr;
  arg_int* buffer = nullptr;
  struct arg_end* end = nullptr;
};

// Fills the table: the generic options, the derived class's options, then output-directory, the
// input-files flag, the positional inputs and the end record. false when the derived class
// refuses (the records made so far are in the table).
bool buildOptionTable(AppOptions* options, int argc, OptionTable* table, CommonOptions* common) {
  common->help = arg_lit0(nullptr, "help", "display this help and exit");
  common->version = arg_lit0("v", "version", "display tool version and exit");
  common->verbosity = arg_int0(nullptr, "verbosity", "<n>",
                               "verbosity level (0 to 4, 0=disable, 4=verbose, default=2)");
  common->nonInteractive =
      arg_lit0(nullptr, "non-interactive", "does not print any progress output");
  common->deleteConverted =
      arg_lit0("d", "delete-converted", "deletes files after conversion if specified");
  common->noAppendRoot =
      arg_lit0("X", "no-append-root", "do not add \"_out\" when converting folders");
  common->buffer =
      arg_int0("b", "buffer", "<n>", "buffer size in bytes. 0 disables and -1 takes entire file");
  auto* passwordFile = arg_file0("p", "password-file", nullptr,
                                 "path to decryption passwords file (default=passwords.json)",
                                 pathArgCollect, pathArgError, &options->passwordFiles);
  *table = {common->help,
            common->version,
            common->verbosity,
            common->nonInteractive,
            common->deleteConverted,
            common->noAppendRoot,
            common->buffer,
            passwordFile};
  if (!options->registerOptions(table)) return false;
  auto* outputDir = arg_file0("O", "output-directory", nullptr, "path to output files",
                              pathArgCollect, pathArgError, &options->outputDirs);
  auto* inputFiles = arg_lit0("i", "input-files=<file(s)/folder(s)>",
                              "paths to input files/folders (must have common root)");
  auto* inputs = arg_filen(nullptr, nullptr, "file(s)/folder(s)", 1, argc - 1 > 1 ? argc - 1 : 1,
                           nullptr, pathArgCollect, pathArgError, &options->inputPaths);
  common->end = arg_end(20);
  table->insert(table->end(), {outputDir, inputFiles, inputs, common->end});
  return true;
}

// Help (also for no arguments at all), version and parse errors, in this order: each prints its
// text and stops parsing with its exit code. true when none of them applies.
bool answerParseOutcome(const CommonOptions& common, OptionTable* table, int argc, int errors,
                        int* exitCode) {
  if (common.help->count > 0 || argc <= 1) {
    printUsage(table->data());
    return false;
  }
  if (common.version->count > 0) {
    printVersion();
    *exitCode = kExitVersion;
    return false;
  }
  if (errors > 0) {
    int first = common.end->error[0];
    if (first == ARG_ERR_BADINT) {
      *exitCode = kExitBadValue;
    } else if (first == ARG_EMISSARG) {
      *exitCode = kExitMissingValue;
    } else {
      arg_print_errors(stdout, common.end, "busconv");
      *exitCode = kExitOptionError;
    }
    return false;
  }
  return true;
}

// Sets the log level of the verbosity option (2 when absent); false with the bad-value exit code
// for a verbosity outside 0..5.
bool applyVerbosity(const arg_int& verbosity, int* exitCode) {
  int level = logLevelForVerbosity(verbosity.count > 0 ? verbosity.ival[0] : 2);
  if (level < 0) {
    *exitCode = kExitBadValue;
    return false;
  }
  logSetOutputLevel(level);
  return true;
}

void readSettings(const CommonOptions& common, AppSettings* settings) {
  settings->deleteConverted = common.deleteConverted->count == 1;
  settings->noAppendRoot = common.noAppendRoot->count == 1;
  settings->nonInteractive = common.nonInteractive->count == 1;
  settings->bufferSize = common.buffer->count > 0 ? common.buffer->ival[0] : -1;
}

// Loads the passwords file: the -p path, else passwords.json in the working folder. A -p file
// that cannot be opened sets bit 0 of the exit code; false stops parsing.
bool loadPasswords(AppOptions* options, int* exitCode) {
  bool fromOption = !options->passwordFiles.empty();
  std::string passwordPath = fromOption ? options->passwordFiles[0] : std::string("passwords.json");
  if (!fromOption) pathNormalize(&passwordPath);
  options->passwordPath = passwordPath;
  switch (passwordsLoad(&options->settings.passwords, passwordPath, fromOption)) {
    case PasswordsLoadResult::Loaded:
      return true;
    case PasswordsLoadResult::OpenFailed:
      *exitCode |= kExitPasswordsBit;
      return false;
    case PasswordsLoadResult::ParseFailed:
      return false;
  }
  return false;
}

// The input root folder object at the common root, and the output root: the -O folder, else the
// input root itself. false when either cannot be made ("Invalid output path: %s" for -O).
bool openRoots(AppOptions* options) {
  options->inputRootOwner.reset(localFsCreate(options->commonRoot));
  options->inputRoot = options->inputRootOwner.get();
  if (options->inputRoot == nullptr) return false;
  options->outputRoot = options->inputRoot;
  if (options->outputDirs.size() == 1) {
    options->outputRootOwner.reset(localFsCreate(options->outputDirs[0]));
    options->outputRoot = options->outputRootOwner.get();
    if (options->outputRoot == nullptr) {
      BC_LOG(kLogError, "Invalid output path: %s", logEscape(options->outputDirs[0]).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

AppOptions::~AppOptions() {
  releaseParsedData(this);
}

bool AppOptions::registerOptions(OptionTable* /*table*/) {
  return true;
}

bool AppOptions::apply(int* /*exitCode*/) {
  return true;
}

bool appOptionsInit(AppOptions* options) {
  if (options == nullptr) return true;
  options->settings.deleteConverted = false;
  options->settings.noAppendRoot = false;
  options->settings.nonInteractive = false;
  options->settings.bufferSize = -1;
  releaseParsedData(options);
  return true;
}

int pathArgCollect(void* record, void* user) {
  auto* option = static_cast<arg_file_ext*>(record);
  auto* paths = static_cast<std::vector<std::string>*>(user);
  for (int i = 0; i < option->count; ++i) {
    std::string path(option->filename[i]);
    pathNormalize(&path);
    paths->push_back(std::move(path));
  }
  return 0;
}

void pathArgError(void* /*record*/, void* /*user*/, FILE* out, int code, const char* /*value*/,
                  const char* /*progname*/) {
  if (code == 3) std::fputs("internal error, could not allocate memory", out);
}

bool appOptionsParse(AppOptions* options, int argc, char** argv, int* exitCode) {
  OptionTable table;
  TableGuard guard{&table};
  CommonOptions common;
  if (!buildOptionTable(options, argc, &table, &common)) return false;
  if (arg_nullcheck(table.data()) != 0) {
    *exitCode = kExitNoObject;
    return false;
  }

  int errors = argParseStar(argc, argv, table.data());
  if (!answerParseOutcome(common, &table, argc, errors, exitCode)) return false;
  if (!applyVerbosity(*common.verbosity, exitCode)) return false;
  readSettings(common, &options->settings);
  if (!loadPasswords(options, exitCode)) return false;
  if (!findCommonRoot(options)) {
    *exitCode = kExitRoot;
    return false;
  }
  if (!openRoots(options)) return false;
  return options->apply(exitCode);
}

void appOptionsCleanup(AppOptions* options) {
  if (options == nullptr) return;
  releaseParsedData(options);
}

void appOptionsDestroy(AppOptions* options) {
  delete options;
}
