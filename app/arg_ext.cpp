/*
 * Extends argtable2 with file, string and flag option records that carry a check callback, an
 * error callback and user data, and wraps arg_parse so that long option names containing '*' match
 * by prefix. Each record is one calloc block, with the header first and its value arrays right
 * after it, so a single free releases it. argParseStar scans argv as getopt_long would. It
 * rewrites some "--name=value" arguments into heap copies, parses the copy, then points every
 * stored value of the string and file records, and each error argument, back into the caller's
 * argv before the copies are freed.
 */
#include "app/arg_ext.h"

#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Unused value slots point here, so a reader of sval, filename, basename or extension never meets
// a null pointer.
const char kEmpty[] = "";

// Allocates a record of `head` bytes followed by `arrays` arrays of `count` text pointers, each
// entry set to the empty text. Null when the size overflows or memory runs out.
void* allocRecord(size_t head, int arrays, int count, const char*** firstArray) {
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  size_t arrayBytes = n * sizeof(const char*);
  // Catches the count-times-pointer-size product wrapping; a zero count skips the division.
  if (n != 0 && arrayBytes / n != sizeof(const char*)) return nullptr;
  size_t total = head + arrayBytes * static_cast<size_t>(arrays);
  // A total smaller than head means the addition wrapped.
  if (total < head) return nullptr;
  void* mem = std::calloc(1, total);
  if (mem == nullptr) return nullptr;
  // The arrays sit right after the head, one after another, so callers can slice one block into
  // several arrays.
  auto* texts = reinterpret_cast<const char**>(static_cast<char*>(mem) + head);
  for (size_t i = 0; i < n * static_cast<size_t>(arrays); ++i) texts[i] = kEmpty;
  *firstArray = texts;
  return mem;
}

// parent is the record itself, so every callback can cast it back to the full extended type.
void initHeader(arg_hdr* hdr, void* parent, char flag, const char* shortopts, const char* longopts,
                const char* datatype, const char* glossary, int mincount, int maxcount,
                arg_resetfn* reset, arg_scanfn* scan, arg_checkfn* check, arg_errorfn* error) {
  hdr->flag = flag;
  hdr->shortopts = shortopts;
  hdr->longopts = longopts;
  hdr->datatype = datatype;
  hdr->glossary = glossary;
  hdr->mincount = mincount;
  hdr->maxcount = maxcount;
  hdr->parent = parent;
  hdr->resetfn = reset;
  hdr->scanfn = scan;
  hdr->checkfn = check;
  hdr->errorfn = error;
  hdr->priv = nullptr;
}

