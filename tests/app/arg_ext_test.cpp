/*
 * Exercises argParseStar and the argtable extensions on a table shaped like the program's. The
 * cases cover wildcard long names whose match keeps the whole argument text, unique prefixes of
 * plain names, and values that point into argv. They also cover errors reported with the argument
 * as typed, file name splitting, check and error callbacks, count error texts, and the reset
 * between parses. Capture collects what arg_print_errors writes through an in-memory FILE, so the
 * texts can be compared exactly.
 */
#include "app/arg_ext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/app/config_test_support.h"

namespace {

using cfgtest::Args;

// Text written to a FILE* by the error printers.
class Capture {
 public:
  // open_memstream updates buf_ and size_ on each flush, which is why text() flushes before
  // reading them.
  Capture() { file_ = open_memstream(&buf_, &size_); }
  ~Capture() {
    if (file_) std::fclose(file_);
    // After fclose the buffer belongs to the caller, so it is freed afterwards.
    std::free(buf_);
  }
  FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  FILE* file_ = nullptr;
  char* buf_ = nullptr;
  size_t size_ = 0;
};

// A table like the program's: wildcard DBC options, a file option, a flag, a value option with a
// short name, and positional files.
struct Table {
  Table() {
    // A long name ending in '*' is a wildcard. Its value is the whole argument without the leading
    // dashes: "--dbc-can12=x.dbc" gives "dbc-can12=x.dbc".
    can = arg_strn(nullptr, "dbc-can*", nullptr, 0, 99, "can", nullptr, nullptr, nullptr);
    lin = arg_strn(nullptr, "dbc-lin*", nullptr, 0, 99, "lin", nullptr, nullptr, nullptr);
    out = arg_file0("O", "output-directory", nullptr, "out", nullptr, nullptr, nullptr);
    concat = arg_flag0(nullptr, "concat", "concat", nullptr, nullptr, nullptr);
    inputs = arg_filen(nullptr, nullptr, "file(s)", 0, 10, nullptr, nullptr, nullptr, nullptr);
    // The end entry collects up to 20 errors of one parse.
    end = arg_end(20);
    entries = {can, lin, out, concat, inputs, end};
  }
  // Frees every entry of the table, the end entry included.
  ~Table() { arg_freetable(entries.data(), entries.size()); }
  int parse(Args& a) { return argParseStar(a.argc(), a.argv(), entries.data()); }

