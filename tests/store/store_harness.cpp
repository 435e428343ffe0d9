/*
 * Runs the converter inside the test process for the store tests. Bench lays out a scratch folder
 * with inputs, a CAN database and an output folder, writes each step's inputs, then calls
 * runConverter with fixed arguments. convert wraps the output writer so that its creation, each of
 * its calls and its destruction run inside an allocation Scope, while reading inputs stays
 * outside. treeRows and rowDifferences reduce a tree's CSV files to per-folder row multisets and
 * compare them. A bad_alloc escaping a run becomes an aborted exit with outOfMemory set.
 */
#include "tests/store/store_harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "app/converter_config.h"
#include "app/input_reader.h"
#include "app/input_result.h"
#include "app/output_writer.h"
#include "app/transport_stages.h"
#include "tests/store/alloc_hook.h"
#include "tests/support/mdf_writer.h"

namespace storetest {

namespace fs = std::filesystem;

const char* const kDbc =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    " SG_ Temp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    "BO_ 257 Gear: 8 ECU\n"
    " SG_ Gear : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

// Same text as kDbc plus a Load signal in message 256, so a run after the change writes other
// columns for that message.
const char* const kDbcChanged =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    " SG_ Temp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    " SG_ Load : 24|8@1+ (1,0) [0|250] \"%\" Vector__XXX\n"
    "BO_ 257 Gear: 8 ECU\n"
    " SG_ Gear : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

namespace {

// Creates the parent folders first so a nested input path such as "AAAA/00000001_00000001.mf4" can
// be written; the file is truncated, and a failed stream throws.
void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Splits on '\n' without an empty last piece: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and "" gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      out.push_back(text.substr(begin));
      break;
    }
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

}  // namespace

// Start seconds become nanoseconds (60 gives 60000000000). Frame i is at 0.01*i s; even frames are
// message 0x100 with bytes from v = i + salt, odd frames are 0x101 with v % 7.
std::string logFile(const std::string& serial, std::uint32_t session, std::uint32_t split,
                    std::uint64_t startSeconds, int frames, int salt) {
  MdfLogOptions opt;
  opt.serialNumber = serial;
  opt.session = session;
  opt.split = split;
  opt.startTimeNs = startSeconds * 1000000000ull;
  std::vector<MdfLogFrame> list;
  for (int i = 0; i < frames; ++i) {
    const double t = 0.01 * i;
    const int v = i + salt;
    std::string data(8, '\0');
    if (i % 2 == 0) {
      data[0] = static_cast<char>(v & 0xFF);
      data[1] = static_cast<char>((v >> 8) & 0x3F);
      data[2] = static_cast<char>(100 + v % 50);
      data[3] = static_cast<char>(v % 200);
      list.push_back(mdfCanFrame(t, 1, 0x100, false, data));
    } else {
      data[0] = static_cast<char>(v % 7);
      list.push_back(mdfCanFrame(t, 1, 0x101, false, data));
    }
  }
  return writeMdfLog(opt, list);
}

TreeRows treeRows(const std::map<std::string, std::string>& files) {
  TreeRows out;
  for (const auto& [name, text] : files) {
    // Only ".csv" files are read; every other file in the tree is ignored here.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
    // The folder is the name up to its second '/': "AAAA/Engine/a.csv" gives "AAAA/Engine"; with
    // no second '/' it is the whole name.
    const std::size_t first = name.find('/');
    const std::string folder = name.substr(0, name.find('/', first + 1));
    // Skipped before splitting, since lines("") has no first line to check.
    if (text.empty()) {
      out.faults.push_back(name + ": empty (no header)");
      continue;
    }
    if (text.back() != '\n') out.faults.push_back(name + ": ends inside a row");
    const std::vector<std::string> all = lines(text);
    // rfind with position 0 is a prefix test: the header must start with "t".
    if (all[0].rfind("t", 0) != 0) out.faults.push_back(name + ": no header");
    // Width is the header's comma count; a row of another width is reported but still inserted, so
    // rowDifferences also sees it.
    const auto width = std::count(all[0].begin(), all[0].end(), ',');
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (std::count(all[i].begin(), all[i].end(), ',') != width) {
        out.faults.push_back(name + ": row " + std::to_string(i) + " of another width: " + all[i]);
      }
      out.rows[folder].insert(all[i]);
    }
  }
  return out;
}