// Common check: too few occurrences, else the callback's code shifted left by 8.
int checkWith(const arg_hdr& hdr, int count, arg_check_cb cb, void* record, void* user) {
  // Too few occurrences wins over the callback, which then never runs.
  if (count < hdr.mincount) return ARG_ERR_MINCOUNT;
  if (cb == nullptr) return 0;
  int code = cb(record, user);
  // The shift keeps callback codes apart from argtable2's own codes; the error functions shift
  // right by 8 to undo it. For example, pathArgCollect returning 3 becomes 768 here and reaches
  // its error callback as 3.
  return static_cast<int>(static_cast<unsigned>(code) << 8);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Extended file option

arg_file_ext* arg_filen(const char* shortopts, const char* longopts, const char* datatype,
                        int mincount, int maxcount, const char* glossary, arg_check_cb check_cb,
                        arg_error_cb error_cb, void* user_data) {
  // A maxcount below mincount is raised, so the record can hold every required occurrence.
  if (maxcount < mincount) maxcount = mincount;
  const char** arrays = nullptr;
  // Three arrays of maxcount entries each: with maxcount 4, basename starts at entry 4 and
  // extension at entry 8 of the block.
  auto* rec = static_cast<arg_file_ext*>(allocRecord(sizeof(arg_file_ext), 3, maxcount, &arrays));
  if (rec == nullptr) return nullptr;
  // ARG_HASVALUE makes getopt_long demand a value for every occurrence.
  initHeader(&rec->hdr, rec, ARG_HASVALUE, shortopts, longopts, datatype ? datatype : "<file>",
             glossary, mincount, maxcount, arg_file_resetfn, arg_file_scanfn, arg_file_checkfn,
             arg_file_errorfn);
  rec->count = 0;
  rec->filename = arrays;
  rec->basename = arrays + maxcount;
  rec->extension = arrays + 2 * static_cast<size_t>(maxcount);
  rec->check_cb = check_cb;
  rec->error_cb = error_cb;
  rec->user_data = user_data;
  return rec;
}

// Optional single occurrence (0..1).
arg_file_ext* arg_file0(const char* shortopts, const char* longopts, const char* datatype,
                        const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                        void* user_data) {
  return arg_filen(shortopts, longopts, datatype, 0, 1, glossary, check_cb, error_cb, user_data);
}

// Exactly one occurrence required.
arg_file_ext* arg_file1(const char* shortopts, const char* longopts, const char* datatype,
                        const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                        void* user_data) {
  return arg_filen(shortopts, longopts, datatype, 1, 1, glossary, check_cb, error_cb, user_data);
}

// Only the count is reset; stale pointers stay in the slots past it.
void arg_file_resetfn(void* parent) {
  static_cast<arg_file_ext*>(parent)->count = 0;
}

int arg_file_scanfn(void* parent, const char* value) {
  auto* rec = static_cast<arg_file_ext*>(parent);
  // A full record reports the excess occurrence instead of writing past the arrays.
  if (rec->count == rec->hdr.maxcount) return ARG_ERR_MAXCOUNT;
  // An occurrence without a value is counted, but its slots keep kEmpty.
  if (value == nullptr) {
    rec->count++;
    return 0;
  }
  // Basename: after the last '/'; "." and ".." count as no name (the empty end of the value).
  const char* base = std::strrchr(value, '/');
  base = base ? base + 1 : value;
  // For "dir/..", base ends up on the terminating '\0', so the basename is empty.
  if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) base += std::strlen(base);
  // Extension: from the last '.' of the basename, unless that dot is its first or last
  // character, or there is none.
  const char* baseEnd = base + std::strlen(base);
  const char* ext = std::strrchr(base, '.');
  // "x.tar.gz" gives ".gz". ".bashrc" (dot first) and "name." (dot last) give the empty end of the
  // basename.
  if (ext == nullptr || ext == base || ext + 1 == baseEnd) ext = baseEnd;
  rec->filename[rec->count] = value;
  rec->basename[rec->count] = base;
  rec->extension[rec->count] = ext;
  rec->count++;
  return 0;
}

// The callback receives the record and its user data, for example the vector that pathArgCollect
// fills.
int arg_file_checkfn(void* parent) {
  auto* rec = static_cast<arg_file_ext*>(parent);
  return checkWith(rec->hdr, rec->count, rec->check_cb, rec, rec->user_data);
}

namespace {

// Error text shared by the file and string types.
void valueTypeError(const arg_hdr& hdr, void* record, arg_error_cb cb, void* user, FILE* out,
                    int code, const char* value, const char* progname) {
  const char* shown = value ? value : "";
  std::fprintf(out, "%s: ", progname ? progname : "");
  if (code == ARG_ERR_MINCOUNT) {
    std::fputs("missing option ", out);
    arg_print_option(out, hdr.shortopts, hdr.longopts, hdr.datatype, "\n");
  } else if (code == ARG_ERR_MAXCOUNT) {
    std::fputs("excess option ", out);
    arg_print_option(out, hdr.shortopts, hdr.longopts, shown, "\n");
  } else if (cb != nullptr) {
    // Codes from the check callback are shifted back before the error callback sees them.
    cb(record, user, out, code >> 8, shown, progname);
  }
}

}  // namespace

void arg_file_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname) {
  auto* rec = static_cast<arg_file_ext*>(parent);
  valueTypeError(rec->hdr, rec, rec->error_cb, rec->user_data, out, code, value, progname);
}

