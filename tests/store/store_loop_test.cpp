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

struct LoopCase {
  std::size_t sequence;
  Fault fault;
};

class StoreLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(StoreLoop, EveryOperation) {
  const Sequence sequence = sequences()[GetParam().sequence];
  const Fault fault = GetParam().fault;
  const Reference ref = reference(sequence);
  ASSERT_FALSE(ref.endOps.empty());
  const std::uint64_t total = ref.endOps.back();
  int failures = 0;
  for (std::uint64_t n = 1; n <= total && failures < 3; ++n) {
    Bench bench;
    testsupport::MemoryStoreFs memory(bench.outputRoot());
    TreeOnMemory tree(&memory);
    memory.setTrace(true);
    arm(&memory, fault, n);
    std::ostringstream story;
    bool fired = false;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const std::uint64_t before = memory.opCount();
      const RunEnd end = bench.run(sequence.steps[i], &tree);
      const bool hit = !fired && memory.opCount() >= n && before < n;
      story << "step " << i + 1 << ": exit " << end.exitCode << (hit ? " (fault here)" : "")
            << "\n";
      if (!hit) {
        if (fired && end.exitCode != 0) story << "  !! a later undisturbed step fails\n";
        continue;
      }
      fired = true;
      const std::string trace = memory.traceText();
      memory.setTrace(false);
      memory.clearFaults();
      if (fault == Fault::Kill) memory.kill();
      if (fault == Fault::PowerCut) memory.powerCut();
      if (std::getenv("STORE_DEBUG") != nullptr) {
        for (const auto& [path, bytes] : memory.files()) story << "== " << path << "\n" << bytes;
      }
      if (end.exitCode == 0 && fault != Fault::Kill && fault != Fault::PowerCut) {
        // Success reported: the tree must be the undisturbed one already.
        const std::string diff = rowDifferences(ref.rows[i], treeRows(memory.files()));
        if (!diff.empty()) story << "  !! success reported, but:\n" << diff;
        if (bench.inputs() != ref.inputs[i]) story << "  !! success reported, other inputs left\n";
      }
      if (std::getenv("STORE_DEBUG") != nullptr) memory.setTrace(true);
      const RunEnd again = bench.rerun(sequence.steps[i], &tree);
      story << "  the same command again: exit " << again.exitCode << "\n";
      if (std::getenv("STORE_DEBUG") != nullptr) story << memory.traceText();
      if (again.exitCode != 0) story << "  !! it fails\n";
      if (story.str().find("!!") != std::string::npos) {
        story << "operations of the disturbed run:\n" << trace;
      }
    }
    const TreeRows rows = treeRows(memory.files());
    const std::string diff = rowDifferences(ref.rows.back(), rows);
    const bool inputsOk = bench.inputs() == ref.inputs.back();
    const std::string text = story.str();
    if (!diff.empty() || !inputsOk || text.find("!!") != std::string::npos) {
      ++failures;
      ADD_FAILURE() << sequence.name << ", " << faultName(fault) << " at operation " << n << " of "
                    << total << ":\n"
                    << text << (inputsOk ? "" : "other inputs left\n") << diff
                    << (text.find("operations of") == std::string::npos && fired
                            ? "operations of the disturbed run:\n" + memory.traceText()
                            : "");
    }
    EXPECT_EQ(memory.openDescriptors(), 0u) << "descriptors left open at operation " << n;
  }
}

// The allocation loops: the n-th allocation of the store fails, and the `count - 1` after it.
struct AllocCase {
  std::size_t sequence;
  std::uint64_t count;  // allochook::kForGood: every later allocation too
};

class StoreAllocLoop : public ::testing::TestWithParam<AllocCase> {};

TEST_P(StoreAllocLoop, EveryAllocation) {
  const Sequence sequence = sequences()[GetParam().sequence];
  const std::uint64_t count = GetParam().count;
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
  // make test: about 150 points spread over the sequence; the long sweep: every allocation.
  const std::uint64_t stride = longSweep() ? 1 : std::max<std::uint64_t>(1, total / 150);
  int failures = 0;
  for (std::uint64_t n = 1; n <= total && failures < 3; n += stride) {
    Bench bench;
    testsupport::MemoryStoreFs memory(bench.outputRoot());
    TreeOnMemory tree(&memory);
    std::ostringstream story;
    bool fired = false;
    memory.setTrace(true);
    allochook::arm(n, count);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const RunEnd end = bench.run(sequence.steps[i], &tree);
      const bool hit = !fired && allochook::fired();
      story << "step " << i + 1 << ": exit " << end.exitCode
            << (end.outOfMemory ? " (out of memory)" : "")
            << (hit ? " (the allocation fails here)" : "") << "\n";
      if (!hit) {
        if (fired && end.exitCode != 0) story << "  !! a later undisturbed step fails\n";
        continue;
      }
      fired = true;
      allochook::disarm();
      story << "operations of the disturbed run:\n" << memory.traceText();
      memory.clearTrace();
      if (end.exitCode == 0) {
        const std::string diff = rowDifferences(ref.rows[i], treeRows(memory.files()));
        if (!diff.empty()) story << "  !! success reported, but:\n" << diff;
        if (bench.inputs() != ref.inputs[i]) story << "  !! success reported, other inputs left\n";
      }
      const RunEnd again = bench.rerun(sequence.steps[i], &tree);
      story << "  the same command again: exit " << again.exitCode << "\n";
      if (again.exitCode != 0) story << "  !! it fails\n";
    }
    allochook::disarm();
    const std::string diff = rowDifferences(ref.rows.back(), treeRows(memory.files()));
    const bool inputsOk = bench.inputs() == ref.inputs.back();
    const std::string text = story.str();
    if (!diff.empty() || !inputsOk || text.find("!!") != std::string::npos) {
      ++failures;
      ADD_FAILURE() << sequence.name << ", allocation " << n << " of " << total << " fails"
                    << (count == allochook::kForGood ? " for good" : "") << ":\n"
                    << text << (inputsOk ? "" : "other inputs left\n") << diff;
    }
    EXPECT_EQ(memory.openDescriptors(), 0u) << "descriptors left open at allocation " << n << "\n"
                                            << story.str();
  }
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
