// Writes the sample of `make demo` into a folder: three DBC files named for discovery
// (can1-engine.dbc, can2-j1939.dbc, lin1-body.dbc) and a logs/ folder of MDF 4 bus-log files from
// two devices: two continued split files of one session that cross midnight UTC, and a file with
// CAN, J1939 and LIN traffic.
//
// Usage: demo_sample <folder>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/mdf_writer.h"

namespace {

const char kEngineDbc[] =
    "VERSION \"\"\n"
    "\n"
    "BU_: ECU\n"
    "\n"
    "BO_ 256 EngineData: 8 ECU\n"
    " SG_ EngineSpeed : 0|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n"
    " SG_ CoolantTemp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    " SG_ Throttle : 24|8@1+ (0.4,0) [0|100] \"%\" Vector__XXX\n"
    "\n"
    "BO_ 1280 Battery: 8 ECU\n"
    " SG_ Page M : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ Voltage m1 : 8|16@1+ (0.001,0) [0|30] \"V\" Vector__XXX\n"
    " SG_ Current m2 : 8|16@1- (0.01,0) [-300|300] \"A\" Vector__XXX\n"
    "\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

const char kJ1939Dbc[] =
    "VERSION \"\"\n"
    "\n"
    "BO_ 2364539904 EEC1: 8 Vector__XXX\n"
    " SG_ EngineTorqueMode : 0|4@1+ (1,0) [0|15] \"\" Vector__XXX\n"
    " SG_ ActualTorque : 16|8@1+ (1,-125) [-125|125] \"%\" Vector__XXX\n"
    " SG_ EngSpeed : 24|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n"
    "\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_  \"ProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BA_ \"ProtocolType\" \"J1939\";\n";

const char kBodyDbc[] =
    "VERSION \"\"\n"
    "\n"
    "BO_ 33 Lights: 2 Vector__XXX\n"
    " SG_ Headlight : 0|1@1+ (1,0) [0|1] \"\" Vector__XXX\n"
    " SG_ Dimmer : 8|8@1+ (1,0) [0|100] \"%\" Vector__XXX\n"
    "\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"LIN\";\n";

bool writeText(const std::filesystem::path& path, const char* text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Engine frames every 0.5 s for `seconds`, with a slowly rising speed.
void addEngineFrames(std::vector<MdfLogFrame>* frames, double start, int seconds, int seed) {
  for (int i = 0; i < seconds * 2; ++i) {
    const double t = start + i * 0.5;
    const int rpm8 = (800 + 25 * (i + seed)) * 8;
    frames->push_back(
        mdfCanFrame(t, 1, 0x100, false,
                    bytes({rpm8 & 0xFF, rpm8 >> 8, 40 + 85 + (i % 5), 50 + i, 0, 0, 0, 0})));
    if (i % 4 == 0) {
      const int mv = 12600 + 10 * i;
      frames->push_back(
          mdfCanFrame(t + 0.1, 1, 0x500, false, bytes({1, mv & 0xFF, mv >> 8, 0, 0, 0, 0, 0})));
      const int ca = -1520 + 3 * i;  // 0.01 A units, two's complement
      frames->push_back(mdfCanFrame(t + 0.2, 1, 0x500, false,
                                    bytes({2, ca & 0xFF, (ca >> 8) & 0xFF, 0, 0, 0, 0, 0})));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(root / "logs" / "1A2B3C4D", ec);
  std::filesystem::create_directories(root / "logs" / "00C0FFEE", ec);
  if (!writeText(root / "can1-engine.dbc", kEngineDbc) ||
      !writeText(root / "can2-j1939.dbc", kJ1939Dbc) ||
      !writeText(root / "lin1-body.dbc", kBodyDbc)) {
    std::fprintf(stderr, "cannot write the DBC files below %s\n", argv[1]);
    return 1;
  }

  bool ok = true;
  // Device 1A2B3C4D, session 7: split 1 starts ten seconds before midnight UTC (2024-03-09
  // 23:59:50), split 2 continues it twenty seconds later.
  const std::uint64_t beforeMidnight = 1710028790ull * 1000000000ull;
  for (std::uint32_t split = 1; split <= 2; ++split) {
    MdfLogOptions opt;
    opt.serialNumber = "1A2B3C4D";
    opt.session = 7;
    opt.split = split;
    opt.startTimeNs = beforeMidnight + (split - 1) * 20000000000ull;
    std::vector<MdfLogFrame> frames;
    addEngineFrames(&frames, 0.0, 20, static_cast<int>(split) * 40);
    char name[64];
    std::snprintf(name, sizeof name, "%08u_%08u.MF4", opt.session, opt.split);
    ok = writeMdfLogFile((root / "logs" / "1A2B3C4D" / name).string(), opt, frames) && ok;
  }

  // Device 00C0FFEE, session 3, split 1 on 2024-03-11 08:30 UTC: engine frames on CAN 1, EEC1
  // from two source addresses on CAN 2 (J1939), light status on LIN 1.
  {
    MdfLogOptions opt;
    opt.serialNumber = "00C0FFEE";
    opt.session = 3;
    opt.split = 1;
    opt.startTimeNs = 1710145800ull * 1000000000ull;
    std::vector<MdfLogFrame> frames;
    addEngineFrames(&frames, 0.0, 5, 0);
    for (int i = 0; i < 10; ++i) {
      const double t = 0.05 + i * 0.5;
      const int rpm8 = (1500 + 10 * i) * 8;
      for (std::uint32_t sa : {0x00u, 0x01u}) {
        frames.push_back(mdfCanFrame(t + sa * 0.01, 2, 0x0CF00400u | sa, true,
                                     bytes({0x01, 0xFF, 125 + 20 + i + static_cast<int>(sa),
                                            rpm8 & 0xFF, rpm8 >> 8, 0xFF, 0xFF, 0xFF})));
      }
      frames.push_back(mdfLinFrame(t + 0.02, 1, 0x21, bytes({i % 2, 10 * i})));
    }
    std::sort(frames.begin(), frames.end(),
              [](const MdfLogFrame& a, const MdfLogFrame& b) { return a.time < b.time; });
    ok = writeMdfLogFile((root / "logs" / "00C0FFEE" / "00000003_00000001.MF4").string(), opt,
                         frames) &&
         ok;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write the log files below %s\n", argv[1]);
    return 1;
  }
  std::printf("Sample written to %s: 3 DBC files, 3 log files of 2 devices\n", argv[1]);
  return 0;
}