// ---------------------------------------------------------------------------------------------
// Extended string option

arg_str_ext* arg_strn(const char* shortopts, const char* longopts, const char* datatype,
                      int mincount, int maxcount, const char* glossary, arg_check_cb check_cb,
                      arg_error_cb error_cb, void* user_data) {
  if (maxcount < mincount) maxcount = mincount;
  const char** arrays = nullptr;
  // One array, sval, of maxcount entries.
  auto* rec = static_cast<arg_str_ext*>(allocRecord(sizeof(arg_str_ext), 1, maxcount, &arrays));
  if (rec == nullptr) return nullptr;
  initHeader(&rec->hdr, rec, ARG_HASVALUE, shortopts, longopts, datatype ? datatype : "<string>",
             glossary, mincount, maxcount, arg_str_resetfn, arg_str_scanfn, arg_str_checkfn,
             arg_str_errorfn);
  rec->count = 0;
  rec->sval = arrays;
  rec->check_cb = check_cb;
  rec->error_cb = error_cb;
  rec->user_data = user_data;
  return rec;
}

arg_str_ext* arg_str0(const char* shortopts, const char* longopts, const char* datatype,
                      const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                      void* user_data) {
  return arg_strn(shortopts, longopts, datatype, 0, 1, glossary, check_cb, error_cb, user_data);
}

arg_str_ext* arg_str1(const char* shortopts, const char* longopts, const char* datatype,
                      const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                      void* user_data) {
  return arg_strn(shortopts, longopts, datatype, 1, 1, glossary, check_cb, error_cb, user_data);
}

void arg_str_resetfn(void* parent) {
  auto* rec = static_cast<arg_str_ext*>(parent);
  // Filled slots go back to kEmpty, so no pointer from an earlier parse survives.
  for (int i = 0; i < rec->count; ++i) rec->sval[i] = kEmpty;
  rec->count = 0;
}

int arg_str_scanfn(void* parent, const char* value) {
  auto* rec = static_cast<arg_str_ext*>(parent);
  if (rec->count == rec->hdr.maxcount) return ARG_ERR_MAXCOUNT;
  // A null value is counted, but its slot keeps kEmpty.
  if (value != nullptr) rec->sval[rec->count] = value;
  rec->count++;
  return 0;
}

int arg_str_checkfn(void* parent) {
  auto* rec = static_cast<arg_str_ext*>(parent);
  return checkWith(rec->hdr, rec->count, rec->check_cb, rec, rec->user_data);
}

void arg_str_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname) {
  auto* rec = static_cast<arg_str_ext*>(parent);
  valueTypeError(rec->hdr, rec, rec->error_cb, rec->user_data, out, code, value, progname);
}

// ---------------------------------------------------------------------------------------------
// Flag option

arg_flag* arg_flagn(const char* shortopts, const char* longopts, int mincount, int maxcount,
                    const char* glossary, arg_check_cb check_cb, arg_error_cb error_cb,
                    void* user_data) {
  if (maxcount < mincount) maxcount = mincount;
  // A flag has no value array, so the record is allocated as a plain struct.
  auto* rec = static_cast<arg_flag*>(std::calloc(1, sizeof(arg_flag)));
  if (rec == nullptr) return nullptr;
  // Flag 0 means getopt_long gives the option no value.
  initHeader(&rec->hdr, rec, 0, shortopts, longopts, nullptr, glossary, mincount, maxcount,
             arg_flag_resetfn, arg_flag_scanfn, arg_flag_checkfn, arg_flag_errorfn);
  rec->count = 0;
  rec->check_cb = check_cb;
  rec->error_cb = error_cb;
  rec->user_data = user_data;
  return rec;
}

arg_flag* arg_flag0(const char* shortopts, const char* longopts, const char* glossary,
                    arg_check_cb check_cb, arg_error_cb error_cb, void* user_data) {
  return arg_flagn(shortopts, longopts, 0, 1, glossary, check_cb, error_cb, user_data);
}

