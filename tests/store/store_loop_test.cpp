// The output store under a fault at every file operation, in the manner of SQLite's crash and
// I/O-error tests: for each sequence of commands (a first run, the same command again, a retried
// upload with -d, a database change, --concat then --no-concat, two devices in one run), the
// sequence is run once without a fault to count its operations and to know its rows; then for
// every N the sequence is run again with a fault at the N-th operation:
//   - an error (ENOSPC or EIO) at that call only, or at every call from it on (a full disk);
//   - a stop there: the process was killed (what reached the system stays), or the power went
//     (only what was synced stays: see testsupport::MemoryStoreFs).
// The disturbed command must say so (nonzero exit) unless its tree is already the undisturbed
// one; it is then run again as the same command and must succeed; the commands after it follow.
// In the end every input's rows are in the tree exactly once, no row is cut, and the inputs left
// are those the undisturbed sequence leaves. The same for an allocation of the store that fails
// (once and for a few allocations, or for good): no crash, the failure said, the tree made whole
// by the same command again. BUSCONV_STORE_SWEEP=long runs larger fixtures and every allocation
// (make test takes every few).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/store/alloc_hook.h"
#include "tests/store/store_harness.h"

namespace storetest {
namespace {

bool longSweep() {
  const char* sweep = std::getenv("BUSCONV_STORE_SWEEP");
  return sweep != nullptr && std::string(sweep) == "long";
}

int framesPerFile() {
  return longSweep() ? 200 : 12;
}

std::string input(const std::string& serial, std::uint32_t split, int salt = 0,
                  std::uint64_t start = kNoon) {
  return logFile(serial, 1, split, start + 60 * split, framesPerFile(), salt);
}

std::string name(const std::string& serial, std::uint32_t split) {
  char text[64];
  std::snprintf(text, sizeof text, "%s/00000001_%08u.mf4", serial.c_str(), split);
  return text;
}

std::vector<Sequence> sequences() {
  std::vector<Sequence> out;
  {
    Sequence s{"FirstRun", {}};
    s.steps.push_back(
        Step{{{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {}});
    out.push_back(s);
  }
  {
    Sequence s{"SameCommandAgain", {}};
    s.steps.push_back(
        Step{{{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {}});
    s.steps.push_back(Step{{}, "", {}});
    out.push_back(s);
  }
  {
    Sequence s{"RetriedUploadWithDelete", {}};
    s.steps.push_back(Step{
        {{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {"-d"}});
    s.steps.push_back(Step{{{name("AAAA", 2), input("AAAA", 2)},
                            {name("AAAA", 3), input("AAAA", 3)},
                            {name("AAAA", 4), input("AAAA", 4)}},
                           "",
                           {"-d"}});
    out.push_back(s);
  }
  {
    Sequence s{"DatabaseChange", {}};
    s.steps.push_back(
        Step{{{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {}});
    s.steps.push_back(Step{{}, kDbcChanged, {}});
    out.push_back(s);
  }
  {
    Sequence s{"ConcatThenNoConcat", {}};
    s.steps.push_back(
        Step{{{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {}});
    s.steps.push_back(Step{{}, "", {"--no-concat"}});
    out.push_back(s);
  }
  {
    // Batches of one input: each input is committed and deleted before the next one is written,
    // and an input uploaded again replaces its rows in a later batch of the same run.
    Sequence s{"OneInputBatches", {}};
    s.steps.push_back(Step{
        {{name("AAAA", 1), input("AAAA", 1)}, {name("AAAA", 2), input("AAAA", 2)}}, "", {"-d"}, 1});
    s.steps.push_back(
        Step{{{name("AAAA", 2), input("AAAA", 2)}, {name("AAAA", 3), input("AAAA", 3)}},
             "",
             {"-d", "--no-concat"},
             1});
    out.push_back(s);
  }
  {
    Sequence s{"TwoDevicesWithDelete", {}};
    s.steps.push_back(Step{{{name("AAAA", 1), input("AAAA", 1)},
                            {name("AAAA", 2), input("AAAA", 2)},
                            {name("BBBB", 1), input("BBBB", 1, 7)}},
                           "",
                           {"-d"}});
    out.push_back(s);
  }
  return out;
}

enum class Fault { NoSpaceOnce, IoErrorOnce, DiskFull, IoErrorForGood, Kill, PowerCut };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::NoSpaceOnce:
      return "NoSpaceOnce";
    case Fault::IoErrorOnce:
      return "IoErrorOnce";
    case Fault::DiskFull:
      return "DiskFull";
    case Fault::IoErrorForGood:
      return "IoErrorForGood";
    case Fault::Kill:
      return "Kill";
    case Fault::PowerCut:
      return "PowerCut";
  }
  return "";
}

void arm(testsupport::MemoryStoreFs* fs, Fault fault, std::uint64_t n) {
  switch (fault) {
    case Fault::NoSpaceOnce:
      fs->failAt(n, ENOSPC, false);
      break;
    case Fault::IoErrorOnce:
      fs->failAt(n, EIO, false);
      break;
    case Fault::DiskFull:
      fs->failAt(n, ENOSPC, true);
      break;
    case Fault::IoErrorForGood:
      fs->failAt(n, EIO, true);
      break;
    case Fault::Kill:
    case Fault::PowerCut:
      fs->stopAt(n);
      break;
  }
}

// The undisturbed sequence: the rows after each step, the inputs left and the operations each
// step takes.
struct Reference {
  std::vector<TreeRows> rows;
  std::vector<std::set<std::string>> inputs;
  std::vector<std::uint64_t> endOps;  // operation count at the end of each step
};

Reference reference(const Sequence& sequence) {
  Reference ref;
  Bench bench;
  testsupport::MemoryStoreFs memory(bench.outputRoot());
  TreeOnMemory tree(&memory);
  for (const Step& step : sequence.steps) {
    const RunEnd end = bench.run(step, &tree);
    EXPECT_EQ(end.exitCode, 0) << sequence.name << ": the undisturbed run fails";
    ref.rows.push_back(treeRows(memory.files()));
    ref.inputs.push_back(bench.inputs());
    ref.endOps.push_back(memory.opCount());
    EXPECT_TRUE(ref.rows.back().faults.empty()) << rowDifferences(ref.rows.back(), ref.rows.back());
  }
  return ref;
}

// What disturbs one pass over a sequence: a fault of the file system at its n-th operation, or
// a failure of the store's n-th allocation (and `count - 1` after it).
struct Disturbance {
  bool allocation = false;
  Fault fault = Fault::NoSpaceOnce;
  std::uint64_t n = 0;
  std::uint64_t count = 0;
};

// One pass over the sequence with the disturbance; the disturbed command is then run again as
// the same command. What went wrong, as text ("" when nothing did); with trace, the operations
// of the disturbed command and of the rest.
std::string disturbedPass(Bench& bench, const Sequence& sequence, const Reference& ref,
                          const Disturbance& d, bool trace) {
  bench.clearInputs();
  testsupport::MemoryStoreFs memory(bench.outputRoot());
  TreeOnMemory tree(&memory);
  memory.setTrace(trace);
  if (d.allocation) {
    allochook::arm(d.n, d.count);
  } else {
    arm(&memory, d.fault, d.n);
  }
  std::ostringstream story;
  bool fired = false;
  bool wrong = false;
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const std::uint64_t before = memory.opCount();
    const RunEnd end = bench.run(sequence.steps[i], &tree);
    const bool hit =
        !fired && (d.allocation ? allochook::fired() : memory.opCount() >= d.n && before < d.n);
    story << "step " << i + 1 << ": exit " << end.exitCode
          << (end.outOfMemory ? " (out of memory)" : "") << (hit ? " (disturbed here)" : "")
          << "\n";
    if (!hit) {
      if (fired && end.exitCode != 0) {
        story << "  a later undisturbed step fails\n";
        wrong = true;
      }
      continue;
    }
    fired = true;
    if (trace) story << "operations so far:\n" << memory.traceText();
    memory.clearTrace();
    allochook::disarm();
    memory.clearFaults();
    const bool stopped = !d.allocation && (d.fault == Fault::Kill || d.fault == Fault::PowerCut);
    if (!d.allocation && d.fault == Fault::Kill) memory.kill();
    if (!d.allocation && d.fault == Fault::PowerCut) memory.powerCut();
    if (end.exitCode == 0 && !stopped) {
      // Success reported: the tree must be the undisturbed one already.
      const std::string diff = rowDifferences(ref.rows[i], treeRows(memory.files()));
      if (!diff.empty()) story << "  success reported, but:\n" << diff;
      if (bench.inputs() != ref.inputs[i]) story << "  success reported, other inputs left\n";
      wrong = wrong || !diff.empty() || bench.inputs() != ref.inputs[i];
    }
    const RunEnd again = bench.rerun(sequence.steps[i], &tree);
    story << "  the same command again: exit " << again.exitCode << "\n";
    if (trace) story << "operations of the command again:\n" << memory.traceText();
    memory.clearTrace();
    wrong = wrong || again.exitCode != 0;
  }
  allochook::disarm();
  const std::string diff = rowDifferences(ref.rows.back(), treeRows(memory.files()));
  if (!diff.empty()) story << "in the end:\n" << diff;
  if (bench.inputs() != ref.inputs.back()) story << "other inputs left in the end\n";
  if (memory.openDescriptors() != 0) story << "descriptors left open\n";
  // Nothing but CSV files and the records is left (no copy of a take-out, no new record).
  bool stray = false;
  for (const auto& [path, bytes] : memory.files()) {
    const bool csv = path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
    const bool record =
        path.size() >= 15 && path.compare(path.size() - 15, 15, "/.busconv-index") == 0;
    if (!csv && !record) {
      story << "left in the tree: " << path << "\n";
      stray = true;
    }
  }
  wrong = wrong || stray || !diff.empty() || bench.inputs() != ref.inputs.back() ||
          memory.openDescriptors() != 0;
  return wrong ? story.str() : "";
}

// Runs the pass for every n from 1 to total (by stride); a failing n is run again with its trace
// for the report. At most three failures are reported.
void loopOver(const Sequence& sequence, const Reference& ref, Disturbance d, std::uint64_t total,
              std::uint64_t stride, const std::string& what) {
  int failures = 0;
  Bench bench;
  for (d.n = 1; d.n <= total && failures < 3; d.n += stride) {
    if (disturbedPass(bench, sequence, ref, d, false).empty()) continue;
    ++failures;
    ADD_FAILURE() << sequence.name << ", " << what << " at " << d.n << " of " << total << ":\n"
                  << disturbedPass(bench, sequence, ref, d, true);
  }
}

struct LoopCase {
  std::size_t sequence;
  Fault fault;
};

class StoreLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(StoreLoop, EveryOperation) {
  // make test: one error at a single call (EIO), a full disk that stays full, a kill, a power
  // cut; the long sweep adds ENOSPC at a single call and EIO for good (the same paths as EIO at
  // one call and a full disk, with another errno).
  if (!longSweep() &&
      (GetParam().fault == Fault::NoSpaceOnce || GetParam().fault == Fault::IoErrorForGood)) {
    GTEST_SKIP() << "run by make store-sweep";
  }
  const Sequence sequence = sequences()[GetParam().sequence];
  const Reference ref = reference(sequence);
  ASSERT_FALSE(ref.endOps.empty());
  Disturbance d;
  d.fault = GetParam().fault;
  loopOver(sequence, ref, d, ref.endOps.back(), 1,
           std::string(faultName(d.fault)) + " at the operation");
}

// The allocation loops: the n-th allocation of the store fails, and the `count - 1` after it.
struct AllocCase {
  std::size_t sequence;
  std::uint64_t count;  // allochook::kForGood: every later allocation too
};

class StoreAllocLoop : public ::testing::TestWithParam<AllocCase> {};

TEST_P(StoreAllocLoop, EveryAllocation) {
  const Sequence sequence = sequences()[GetParam().sequence];
  const Reference ref = reference(sequence);
  // The allocations of the undisturbed sequence.
  std::uint64_t total = 0;
  {
    Bench bench;
    testsupport::MemoryStoreFs memory(bench.outputRoot());
    TreeOnMemory tree(&memory);
    allochook::arm(0, 0);
    for (const Step& step : sequence.steps) (void)bench.run(step, &tree);
    total = allochook::counted();
  }
  ASSERT_GT(total, 0u);
  Disturbance d;
  d.allocation = true;
  d.count = GetParam().count;
  // make test: about 300 points spread over the sequence; the long sweep: every allocation.
  const std::uint64_t stride = longSweep() ? 1 : std::max<std::uint64_t>(1, total / 300);
  loopOver(sequence, ref, d, total, stride,
           d.count == allochook::kForGood ? "every allocation from the one"
                                          : "three allocations from the one");
}

std::vector<AllocCase> allocCases() {
  std::vector<AllocCase> out;
  for (std::size_t s = 0; s < sequences().size(); ++s) {
    out.push_back(AllocCase{s, 3});
    out.push_back(AllocCase{s, allochook::kForGood});
  }
  return out;
}

std::string allocCaseName(const ::testing::TestParamInfo<AllocCase>& info) {
  static const std::vector<Sequence> all = sequences();
  return all[info.param.sequence].name +
         (info.param.count == allochook::kForGood ? "_ForGood" : "_ThreeAllocations");
}

INSTANTIATE_TEST_SUITE_P(Store, StoreAllocLoop, ::testing::ValuesIn(allocCases()), allocCaseName);

std::vector<LoopCase> loopCases() {
  std::vector<LoopCase> out;
  const std::size_t count = sequences().size();
  for (std::size_t s = 0; s < count; ++s) {
    for (const Fault f : {Fault::NoSpaceOnce, Fault::IoErrorOnce, Fault::DiskFull,
                          Fault::IoErrorForGood, Fault::Kill, Fault::PowerCut}) {
      out.push_back(LoopCase{s, f});
    }
  }
  return out;
}

std::string caseName(const ::testing::TestParamInfo<LoopCase>& info) {
  static const std::vector<Sequence> all = sequences();
  return all[info.param.sequence].name + "_" + faultName(info.param.fault);
}

INSTANTIATE_TEST_SUITE_P(Store, StoreLoop, ::testing::ValuesIn(loopCases()), caseName);

}  // namespace
}  // namespace storetest
