/*
 * Builds raw test input: hex turns spaced hex text into bytes, ramp makes counting byte runs, and
 * canFrame wraps bytes as a CAN data frame. Three splitters cut a message into the payloads an
 * ISO-TP, J1939 or NMEA 2000 fast-packet sender would put on the bus; they return payloads only,
 * so the caller picks identifiers and passes each through canFrame. LogCatcher replaces the global
 * log output and level for its lifetime and restores both when destroyed.
 */
#pragma once
// Frame builders and a log catcher shared by the transport-protocol and MUX tests.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "input/bus_frame.h"
#include "platform/log.h"

namespace tptest {

// "10 13 AA" -> bytes.
inline std::string hex(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string byte;
  // Tokens are split on whitespace; a token strtoul cannot parse yields 0, and empty text gives an
  // empty string.
  while (in >> byte) {
    out.push_back(static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16)));
  }
  return out;
}

// count bytes starting at first, counting up (mod 256).
inline std::string ramp(std::size_t count, std::uint8_t first = 0) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // The cast to uint8_t wraps, so ramp(3, 0xFE) gives FE FF 00.
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(first + i)));
  }
  return out;
}

inline BusFrame canFrame(std::uint8_t channel, std::uint32_t id, bool ide, const std::string& data,
                         double time = 0.0) {
  BusFrame frame;
  frame.time = time;
  frame.busChannel = channel;
  frame.id = id;
  frame.data = data;
  frame.kind = FrameKind::CanDataFrame;
  frame.can.ide = ide;
  // Up to 8 bytes the DLC is the byte count; any longer payload, such as 12 bytes, gets 15.
  frame.can.dlc = static_cast<std::uint8_t>(data.size() <= 8 ? data.size() : 15);
  return frame;
}

// Frames of an ISO-TP message as a sender cuts it into 8-byte CAN frames (filler 0xAA).
inline std::vector<std::string> isoTpFrames(const std::string& message) {
  std::vector<std::string> frames;
  auto pad = [](std::string frame) {
    frame.resize(8, static_cast<char>(0xAA));
    return frame;
  };
  // Up to 7 bytes fit one frame: 3 bytes give 03 xx xx xx AA AA AA AA.
  if (message.size() <= 7) {
    frames.push_back(pad(std::string(1, static_cast<char>(message.size())) + message));
    return frames;
  }
  std::size_t pos;
  // Lengths up to 4095 fit the 12 bits after the 0x1 nibble: 20 bytes give 10 14 with six data
  // bytes, then two CFs carry the other 14.
  if (message.size() <= 4095) {
    std::string first;
    first.push_back(static_cast<char>(0x10 | (message.size() >> 8)));
    first.push_back(static_cast<char>(message.size() & 0xFF));
    frames.push_back(first + message.substr(0, 6));
    pos = 6;
  } else {
    // A zero 12-bit length announces a 4-byte big-endian length, leaving room for only 2 data
    // bytes.
    std::string first = hex("10 00");
    for (int shift = 24; shift >= 0; shift -= 8) {
      first.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
    }
    frames.push_back(first + message.substr(0, 2));
    pos = 2;
  }
  // Sequence numbers run 1 to 15 and then wrap, so 0x2F is followed by 0x20.
  for (unsigned sequence = 1; pos < message.size(); ++sequence, pos += 7) {
    frames.push_back(
        pad(std::string(1, static_cast<char>(0x20 | (sequence & 0x0F))) + message.substr(pos, 7)));
  }
  return frames;
}

// TP.CM (BAM or RTS) followed by the TP.DT packets of a J1939 transfer; filler 0xFF.
inline std::vector<std::string> j1939Frames(const std::string& message, std::uint32_t pgn,
                                            std::uint8_t control = 0x20) {
  std::vector<std::string> frames;
  // 20 bytes need 3 packets; the count is stored in one byte, so 1785 bytes (255 packets) is the
  // most it encodes.
  const std::size_t packets = (message.size() + 6) / 7;
  std::string cm;
  cm.push_back(static_cast<char>(control));
  cm.push_back(static_cast<char>(message.size() & 0xFF));
  cm.push_back(static_cast<char>(message.size() >> 8));
  cm.push_back(static_cast<char>(packets & 0xFF));
  cm.push_back(static_cast<char>(0xFF));
  cm.push_back(static_cast<char>(pgn & 0xFF));
  cm.push_back(static_cast<char>((pgn >> 8) & 0xFF));
  cm.push_back(static_cast<char>((pgn >> 16) & 0xFF));
  frames.push_back(cm);
  for (std::size_t i = 0; i < packets; ++i) {
    std::string dt(1, static_cast<char>(i + 1));
    dt += message.substr(i * 7, 7);
    dt.resize(8, static_cast<char>(0xFF));
    frames.push_back(dt);
  }
  return frames;
}

// Frames of an NMEA 2000 fast-packet message with the given sequence id; filler 0xFF.
inline std::vector<std::string> fastPacketFrames(const std::string& message, unsigned sequenceId) {
  std::vector<std::string> frames;
  // The sequence id sits above the five counter bits; the first frame carries counter 0, the
  // length and 6 bytes, so 223 bytes end at counter 31.
  const char seq = static_cast<char>(sequenceId << 5);
  std::string first;
  first.push_back(seq);
  first.push_back(static_cast<char>(message.size()));
  first += message.substr(0, 6);
  first.resize(8, static_cast<char>(0xFF));
  frames.push_back(first);
  unsigned counter = 1;
  for (std::size_t pos = 6; pos < message.size(); pos += 7, ++counter) {
    std::string next(1, static_cast<char>(seq | counter));
    next += message.substr(pos, 7);
    next.resize(8, static_cast<char>(0xFF));
    frames.push_back(next);
  }
  return frames;
}

// Collects the text of every log message while it lives, at the given output level.
class LogCatcher {
 public:
  explicit LogCatcher(int level) : savedLevel_(logOutputLevel), saved_(logDefaultOutput) {
    logSetOutputLevel(level);
    logSetOutput(kLogMaskMessage, this, &LogCatcher::collect);
  }
  ~LogCatcher() {
    logSetOutput(saved_.mask, saved_.arg, saved_.callback);
    logSetOutputLevel(savedLevel_);
  }
  // Copying is deleted because the log output holds this object's address.
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  std::vector<std::string> lines;

 private:
  // Keeps the text from msgBegin to pos of each message.
  static long collect(LogMessage* line, void* arg) {
    static_cast<LogCatcher*>(arg)->lines.emplace_back(line->msgBegin, line->pos);
    return 0;
  }
  int savedLevel_;
  LogOutput saved_;
};

}  // namespace tptest