arg_flag* arg_flag1(const char* shortopts, const char* longopts, const char* glossary,
                    arg_check_cb check_cb, arg_error_cb error_cb, void* user_data) {
  return arg_flagn(shortopts, longopts, 1, 1, glossary, check_cb, error_cb, user_data);
}

void arg_flag_resetfn(void* parent) {
  static_cast<arg_flag*>(parent)->count = 0;
}

int arg_flag_scanfn(void* parent, const char* /*value*/) {
  auto* rec = static_cast<arg_flag*>(parent);
  // The value argument is ignored; only the occurrences are counted, up to maxcount.
  if (rec->count < rec->hdr.maxcount) {
    rec->count++;
    return 0;
  }
  return ARG_ERR_MAXCOUNT;
}

int arg_flag_checkfn(void* parent) {
  auto* rec = static_cast<arg_flag*>(parent);
  return checkWith(rec->hdr, rec->count, rec->check_cb, rec, rec->user_data);
}

void arg_flag_errorfn(void* parent, FILE* out, int code, const char* value, const char* progname) {
  auto* rec = static_cast<arg_flag*>(parent);
  const char* prog = progname ? progname : "";
  if (code == ARG_ERR_MINCOUNT) {
    std::fprintf(out, "%s: missing option ", prog);
    arg_print_option(out, rec->hdr.shortopts, rec->hdr.longopts, rec->hdr.datatype, "\n");
    std::fputs("\n", out);
  } else if (code == ARG_ERR_MAXCOUNT) {
    std::fprintf(out, "%s: extraneous option ", prog);
    arg_print_option(out, rec->hdr.shortopts, rec->hdr.longopts, rec->hdr.datatype, "\n");
  } else if (rec->error_cb != nullptr) {
    // Unlike valueTypeError, the value is passed on as it came, which may be null.
    rec->error_cb(rec, rec->user_data, out, code >> 8, value, progname);
  }
}

// ---------------------------------------------------------------------------------------------
// Wildcard long options

namespace {

// name is a view into the record's longopts text, so the table must outlive the collected names.
struct LongName {
  std::string_view name;
  int entry;   // table index: options of one entry never make each other ambiguous
  int hasArg;  // 0 none, 1 required, 2 optional (as getopt_long sees it)
  bool star;
};

int hasArgOf(const arg_hdr* hdr) {
  // The optional-value bit is tested first, so it wins when both bits are set.
  if (hdr->flag & ARG_HASOPTVALUE) return 2;
  if (hdr->flag & ARG_HASVALUE) return 1;
  return 0;
}

// The long names in the order argtable2 hands them to getopt_long.
std::vector<LongName> collectLongNames(arg_hdr** table) {
  std::vector<LongName> names;
  for (int i = 0; !(table[i]->flag & ARG_TERMINATOR); ++i) {
    const char* p = table[i]->longopts;
    while (p != nullptr && *p != '\0') {
      // longopts may list several comma-separated names; each gets its own entry with the same
      // table index.
      size_t len = std::strcspn(p, ",");
      std::string_view name(p, len);
      names.push_back({name, i, hasArgOf(table[i]), name.find('*') != std::string_view::npos});
      p += len;
      if (*p == ',') ++p;
    }
  }
  return names;
}

constexpr int kNoMatch = -1;
constexpr int kAmbiguous = -2;

// getopt_long's choice among the names: an exact match wins; else one partial match, or several
// from one entry; partial matches from different entries are ambiguous. `wild` applies the
// '*' rule to argument `text` (the argument after the dashes, name part `namePart`).
int matchLongName(const std::vector<LongName>& names, std::string_view text,
                  std::string_view namePart, bool wild) {
  auto candidate = [&](const LongName& n) {
    // Under the '*' rule, a star name matches any argument whose whole text, value included,
    // begins with the part before the '*'. Other names match when they begin with the typed name
    // part, that is, an abbreviation.
    if (wild && n.star) return text.starts_with(n.name.substr(0, n.name.find('*')));
    return n.name.starts_with(namePart);
  };
  for (size_t i = 0; i < names.size(); ++i)
    if (candidate(names[i]) && names[i].name.size() == namePart.size()) return static_cast<int>(i);
  int found = kNoMatch;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!candidate(names[i])) continue;
    if (found == kNoMatch) {
      found = static_cast<int>(i);
    } else if (names[found].entry != names[i].entry || names[found].hasArg != names[i].hasArg) {
      return kAmbiguous;
    }
  }
  return found;
}

