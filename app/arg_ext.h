#pragma once
// Extensions of the argtable2 option parser.
//
// - Extended file and string options: the stock records with a check callback, an error
//   callback and user data added, so that an option can validate and collect its own values
//   and word its own errors.
// - A flag option (no value, only a count) built the same way.
// - Wildcard long options: a long name ending in '*' (for example "dbc-can*") takes every
//   argument "--<text before the '*'>...=value"; the option receives the whole argument text
//   after the dashes ("dbc-can1=/x/a.dbc") as its value. argParseStar applies this rule in
//   front of argtable2's own parser.
//
// Error codes: a non-zero code c of a check callback is registered as c << 8; the type's error
// function hands c (registered code >> 8) back to the error callback. Codes 1 (too few) and 2
// (too many occurrences) keep argtable2's meaning. Error texts are written to the FILE* that
// arg_print_errors writes to.

#include <argtable2.h>

#include <cstdio>

enum {
  ARG_ERR_MINCOUNT = 1,  // fewer occurrences than mincount
  ARG_ERR_MAXCOUNT = 2,  // more occurrences than maxcount
  ARG_ERR_BADINT = 3,    // an integer option's value is not a number (argtable2's code)
};

// Check callback: (option record, user_data) -> 0 for success, another code for an error.
using arg_check_cb = int (*)(void* record, void* user_data);
// Error callback: appends the rest of an error text for code c (already shifted back) to out.
// value is the offending value (the empty text for the file and string types when none).
using arg_error_cb = void (*)(void* record, void* user_data, FILE* out, int code, const char* value,
                              const char* progname);

// Extended file option: stock arg_file members, then the three extension fields.
struct arg_file_ext {
  struct arg_hdr hdr;
  int count;
  const char** filename;
  const char** basename;   // text after the last '/'
  const char** extension;  // text of the basename from its last '.', e.g. ".gz"
  arg_check_cb check_cb;
  arg_error_cb error_cb;
  void* user_data;
};

// Extended string option: stock arg_str members, then the three extension fields.
struct arg_str_ext {
  struct arg_hdr hdr;
  int count;
  const char** sval;
  arg_check_cb check_cb;
  arg_error_cb error_cb;
  void* user_data;
};

// Flag option: only a count.
struct arg_flag {
  struct arg_hdr hdr;
  int count;
  arg_check_cb check_cb;
  arg_error_cb error_cb;
  void* user_data;
};

// Constructors. One allocation per record (freed with arg_free / arg_freetable); maxcount is
// raised to mincount when smaller; a null datatype takes the type's default ("<file>",
// "<string>"). Null when memory runs out. These overload argtable2's stock constructors by
// their extra callback arguments. The program uses arg_file0, arg_flag0 and arg_strn; the other
// constructors have no caller in it and are kept as library API.
arg_file_ext* arg_filen(const char* shortopts, const char* longopts, const char* datatype,
                        int mincount, int maxcount, const char* glossary, arg_check_cb check_cb,
                        arg_error_cb error_cb, void* user_data);
arg_file_ext* arg_file0(const char* shortopts, const char* longopts, const char* datatype,
                        const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                        void* user_data);
arg_file_ext* arg_file1(const char* shortopts, const char* longopts, const char* datatype,
                        const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                        void* user_data);

arg_str_ext* arg_strn(const char* shortopts, const char* longopts, const char* datatype,
                      int mincount, int maxcount, const char* glossary, arg_check_cb check_cb,
                      arg_error_cb error_cb, void* user_data);
arg_str_ext* arg_str0(const char* shortopts, const char* longopts, const char* datatype,
                      const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                      void* user_data);
arg_str_ext* arg_str1(const char* shortopts, const char* longopts, const char* datatype,
                      const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                      void* user_data);

arg_flag* arg_flagn(const char* shortopts, const char* longopts, int mincount, int maxcount,
                    const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                    void* user_data);
arg_flag* arg_flag0(const char* shortopts, const char* longopts, const char* glossary,
                    arg_check_cb check_cb, arg_error_cb error_cb, void* user_data);
arg_flag* arg_flag1(const char* shortopts, const char* longopts, const char* glossary,
                    arg_check_cb check_cb, arg_error_cb error_cb, void* user_data);

// Type functions, installed in each record's header by the constructors.
void arg_file_resetfn(void* parent);
int arg_file_scanfn(void* parent, const char* value);
int arg_file_checkfn(void* parent);
void arg_file_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname);

void arg_str_resetfn(void* parent);
int arg_str_scanfn(void* parent, const char* value);
int arg_str_checkfn(void* parent);
void arg_str_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname);

void arg_flag_resetfn(void* parent);
int arg_flag_scanfn(void* parent, const char* value);
int arg_flag_checkfn(void* parent);
void arg_flag_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname);

// arg_parse with the wildcard long-option rule:
// - an argument "--text=value" is matched against every long name; a name containing '*' is a
//   candidate when the argument text begins with the name's text before the '*', and it is an
//   exact match when the argument's name part is as long as the whole name ('*' included);
//   otherwise the usual exact / unique-prefix / ambiguous rules of getopt_long apply;
// - when a '*' name is the match, its option receives the whole text after the dashes;
// - arguments without '=' are matched as usual (a '*' name compared over its full length);
// - an argument "--name=value" for an option that takes no value is an invalid option (getopt_long
//   would hand argtable2 the option's table index as the error code).
// The stored values and the error texts point at the caller's argv texts, as with arg_parse.
int argParseStar(int argc, char** argv, void** argtable);
