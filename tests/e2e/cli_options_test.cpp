// The command line of the busconv binary: help, version, option errors and their exit codes,
// root folders, passwords file and DBC files, seen from outside.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_info.h"
#include "tests/support/scratch_dir.h"

namespace {

// A minimal DBC text with one message and one signal, written as can1-engine.dbc so the binary
// finds it by discovery in the working folder.
const char kDbc[] =
    "VERSION \"\"\n\nBU_: ECU\n\nBO_ 256 EngineData: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.1,0) [0|6553.5] \"km/h\" Vector__XXX\n";

// Reads a whole file as bytes; a missing or unreadable file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// code stays -1 unless the child process exited normally.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A scratch working folder holding can1-engine.dbc, a folder folder.dbc, and the inputs in/x.mf4,
// in/y.mf4, other/z.mf4.
class CliTest : public ::testing::Test {
 protected:
  // nodbc is left empty so discovery fails there, and folder.dbc is a directory, so opening it as
  // a DBC file fails.
  void SetUp() override {
    run("mkdir -p in other nodbc folder.dbc");
    write("can1-engine.dbc", kDbc);
    write("in/x.mf4", "");
    write("in/y.mf4", "");
    write("other/z.mf4", "");
  }

  void run(const std::string& cmd) {
    // The folder is quoted with single quotes, so the scratch path must not contain one.
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + cmd).c_str()), 0) << cmd;
  }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the binary runs.
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }

  // Runs the binary in the working folder dir_ + cwd.
  Outcome busconv(const std::vector<std::string>& args, const std::string& cwd = "") {
    // Each call overwrites these two capture files, which are read back only after the child has
    // exited.
    std::string outPath = dir_ + ".stdout";
    std::string errPath = dir_ + ".stderr";
    pid_t pid = fork();
    if (pid == 0) {
      // In the child, output is redirected before exec. Exit code 250 marks a failed chdir or
      // freopen, and 251 marks a failed execv, so setup failures can be told apart from the
      // binary's own codes.
      if (chdir((dir_ + cwd).c_str()) != 0 || !std::freopen(outPath.c_str(), "w", stdout) ||
          !std::freopen(errPath.c_str(), "w", stderr))
        _exit(250);
      std::vector<char*> argv;
      // argv[0] is the binary path itself, followed by the test's arguments, then the required
      // null terminator.
      argv.push_back(const_cast<char*>(BUSCONV_BIN));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BUSCONV_BIN, argv.data());
      _exit(251);
    }
    Outcome o;
    int status = 0;
    // A child killed by a signal, or a failed fork or wait, leaves code at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      o.code = WEXITSTATUS(status);
    o.out = slurp(outPath);
    o.err = slurp(errPath);
    return o;
  }

  // scratch_ is declared before dir_ so it is constructed first, because dir_ is initialised from
  // its path.
  testsupport::ScratchDir scratch_{"bc-cli-"};
  const std::string dir_ = scratch_.path() + "/";
};

// Left-aligns syntax in 40 columns after a two-space indent, then the text. For example, "--help"
// gets 34 spaces of padding. snprintf cuts anything past 255 characters.
std::string glossaryLine(const char* syntax, const char* text) {
  char line[256];
  std::snprintf(line, sizeof line, "  %-40s %s\n", syntax, text);
  return line;
}

// inputs is the positional-argument part of the usage line, which grows with the argument count,
// as HelpAndVersion shows.
std::string helpText(const std::string& inputs) {
  std::string text =
      "Usage: busconv [--help] [-v|--version] [--verbosity=<n>] [--non-interactive] "
      "[-d|--delete-converted] "
      "[-X|--no-append-root] [-b|--buffer=<n>] [-p|--password-file=<file>] [--concat] "
      "[--no-concat] "
      "[--pgn-src-merge] [--no-pgn-src-merge] [--pgn-dst-merge] [--no-pgn-dst-merge] [--dbdump] "
      "[--no-dbdump] "
      "[--dbc-can*=<string>]... [--dbc-lin*=<string>]... [-O|--output-directory=<file>] "
      "[-i|--input-files=<file(s)/folder(s)>] " +
      inputs + "\n\n";
  const char* glossary[][2] = {
      {"--help", "display this help and exit"},
      {"-v, --version", "display tool version and exit"},
      {"--verbosity=<n>", "verbosity level (0 to 4, 0=disable, 4=verbose, default=2)"},
      {"--non-interactive", "does not print any progress output"},
      {"-d, --delete-converted", "deletes files after conversion if specified"},
      {"-X, --no-append-root", "do not add \"_out\" when converting folders"},
      {"-b, --buffer=<n>", "buffer size in bytes. 0 disables and -1 takes entire file"},
      {"-p, --password-file=<file>", "path to decryption passwords file (default=passwords.json)"},
      {"--concat", "concatenate output when possible (default)"},
      {"--no-concat", "do not concatenate output"},
      {"--pgn-src-merge", "merge PGN source addresses"},
      {"--no-pgn-src-merge", "do not merge PGN source addresses (default)"},
      {"--pgn-dst-merge", "merge PGN destination addresses (default)"},
      {"--no-pgn-dst-merge", "do not merge PGN destination addresses"},
      {"--dbdump", "dump DBs as json (in working dir)"},
      {"--no-dbdump", "do not dump DBs as json (default)"},
      {"--dbc-can*=<string>", "path to DBC file for CAN (e.g. for channel 1 --dbc-can1=<path>)"},
      {"--dbc-lin*=<string>", "path to DBC file for LIN (e.g. for channel 1 --dbc-lin1=<path>)"},
      {"-O, --output-directory=<file>", "path to output files"},
      {"-i, --input-files=<file(s)/folder(s)>",
       "paths to input files/folders (must have common root)"},
  };
  // Glossary lines follow the order of this table, which must match the binary's help output line
  // for line.
  for (const auto& g : glossary) text += glossaryLine(g[0], g[1]);
  return text;
}