// One argument that the layer rewrote: the texts and where their values begin.
struct Rewrite {
  // original is the caller's argv entry. text is the heap copy handed to arg_parse.
  const char* original;
  std::unique_ptr<char[]> text;
  size_t length;
  size_t valueAt;          // in text
  size_t originalValueAt;  // in original
};

char* storeRewrite(std::vector<Rewrite>& rewrites, const char* original, const std::string& text,
                   size_t valueAt, size_t originalValueAt) {
  // The characters live in their own heap buffer, so growing the rewrites vector never moves them;
  // pointers that arg_parse stores stay valid until argParseStar returns.
  auto buf = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(buf.get(), text.c_str(), text.size() + 1);
  char* result = buf.get();
  rewrites.push_back({original, std::move(buf), text.size(), valueAt, originalValueAt});
  return result;
}

// An argument that no long name matches; errors show the caller's text.
char* storeUnknown(std::vector<Rewrite>& rewrites, const char* original) {
  // valueAt is the whole rewritten length and originalValueAt the original's length. A pointer to
  // the end therefore maps to the end of the caller's text, and any other pointer maps to its
  // start.
  std::string text = std::string("--\x7f") + (original + 2);
  return storeRewrite(rewrites, original, text, text.size(), std::strlen(original));
}

// Points a value or error pointer that lies inside a rewritten text back at the caller's text.
const char* mapBack(const std::vector<Rewrite>& rewrites, const char* p) {
  if (p == nullptr) return p;
  for (const Rewrite& r : rewrites) {
    const char* begin = r.text.get();
    // The range includes the terminating position, so a pointer to an empty value at the end is
    // mapped too.
    if (p < begin || p > begin + r.length) continue;
    size_t offset = static_cast<size_t>(p - begin);
    // For a pointer in the value part, the offset from the rewritten value start is applied from
    // the original value start.
    if (offset >= r.valueAt) return r.original + r.originalValueAt + (offset - r.valueAt);
    return r.original;
  }
  return p;
}

// Records are recognised by their scan function. Only the string and file types, plus the end
// record's error arguments, hold text pointers that are re-pointed.
void mapBackTable(arg_hdr** table, const std::vector<Rewrite>& rewrites) {
  for (int i = 0;; ++i) {
    arg_hdr* hdr = table[i];
    if (hdr->flag & ARG_TERMINATOR) {
      auto* end = static_cast<struct arg_end*>(hdr->parent);
      for (int k = 0; k < end->count; ++k) end->argval[k] = mapBack(rewrites, end->argval[k]);
      return;
    }
    if (hdr->scanfn == arg_str_scanfn) {
      auto* rec = static_cast<arg_str_ext*>(hdr->parent);
      // The count is also bounded by maxcount, so the loop never reads past the slot arrays.
      for (int k = 0; k < rec->count && k < rec->hdr.maxcount; ++k)
        rec->sval[k] = mapBack(rewrites, rec->sval[k]);
    } else if (hdr->scanfn == arg_file_scanfn) {
      auto* rec = static_cast<arg_file_ext*>(hdr->parent);
      for (int k = 0; k < rec->count && k < rec->hdr.maxcount; ++k) {
        rec->filename[k] = mapBack(rewrites, rec->filename[k]);
        rec->basename[k] = mapBack(rewrites, rec->basename[k]);
        rec->extension[k] = mapBack(rewrites, rec->extension[k]);
      }
    }
  }
}

}  // namespace