// Only actual's faults are listed. A folder present on one side only is compared against an empty
// multiset.
std::string rowDifferences(const TreeRows& expected, const TreeRows& actual) {
  std::ostringstream out;
  for (const std::string& fault : actual.faults) out << fault << "\n";
  std::set<std::string> folders;
  for (const auto& [folder, rows] : expected.rows) folders.insert(folder);
  for (const auto& [folder, rows] : actual.rows) folders.insert(folder);
  static const std::multiset<std::string> none;
  for (const std::string& folder : folders) {
    const auto e = expected.rows.find(folder);
    const auto a = actual.rows.find(folder);
    const auto& want = e == expected.rows.end() ? none : e->second;
    const auto& have = a == actual.rows.end() ? none : a->second;
    if (want == have) continue;
    std::size_t missing = 0;
    std::size_t extra = 0;
    std::string sampleMissing;
    std::string sampleExtra;
    // upper_bound steps to the next distinct row, so each value is counted once: want {r,r,s}
    // against have {r,t} gives 1 missing (sample "r") and 1 extra ("t").
    for (auto it = want.begin(); it != want.end(); it = want.upper_bound(*it)) {
      const std::size_t w = want.count(*it);
      const std::size_t h = have.count(*it);
      if (w > h) {
        missing += w - h;
        if (sampleMissing.empty()) sampleMissing = *it;
      }
    }
    for (auto it = have.begin(); it != have.end(); it = have.upper_bound(*it)) {
      const std::size_t w = want.count(*it);
      const std::size_t h = have.count(*it);
      if (h > w) {
        extra += h - w;
        if (sampleExtra.empty()) sampleExtra = *it;
      }
    }
    out << folder << ": " << missing << " rows missing (e.g. " << sampleMissing << "), " << extra
        << " rows too many (e.g. " << sampleExtra << ")\n";
  }
  return out.str();
}

// Runs under a Pause so the lookup does not count as a store allocation.
int TreeOnMemory::stat(const char* path, struct stat* st) {
  allochook::Pause pause;
  const std::string& mount = memory_->mountPath();
  const std::string_view text(path);
  // Compares all but the mount's last character, so with a mount ending in '/' the mount folder
  // itself also goes to memory; other paths, such as input files, get the system's stat.
  if (text.compare(0, mount.size() - 1, mount, 0, mount.size() - 1) == 0) {
    return memory_->stat(path, st);
  }
  return ::stat(path, st);
}

Bench::Bench() : dir_("busconv-store-") {
  fs::create_directories(dir_.path() + "/in");
  fs::create_directories(dir_.path() + "/out");
  // The trailing '/' matters: the tests mount the MemoryStoreFs at this path, and
  // TreeOnMemory::stat drops one character from it.
  outputRoot_ = dir_.path() + "/out/";
  writeBytes(dir_.path() + "/can1.dbc", kDbc);
}

// Writes the database again because a step may have replaced it with kDbcChanged; the output tree
// is not touched.
void Bench::clearInputs() {
  fs::remove_all(dir_.path() + "/in");
  fs::create_directories(dir_.path() + "/in");
  writeBytes(dir_.path() + "/can1.dbc", kDbc);
}

std::set<std::string> Bench::inputs() const {
  std::set<std::string> out;
  const fs::path base = dir_.path() + "/in";
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), base).string());
  }
  return out;
}

// Inputs with empty bytes are removed; everything written stays for later steps, and the database
// changes only when step.dbc is non-empty.
RunEnd Bench::run(const Step& step, StoreFs* fs) {
  for (const auto& [path, bytes] : step.inputs) {
    const std::string full = dir_.path() + "/in/" + path;
    if (bytes.empty()) {
      fs::remove(full);
    } else {
      writeBytes(full, bytes);
    }
  }
  if (!step.dbc.empty()) writeBytes(dir_.path() + "/can1.dbc", step.dbc);
  return runArgs(step, fs);
}

