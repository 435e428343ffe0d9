// Whole-program runs on bus logs whose variable-length payloads are stored in another order than
// the records that refer to them: every read-buffer mode gives exactly the CSV tree of the same
// frames stored in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC

// One message per (identifier, length), a signal per payload byte.
std::string byteDbc(const std::vector<std::pair<std::uint32_t, int>>& messages, const char* bus) {
  std::string dbc = "VERSION \"\"\n\nBU_: ECU\n\n";
  for (const auto& [id, length] : messages) {
    dbc += "BO_ " + std::to_string(id) + " M" + std::to_string(id) + ": " + std::to_string(length) +
           " ECU\n";
    for (int i = 0; i < length; ++i)
      dbc += " SG_ B" + std::to_string(i) + " : " + std::to_string(8 * i) +
             "|8@1+ (1,0) [0|255] \"\" Vector__XXX\n";
    dbc += "\n";
  }
  return dbc + "BA_DEF_  \"BusType\" STRING ;\nBA_ \"BusType\" \"" + bus + "\";\n";
}

// CAN frames of 0 to 8 bytes, some CAN FD frames of 64 bytes, one 70000-byte value (the frame
// keeps 8 of them) and LIN frames; times repeat and step back now and then.
std::vector<MdfLogFrame> traffic() {
  std::vector<MdfLogFrame> frames;
  std::mt19937 rng(5);
  for (int i = 0; i < 1200; ++i) {
    double t = 1 + i * 0.001;
    if (i % 50 == 7) t -= 0.003;
    std::string payload(rng() % 9, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    MdfLogFrame f = canFrame(t, 1, 0x100 + rng() % 4, false, payload);
    if (i % 29 == 0) {
      f.id = 0x200;
      f.edl = true;
      f.dlc = 15;
      f.data.assign(64, static_cast<char>(i));
    }
    if (i == 600) f.data.assign(70000, 'v');
    frames.push_back(f);
    if (i % 3 == 0) frames.push_back(linFrame(t, 1, 10 + rng() % 2, payload.substr(0, 8)));
  }
  return frames;
}

using Order = std::function<std::vector<std::size_t>(std::size_t)>;

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

const std::map<std::string, Order> kOrders = {
    {"adjacent pairs swapped",
     [](std::size_t n) {
       auto v = identity(n);
       for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(v[i], v[i + 1]);
       return v;
     }},
    {"reversed",  // the first record refers to the very last value
     [](std::size_t n) {
       auto v = identity(n);
       std::reverse(v.begin(), v.end());
       return v;
     }},
    {"shuffled",
     [](std::size_t n) {
       auto v = identity(n);
       std::shuffle(v.begin(), v.end(), std::mt19937(11));
       return v;
     }},
};

struct Layout {
  const char* name;
  bool sorted;  // sorted: signal-data streams; unsorted: value groups
  int recordIdSize;
  bool compress;
  bool transpose;
  std::size_t blockSize;
  int offsetBytes;
  bool everyMode;  // every order with every read buffer, else shuffled values with a small one
};

const Layout kLayouts[] = {
    {"signal data", true, 0, false, false, 0, 8, true},
    {"signal data compressed in 4000-byte blocks", true, 0, true, false, 4000, 8, true},
    {"value groups", false, 1, false, false, 0, 8, true},
    {"value groups compressed", false, 1, true, false, 0, 8, true},
    {"signal data in 333-byte blocks, 3-byte offsets", true, 0, false, false, 333, 3, false},
    {"value groups in 1000-byte blocks, 2-byte ids, 3-byte offsets", false, 2, false, false, 1000,
     3, false},
    {"value groups transposed in 5000-byte blocks", false, 8, true, true, 5000, 8, false},
};

std::map<std::string, std::string> convert(const std::string& root, const Layout& layout,
                                           const Order& order,
                                           const std::vector<std::string>& extra) {
  const std::string work = root + "/work";
  std::filesystem::remove_all(work);
  writeFile(work + "/can1.dbc",
            byteDbc({{0x100, 8}, {0x101, 8}, {0x102, 8}, {0x103, 8}, {0x200, 64}}, "CAN"));
  writeFile(work + "/lin1.dbc", byteDbc({{10, 8}, {11, 8}}, "LIN"));
  MdfLogOptions opt;
  opt.serialNumber = "ABCD0001";
  opt.startTimeNs = kNoon * 1000000000ull;
  opt.payload = MdfPayloadStorage::Vlsd;
  opt.sorted = layout.sorted;
  opt.recordIdSize = std::max(1, layout.recordIdSize);
  opt.compress = layout.compress;
  opt.transpose = layout.transpose;
  opt.blockSize = layout.blockSize;
  opt.vlsdOffsetBytes = layout.offsetBytes;
  opt.valueOrder = order;
  makeDirs(work + "/logs");
  makeDirs(work + "/out");
  writeFile(work + "/logs/a.mf4", writeMdfLog(opt, traffic()));
  std::vector<std::string> args = {"--dbc-can1=can1.dbc", "--dbc-lin1=lin1.dbc",
                                   "--output-directory=out"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("logs");
  const RunResult r = runBusconv(work, args);
  EXPECT_EQ(r.exitCode, 0) << layout.name << r.out << r.err;
  EXPECT_EQ(r.err, "") << layout.name;
  return readTree(work + "/out");
}

TEST(ValueOrderRun, ValuesInAnyOrderGiveTheRowsOfValuesInOrderWithEveryReadBuffer) {
  ScratchDir dir;
  for (const Layout& layout : kLayouts) {
    const auto want = convert(dir.path(), layout, nullptr, {});
    ASSERT_GE(want.size(), 6u) << layout.name;  // four CAN messages, CAN FD, two LIN messages
    for (const auto& [orderName, order] : kOrders) {
      if (!layout.everyMode && orderName != "shuffled") continue;
      // The whole file in memory (the default), a small read buffer, no read buffer.
      for (const std::vector<std::string>& buffer :
           {std::vector<std::string>{}, {"-b", "4000"}, {"-b", "0"}}) {
        if (!layout.everyMode && buffer.empty()) break;
        EXPECT_TRUE(convert(dir.path(), layout, order, buffer) == want)
            << layout.name << ", values " << orderName << ", "
            << (buffer.empty() ? "-b -1" : "-b " + buffer[1]);
      }
    }
  }
}

}  // namespace