int argParseStar(int argc, char** argv, void** argtable) {
  auto** table = reinterpret_cast<arg_hdr**>(argtable);
  // Without arguments, nothing can need rewriting.
  if (argc <= 1) return arg_parse(argc, argv, argtable);
  std::vector<LongName> names = collectLongNames(table);

  // Short options that take a value (1) or an optional attached value (2), first entry wins.
  int shortArg[256] = {};
  bool shortKnown[256] = {};
  for (int i = 0; !(table[i]->flag & ARG_TERMINATOR); ++i) {
    for (const char* s = table[i]->shortopts; s != nullptr && *s != '\0'; ++s) {
      auto c = static_cast<unsigned char>(*s);
      if (!shortKnown[c]) {
        shortKnown[c] = true;
        shortArg[c] = hasArgOf(table[i]);
      }
    }
  }

  std::vector<char*> args(argv, argv + argc);
  std::vector<Rewrite> rewrites;
  // With POSIXLY_CORRECT set, getopt_long stops at the first operand, and the scan stops there as
  // well.
  const bool stopAtOperand = std::getenv("POSIXLY_CORRECT") != nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) break;
    if (std::strcmp(arg, "--") == 0) break;  // the rest are operands
    if (arg[0] != '-' || arg[1] == '\0') {
      if (stopAtOperand) break;
      continue;
    }
    if (arg[1] != '-') {
      // Short option cluster: a value-taking option ends it, with the rest of the cluster
      // or the next argument as its value.
      for (const char* c = arg + 1; *c != '\0'; ++c) {
        auto uc = static_cast<unsigned char>(*c);
        if (!shortKnown[uc] || shortArg[uc] == 0) continue;
        // Only a required value at the end of the cluster uses the next argument; an optional one
        // never does.
        if (shortArg[uc] == 1 && c[1] == '\0') ++i;
        break;
      }
      continue;
    }
    std::string_view text(arg + 2);
    size_t eq = text.find('=');
    std::string_view namePart = text.substr(0, eq);
    // native is what getopt_long itself would pick, with no '*' rule.
    int native = matchLongName(names, text, namePart, false);
    if (eq == std::string_view::npos) {
      // A required value given as the next argument is skipped, so it is not scanned as an option.
      if (native >= 0 && names[native].hasArg == 1) ++i;  // the value is the next argument
      continue;
    }
    int wild = matchLongName(names, text, namePart, true);
    if (wild >= 0 && names[wild].hasArg == 0) {
      // A value for an option without one: getopt_long would report the option's table
      // index in place of an error code; report the argument as an invalid option instead.
      args[i] = storeUnknown(rewrites, arg);
    } else if (wild >= 0 && names[wild].star) {
      std::string rewritten = "--" + std::string(names[wild].name) + "=" + std::string(text);
      // The star name is written out in full and the whole argument after the dashes becomes its
      // value. With a name "D*", "--Dkey=v" becomes "--D*=Dkey=v"; valueAt 5 maps back to the
      // original's offset 2.
      args[i] = storeRewrite(rewrites, arg, rewritten, names[wild].name.size() + 3, 2);
    } else if (wild >= 0) {
      // Names that contain '=', such as the input-files flag's text, are left for getopt_long as
      // typed.
      if (native == wild || names[wild].name.find('=') != std::string_view::npos) continue;
      std::string rewritten =
          "--" + std::string(names[wild].name) + "=" + std::string(text.substr(eq + 1));
      // With a name "abc", "--ab=x" becomes "--abc=x": the value at 6 in the rewrite maps to 5 (eq
      // 2 plus 3) in the original.
      args[i] = storeRewrite(rewrites, arg, rewritten, names[wild].name.size() + 3, eq + 3);
    } else if (native >= 0) {
      // No match under the '*' rule, but getopt_long would take it: make it unknown.
      args[i] = storeUnknown(rewrites, arg);
    }
  }

  // When nothing was rewritten, the caller's argv is parsed directly and no mapping is needed.
  if (rewrites.empty()) return arg_parse(argc, argv, argtable);
  int errors = arg_parse(argc, args.data(), argtable);
  // This must run before return, because returning frees the rewritten buffers that the records
  // still point into.
  mapBackTable(table, rewrites);
  return errors;
}