// Shape check: '9' a digit, 'x' a lower-case hex digit, 'A' an upper-case and 'a' a lower-case
// letter; other characters stand for themselves.
bool shaped(const std::string& text, const std::string& shape) {
  // Texts of different length never match. For example, "ab" fits "xx", but "AB" does not, because
  // upper-case hex digits are rejected.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = shape[i] == '9'   ? (c >= '0' && c <= '9')
              : shape[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
              : shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
              : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST_F(CliTest, HelpAndVersion) {
  Outcome none = busconv({});
  // With no arguments, help is printed to stdout and the run still exits with 129.
  EXPECT_EQ(none.code, 129);
  EXPECT_EQ(none.out, helpText("file(s)/folder(s)"));

  // Help comes before every error; the positional syntax grows with the argument count.
  Outcome help = busconv({"--help", "--bogus"});
  EXPECT_EQ(help.code, 129);
  EXPECT_EQ(help.out, helpText("file(s)/folder(s) [file(s)/folder(s)]"));

  for (const char* flag : {"-v", "--version"}) {
    Outcome v = busconv({flag, "--bogus"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, std::string("Version: ") + BUSCONV_VERSION + "\nBuild date: " +
                         BUSCONV_BUILD_DATE + "\nGIT SHA: " + BUSCONV_GIT_SHA + "\n");
  }
  // YY.MM.DD.<8 hex digits of the commit>, "Mmm dd yyyy hh:mm:ss", 40 hex digits.
  EXPECT_TRUE(shaped(BUSCONV_VERSION, "99.99.99.xxxxxxxx")) << BUSCONV_VERSION;
  EXPECT_TRUE(shaped(BUSCONV_BUILD_DATE, "Aaa 99 9999 99:99:99")) << BUSCONV_BUILD_DATE;
  EXPECT_TRUE(shaped(BUSCONV_GIT_SHA, std::string(40, 'x'))) << BUSCONV_GIT_SHA;
  // substr(9) skips the "99.99.99." prefix of the version, so its last 8 hex digits must equal the
  // first 8 of the SHA.
  EXPECT_EQ(std::string(BUSCONV_VERSION).substr(9), std::string(BUSCONV_GIT_SHA).substr(0, 8));
}

TEST_F(CliTest, OptionErrorsAndExitCodes) {
  const std::string x = dir_ + "in/x.mf4";
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--verbosity=7", x}, 131, ""},
      {{"--verbosity=-1", x}, 131, ""},
      {{"--verbosity=x", x}, 131, ""},
      {{"-b", "1k", x}, 131, ""},
      {{x, "--buffer"}, 130, ""},
      {{x, "-b"}, 130, ""},
      {{"--bogus", x}, 134, "busconv: invalid option \"--bogus\"\n"},
      {{"--dbc-can1", "a.dbc", x}, 134, "busconv: invalid option \"--dbc-can1\"\n"},
      {{"--dbc-c=a.dbc", x}, 134, "busconv: invalid option \"--dbc-c=a.dbc\"\n"},
      {{"--version=1", x}, 134, "busconv: invalid option \"--version=1\"\n"},
      {{"--non-interactive=1", x}, 134, "busconv: invalid option \"--non-interactive=1\"\n"},
      {{"--verbosity=3"}, 134, "busconv: missing option file(s)/folder(s)\n"},
      {{"-d", "-d", x}, 134, "busconv: extraneous option -d|--delete-converted\n"},
  };
  // Exit codes 130 and 131 leave stdout empty, while the 134 cases print a one-line message to
  // stdout.
  for (const auto& c : cases) {
    // The first argument labels the failing case in the test output.
    SCOPED_TRACE(c.args.front());
    Outcome o = busconv(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
  }
}

TEST_F(CliTest, StartFailuresAreLogged) {
  const std::string x = dir_ + "in/x.mf4";
  struct {
    std::vector<std::string> args;
    std::string cwd;
    int code;
    std::vector<std::string> messages;
  } cases[] = {
      {{"-p", "missing.json", x},
       "",
       129,
       {"E Failed to open password file at " + dir_ + "missing.json"}},
      {{"-O", "missing", x}, "", 129, {"E Invalid output path: " + dir_ + "missing"}},
      {{"--verbosity=1", "/x.mf4"}, "", 132, {"F Could not find root for /x.mf4"}},
      {{"--verbosity=1", x, dir_ + "other/z.mf4"},
       "",
       132,
       {"F No common root detected for all inputs"}},
      {{x}, "nodbc", 129, {"E No DBC files found"}},
      {{"--dbc-can0=../can1-engine.dbc", "--dbc-can256=../can1-engine.dbc", x},
       "nodbc",
       129,
       {"E Invalid argument: dbc-can0=../can1-engine.dbc",
        "E Invalid argument: dbc-can256=../can1-engine.dbc", "E No DBC files found"}},
      // A DBC file named by an option must load; CAN entries go first.
      {{"--dbc-lin1=missing.dbc", "--dbc-can1=folder.dbc", x},
       "",
       134,
       {"E Failed to open DBC file: folder.dbc"}},
      {{"--verbosity=4", "--dbc-lin1=missing.dbc", "--dbc-can1=can1-engine.dbc", x},
       "",
       134,
       {"I Successfully loaded DBC file: can1-engine.dbc",
        "E Failed to open DBC file: missing.dbc"}},
  };
  // These failures write nothing to stdout; each expected message only has to appear somewhere in
  // stderr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome o = busconv(c.args, c.cwd);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    for (const auto& m : c.messages)
      EXPECT_NE(o.err.find(m), std::string::npos) << m << "\n" << o.err;
  }
  // Verbosity 0 shows nothing at all.
  Outcome quiet = busconv({"--verbosity=0", "-p", "missing.json", x});
  EXPECT_EQ(quiet.code, 129);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(CliTest, DbcOptionsLoadWithLeadingZerosAndDiscoveryOtherwise) {
  const std::string x = dir_ + "in/x.mf4";
  // The channel number 007 with leading zeros is accepted; in nodbc, discovery alone would fail,
  // so the named file must also suppress "No DBC files found".
  Outcome given = busconv({"--verbosity=4", "--dbc-can007=../can1-engine.dbc", x}, "nodbc");
  EXPECT_NE(given.err.find("I Successfully loaded DBC file: ../can1-engine.dbc"), std::string::npos)
      << given.err;
  EXPECT_EQ(given.err.find("No DBC files found"), std::string::npos);

  // Without DBC options, the file is found in the working folder and logged by its full path.
  Outcome found = busconv({"--verbosity=4", x});
  EXPECT_NE(found.err.find("I Successfully loaded DBC file: " + dir_ + "can1-engine.dbc"),
            std::string::npos)
      << found.err;
}

TEST_F(CliTest, PasswordsNeverShow) {
  // Every secret begins with Zq7, so one search covers them all. The duplicate key leaves two
  // distinct keys, hence the "2 password(s) loaded" line.
  write("passwords.json",
        R"({"default":"Zq7DefaultSecret","0A1B2C3D":"Zq7DeviceSecret","0A1B2C3D":"Zq7Dup"})");
  write("keys.json", R"({"00000001":"Zq7NamedSecret"})");
  const std::string x = dir_ + "in/x.mf4";
  std::vector<std::vector<std::string>> runs;
  // Verbosity 5 lies beyond the 0 to 4 range in the help text, so secrets must stay hidden on
  // error paths too.
  for (int v = 0; v <= 5; ++v) {
    std::string verbosity = "--verbosity=" + std::to_string(v);
    runs.push_back({verbosity, x});
    runs.push_back({verbosity, "-p", "keys.json", x});
    runs.push_back(
        {verbosity, "--password-file=" + dir_ + "passwords.json", "--dbc-can1=missing.dbc", x});
  }
  // An invalid option stops the run, yet the passwords file named after it must still not leak.
  runs.push_back({"--bogus", "-p", "passwords.json", x});
  bool sawCount = false;
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    Outcome o = busconv(args);
    for (const std::string& text : {o.out, o.err})
      EXPECT_EQ(text.find("Zq7"), std::string::npos) << text;
    sawCount = sawCount || o.err.find("I 2 password(s) loaded") != std::string::npos;
  }
  // At least one run must have logged the count, showing the passwords file was actually read.
  EXPECT_TRUE(sawCount);
}

}  // namespace
