#pragma once
// MDF 4 bus-log writer for tests, the demo and the benchmark.
//
// Writes the files a CAN/LIN bus logger produces: one channel group per bus event
// ("CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame", "LIN_ChecksumError",
// "LIN_ReceiveError", "LIN_TransmissionError", "LIN_SyncError"), each with a float master
// channel "Timestamp" (seconds after the header start time) and a composed byte-array channel
// named after the group whose members are "<group>.BusChannel", "<group>.ID", ... . The byte
// layouts are spelled out in mdf_writer.cpp from the MDF 4 format itself; this writer never uses
// the project's MDF reader.
//
// Usage:
//   MdfLogOptions opt;                       // "QX" logger file, 4.11, sorted, fixed payloads
//   opt.serialNumber = "1234ABCD"; opt.session = 3; opt.split = 1;
//   std::vector<MdfLogFrame> frames;
//   frames.push_back({.kind = FrameKind::CanDataFrame, .time = 0.5, .busChannel = 1,
//                     .id = 0x123, .dlc = 2, .data = std::string("\x01\x02", 2)});
//   std::string bytes = writeMdfLog(opt, frames);      // or writeMdfLogFile(path, opt, frames)
//
// Frames are written in the order given: each group keeps that order for its samples, and an
// unsorted file interleaves the records of all groups in that order. Groups appear in the order
// in which their kind first occurs in the list (then, with writeEmptyGroups, the others).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input/bus_frame.h"  // FrameKind only

// One logged bus event. Fields that the frame's group has no channel for are ignored.
struct MdfLogFrame {
  FrameKind kind = FrameKind::CanDataFrame;  // group; frames of kind None are left out
  double time = 0.0;                         // seconds after the header start time, stored as given
  std::uint8_t busChannel = 0;
  std::uint32_t id = 0;  // CAN: 29 bits are stored; LIN: 6 bits
  bool ide = false;      // CAN extended identifier
  bool dir = false;      // 1 = transmitted
  bool edl = false;      // CAN FD
  bool brs = false;
  bool esi = false;
  std::uint8_t dlc = 0;                        // CAN data length code (4 bits)
  std::uint8_t errorType = 0;                  // CAN error frames (3 bits, 0..7)
  std::uint8_t linReceivedDataByteCount = 0;   // 4 bits
  std::uint8_t linSpecifiedDataByteCount = 0;  // 4 bits (LIN error groups)
  std::uint8_t linChecksum = 0;
  std::uint8_t linChecksumModel = 0;  // 2 bits
  float linBaudrate = 19200.0f;       // LIN sync errors
  // Payload as logged. ".DataLength" is its size. With fixed-length storage it is cut to the
  // field (8 bytes for LIN and classic CAN, 64 when some frame of the CAN group is longer than
  // 8) and filled up with MdfLogOptions::fixedFill.
  std::string data;
};

enum class MdfPayloadStorage {
  Fixed,  // byte array inside the record
  Vlsd,   // variable-length values: a VLSD channel group (unsorted) or an SD block (sorted)
};

// Per-group changes, to write files that break the bus-logging conventions.
struct MdfGroupOptions {
  std::string memberPrefix;                // replaces the group name in the channel names
  std::vector<std::string> extraChannels;  // further 8-bit members, each holding extraValue
  std::uint8_t extraValue = 0x5A;
};

struct MdfLogOptions {
  // Identification and common properties (what an accepted logger file carries).
  std::uint64_t startTimeNs = 1700000000000000000ull;  // header start time, ns since 1970 (UTC)
  std::string serialNumber = "0000ABCD";
  std::uint32_t session = 1;
  std::uint32_t split = 1;
  bool propertiesInTree = true;  // false: serial/session/split directly under common_properties
  std::string hdCommentXml;      // when not empty: the header comment, verbatim
  std::string programId = "QX";  // up to 8 characters, NUL padded
  int version = 411;             // 411 or 420 (others are written as asked, for refusal tests)
  int fileHistoryCount = 1;
  bool fileHistoryComment = true;            // false: history entries without comment
  std::optional<std::string> toolId = "QX";  // nullopt: no tool_id element
  std::optional<std::string> toolVendor;     // nullopt: no tool_vendor element

  // Layout.
  bool sorted = true;    // true: one data group per channel group; false: one unsorted data group
  int recordIdSize = 1;  // unsorted files only: 1, 2, 4 or 8
  MdfPayloadStorage payload = MdfPayloadStorage::Fixed;
  std::uint8_t fixedFill = 0x00;
  bool compress = false;      // data (and SD) blocks as DZ under an HL list
  bool transpose = false;     // with compress: zip type 1 (transposition + deflate)
  std::size_t blockSize = 0;  // > 0: split each data stream into blocks of this size under DL lists
  bool writeEmptyGroups = false;  // also write the groups without frames (0 samples)
  // Sorted files: the record id size of every data group (1, 2, 4 or 8; 0: none). Each data
  // group then holds its channel group's records with ids (and, with VLSD payloads, a value
  // group of its own).
  int sortedRecordIdSize = 0;
  // An unfinished file, as a logger leaves it when it loses power: file id "UnFinMF ", standard
  // flags 0x05 (record counts and the length of the last data block not updated), every record
  // count 0, and the last DT block of the file with length staleLength (24: the header only; more
  // than the file holds: a block that runs past the end of the file). The blocks and bytes are
  // otherwise those of the finished file.
  bool unfinished = false;
  std::uint64_t staleLength = 24;
  std::string masterName = "Timestamp";
  // Variable-length payloads: the order in which each group stores its values. When set, it is
  // called with the group's frame count n and answers a permutation of 0 .. n-1: stored value j
  // is the payload of frame order[j] (in a value group, value j takes the place of the j-th
  // value record, just before the j-th frame record). Unset: values in frame order.
  std::function<std::vector<std::size_t>(std::size_t)> valueOrder;
  // Bytes of the VLSD offset field (1 to 8; its bit count is 8 times that). The rest of the
  // 8-byte field is filled with 0xA5, which a reader must mask off.
  int vlsdOffsetBytes = 8;
  std::map<FrameKind, MdfGroupOptions> groups;
};

// The complete file as bytes (empty only when compression fails).
std::string writeMdfLog(const MdfLogOptions& options, const std::vector<MdfLogFrame>& frames);
// Writes the file to path; false when it cannot be written.
bool writeMdfLogFile(const std::string& path, const MdfLogOptions& options,
                     const std::vector<MdfLogFrame>& frames);
// A CAN data frame (dlc = the payload's length) or a LIN frame (received byte count = the
// payload's length) at `time` seconds after the file's start.
MdfLogFrame mdfCanFrame(double time, std::uint8_t channel, std::uint32_t id, bool extended,
                        const std::string& data);
MdfLogFrame mdfLinFrame(double time, std::uint8_t channel, std::uint32_t id,
                        const std::string& data);
// The channel-group name of a kind ("CAN_DataFrame", ...); empty for None.
std::string mdfLogGroupName(FrameKind kind);