  arg_str_ext* can;
  arg_str_ext* lin;
  arg_file_ext* out;
  arg_flag* concat;
  arg_file_ext* inputs;
  struct arg_end* end;
  std::vector<void*> entries;
};

struct WildcardCase {
  std::vector<std::string> args;
  std::vector<std::string> can;
  std::vector<std::string> lin;
  std::string out;  // empty: not given
  std::vector<std::string> inputs;
};

TEST(ArgParseStar, WildcardNamesTakeTheWholeArgument) {
  // Wildcard matches keep the '=' text. "--dbc-can" without '=' takes the next argument as its
  // value. After -O the next argument is its value even when it looks like an option. After "--"
  // every argument is positional.
  const WildcardCase cases[] = {
      {{"--dbc-lin7=/x/a.dbc"}, {}, {"dbc-lin7=/x/a.dbc"}, "", {}},
      {{"--output-directory=/out"}, {}, {}, "/out", {}},
      {{"--output=/out"}, {}, {}, "/out", {}},  // unique prefix of a plain name
      {{"--dbc-can=a.dbc"}, {"dbc-can=a.dbc"}, {}, "", {}},
      {{"--dbc-can12=x.dbc", "--dbc-can007=y.dbc"},
       {"dbc-can12=x.dbc", "dbc-can007=y.dbc"},
       {},
       "",
       {}},
      {{"--dbc-can", "a.dbc"}, {"a.dbc"}, {}, "", {}},  // without '=': a prefix, value follows
      {{"-O", "--dbc-can1=x.dbc"}, {}, {}, "--dbc-can1=x.dbc", {}},  // a value, not an option
      {{"in.mf4", "--dbc-lin2=l.dbc", "--", "--dbc-can1=c.dbc"},
       {},
       {"dbc-lin2=l.dbc"},
       "",
       {"in.mf4", "--dbc-can1=c.dbc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Table t;
    Args a(c.args);
    ASSERT_EQ(t.parse(a), 0);
    ASSERT_EQ(t.can->count, static_cast<int>(c.can.size()));
    for (size_t i = 0; i < c.can.size(); ++i) EXPECT_STREQ(t.can->sval[i], c.can[i].c_str());
    ASSERT_EQ(t.lin->count, static_cast<int>(c.lin.size()));
    for (size_t i = 0; i < c.lin.size(); ++i) EXPECT_STREQ(t.lin->sval[i], c.lin[i].c_str());
    EXPECT_EQ(t.out->count, c.out.empty() ? 0 : 1);
    if (!c.out.empty()) {
      EXPECT_STREQ(t.out->filename[0], c.out.c_str());
    }
    ASSERT_EQ(t.inputs->count, static_cast<int>(c.inputs.size()));
    for (size_t i = 0; i < c.inputs.size(); ++i)
      EXPECT_STREQ(t.inputs->filename[i], c.inputs[i].c_str());
  }
}

TEST(ArgParseStar, ValuesPointIntoTheCallersArguments) {
  Table t;
  Args a({"--dbc-can1=/x/a.dbc", "--output=/o/"});
  ASSERT_EQ(t.parse(a), 0);
  // ptrs[0] is the program name, so ptrs[1] is "--dbc-can1=/x/a.dbc" and the value starts after
  // its two dashes. "--output=" has 9 characters, so the file name starts at offset 9 of ptrs[2].
  EXPECT_EQ(t.can->sval[0], a.ptrs[1] + 2);
  EXPECT_EQ(t.out->filename[0], a.ptrs[2] + 9);
}

TEST(ArgParseStar, UnmatchedArgumentsAreReportedAsTyped) {
  const char* const cases[] = {"--dbc-can1", "--dbc-c=x.dbc", "--unknown=1",
                               "--dbc=x",    "--concat=1",    "--conc=1"};
  // Each argument is refused with ARG_ELONGOPT, and argval holds the argument text itself. The
  // cases are a wildcard name with digits but no '=', a shortened wildcard, an unknown name, a
  // prefix shared by both DBC names, and a flag given a value under its full or shortened name.
  for (const char* arg : cases) {
    SCOPED_TRACE(arg);
    Table t;
    Args a({arg, "v.dbc"});
    EXPECT_GT(t.parse(a), 0);
    ASSERT_GE(t.end->count, 1);
    EXPECT_EQ(t.end->error[0], ARG_ELONGOPT);
    EXPECT_STREQ(t.end->argval[0], arg);
    Capture cap;
    arg_print_errors(cap.file(), t.end, "prog");
    // rfind with position 0 returns 0 only when the text starts with the expected message.
    EXPECT_EQ(cap.text().rfind("prog: invalid option \"" + std::string(arg) + "\"\n", 0), 0u)
        << cap.text();
  }
}

TEST(ArgFileScan, BasenameAndExtension) {
  struct {
    const char* value;
    const char* basename;
    const char* extension;
  } cases[] = {
      {"a/b.tar.gz", "b.tar.gz", ".gz"},
      {"dir/.hidden", ".hidden", ""},
      {"name.", "name.", ""},
      {"plain", "plain", ""},
      {"x/..", "", ""},
      {"dir/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    arg_file_ext* f = arg_file0("f", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // The file name keeps the given pointer. The basename follows the last '/', and the extension
    // runs from the last '.' of the basename. A leading or trailing dot gives no extension, and
    // ".." or a trailing '/' gives an empty basename.
    ASSERT_EQ(arg_file_scanfn(f, c.value), 0);
    EXPECT_EQ(f->filename[0], c.value);
    EXPECT_STREQ(f->basename[0], c.basename);
    EXPECT_STREQ(f->extension[0], c.extension);
    // arg_file0 allows a single value, so a second scan is refused with ARG_ERR_MAXCOUNT.
    EXPECT_EQ(arg_file_scanfn(f, "again"), ARG_ERR_MAXCOUNT);
    std::free(f);
  }
}

int returnsThree(void*, void*) {
  return 3;
}
int seenCode = 0;
void recordCode(void*, void*, FILE* out, int code, const char*, const char*) {
  seenCode = code;
  std::fputs("custom\n", out);
}

TEST(ArgCallbacks, CheckCodesAreShiftedAndHandedBack) {
  for (bool withErrorCb : {true, false}) {
    SCOPED_TRACE(withErrorCb);
    arg_str_ext* s = arg_str0(nullptr, "name", nullptr, nullptr, returnsThree,
                              withErrorCb ? recordCode : nullptr, nullptr);
    struct arg_end* end = arg_end(5);
    void* table[] = {s, end};
    Args a({"--name=v"});
    seenCode = 0;
    ASSERT_EQ(argParseStar(a.argc(), a.argv(), table), 1);
    // The check's 3 is stored shifted left by 8 (3 << 8 = 768), and the parse reports one error.
    EXPECT_EQ(end->error[0], 768);
    Capture cap;
    arg_print_errors(cap.file(), end, "prog");
    // With an error callback, the text after "prog: " is the callback's output and the callback
    // receives the unshifted 3. Without one, only the prefix is printed and seenCode stays 0.
    EXPECT_EQ(cap.text(), withErrorCb ? "prog: custom\n" : "prog: ");
    EXPECT_EQ(seenCode, withErrorCb ? 3 : 0);
    arg_freetable(table, 2);
  }
}

TEST(ArgCallbacks, CountErrorTexts) {
  arg_flag* flag = arg_flag0(nullptr, "concat", nullptr, nullptr, nullptr, nullptr);
  arg_file_ext* required = arg_file1("f", "file", nullptr, nullptr, nullptr, nullptr, nullptr);
  arg_str_ext* one = arg_str0("s", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  struct arg_end* end = arg_end(5);
  void* table[] = {flag, required, one, end};
  Args a({"--concat", "--concat", "-sA", "-sB"});
  EXPECT_GT(argParseStar(a.argc(), a.argv(), table), 0);
  Capture cap;
  arg_print_errors(cap.file(), end, "prog");
  // A second --concat exceeds the flag's single allowed use, and -sB exceeds the single string
  // value; the excess is printed with its short name and value.
  EXPECT_EQ(cap.text(), "prog: extraneous option --concat\nprog: excess option -s B\n");

  Args none({"--concat"});
  // The same table is parsed again, and the earlier counts do not carry over. Only the missing
  // required -f remains, which is one error.
  EXPECT_EQ(argParseStar(none.argc(), none.argv(), table), 1);
  Capture cap2;
  arg_print_errors(cap2.file(), end, "prog");
  EXPECT_EQ(cap2.text(), "prog: missing option -f|--file=<file>\n");
  arg_freetable(table, 4);
}

TEST(ArgCallbacks, StringResetClearsEarlierValues) {
  arg_str_ext* s = arg_strn("s", nullptr, nullptr, 0, 3, nullptr, nullptr, nullptr, nullptr);
  struct arg_end* end = arg_end(5);
  void* table[] = {s, end};
  Args first({"-sA", "-sB"});
  ASSERT_EQ(argParseStar(first.argc(), first.argv(), table), 0);
  Args second({"-sC"});
  ASSERT_EQ(argParseStar(second.argc(), second.argv(), table), 0);
  EXPECT_EQ(s->count, 1);
  EXPECT_STREQ(s->sval[0], "C");
  // The second parse reset the string entry, so its count is 1 and the slot that held "B" is now
  // empty.
  EXPECT_STREQ(s->sval[1], "");
  arg_freetable(table, 2);
}

}  // namespace