// Leaves inputs and database as they are, so the command sees what the disturbed run left.
RunEnd Bench::rerun(const Step& step, StoreFs* fs) {
  return runArgs(step, fs);
}

RunEnd Bench::runArgs(const Step& step, StoreFs* fs) {
  // The inputs folder comes last, after the step's own arguments.
  std::vector<std::string> args = {"busconv", "--verbosity=0",
                                   "--dbc-can1=" + dir_.path() + "/can1.dbc", "-O",
                                   dir_.path() + "/out"};
  args.insert(args.end(), step.args.begin(), step.args.end());
  args.push_back(dir_.path() + "/in");
  return runConverter(args, fs, step.batchInputs);
}

namespace {

// The writer as the pipeline and the input reader see it, each call made inside an allocation
// Scope: the allocation loops fail the store's allocations, not those of reading the inputs.
class ScopedWriter final : public PipelineStage, public ConvertedInputs {
 public:
  explicit ScopedWriter(OutputWriter* writer) : writer_(writer) {}
  bool onFrame(BusFrame* frame) override {
    allochook::Scope scope;
    return writer_->onFrame(frame);
  }
  bool onNewFile(FileInfo* info, bool continues) override {
    allochook::Scope scope;
    return writer_->onNewFile(info, continues);
  }
  bool onEndFile(FileInfo* info) override {
    allochook::Scope scope;
    return writer_->onEndFile(info);
  }
  int queueDelete(const FileInfo& info, std::function<void()> remove) override {
    allochook::Scope scope;
    return writer_->queueDelete(info, std::move(remove));
  }
  int flushDeletes() override {
    allochook::Scope scope;
    return writer_->flushDeletes();
  }

 private:
  OutputWriter* writer_;
};

// Destruction runs in a Scope too, so allocations during teardown are counted and may fail.
struct ScopedWriterDeleter {
  void operator()(OutputWriter* writer) const {
    allochook::Scope scope;
    writerDestroy(writer);
  }
};

// store holds the strings argv points into; argv ends with a null entry that the count leaves out.
int convert(const std::vector<std::string>& args, StoreFs* fs, std::size_t batchInputs) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Every early failure returns kRunAborted unless appOptionsParse set another code.
  int exitCode = kRunAborted;
  ConverterConfigPtr config(converterConfigCreate());
  if (config == nullptr) return exitCode;
  if (!appOptionsParse(config.get(), static_cast<int>(store.size()), argv.data(), &exitCode)) {
    return exitCode;
  }
  std::unique_ptr<OutputWriter, ScopedWriterDeleter> writer;
  {
    // Only creation is scoped; config creation and option parsing are not.
    allochook::Scope scope;
    writer.reset(writerCreate(config->outputRoot, &config->canTable, &config->linTable,
                              config->settings.noAppendRoot, config->concatEnabled,
                              config->pgnSrcMerge, config->pgnDstMerge));
  }
  if (writer == nullptr) return exitCode;
  writer->setSyncFiles(config->settings.deleteConverted);
  writer->setStoreFs(fs);
  if (batchInputs > 0) writer->folder().batchInputs = batchInputs;
  // Declared after writer, so it is destroyed before it; tp and reader are destroyed earlier
  // still.
  ScopedWriter stage(writer.get());
  TransportStages tp;
  if (!transportStagesCreate(&stage, &config->canTable, &tp)) return exitCode;
  PipelineStage* firstStage = transportStagesFirstStage(&tp, &stage);
  InputReaderPtr reader(
      readerCreate(config->inputRoot, config->outputRoot, 0, &config->settings, firstStage));
  if (reader == nullptr) return exitCode;
  // Deletions queued by the reader also go through the scoped wrapper.
  reader->converted = &stage;
  return readerRun(reader.get(), config->inputPaths);
}

}  // namespace

RunEnd runConverter(const std::vector<std::string>& args, StoreFs* fs, std::size_t batchInputs) {
  RunEnd end;
  // Only bad_alloc is caught; any other exception leaves runConverter.
  try {
    end.exitCode = convert(args, fs, batchInputs);
  } catch (const std::bad_alloc&) {
    end.exitCode = kRunAborted;
    end.outOfMemory = true;
  }
  return end;
}

}  // namespace storetest
