#pragma once
// One bus event as it travels through the pipeline, and the iterator over the events of a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class FrameKind : std::int32_t {
  None = 0,
  CanDataFrame = 1,
  CanRemoteFrame = 2,
  CanErrorFrame = 3,
  LinFrame = 4,
  LinChecksumError = 5,
  LinReceiveError = 6,
  LinTransmissionError = 7,
  LinSyncError = 8,
};

// Kinds 1 and 2.
struct CanFrameFields {
  bool ide;
  bool dir;
  bool edl;
  bool esi;
  bool brs;
  bool remote;
  std::uint8_t dlc;
};

// Kind 3.
struct CanErrorFields {
  std::int32_t errorType;
};

// Kinds 4 and 5.
struct LinFrameFields {
  bool dir;
  std::uint8_t receivedDataByteCount;
  std::uint8_t checksum;
  std::uint8_t checksumModel;
};

struct BusFrame {
  double time = 0.0;            // seconds since 1970-01-01 00:00 UTC
  std::uint8_t busChannel = 0;  // logger bus channel
  std::uint32_t id = 0;         // identifier; frames read from a file carry bit 31 when extended
  std::string data;             // payload bytes
  FrameKind kind = FrameKind::None;
  union {
    CanFrameFields can;
    CanErrorFields canError;
    LinFrameFields lin;
  };

  BusFrame() : can{} {}
};

// Record operations. The program uses busFrameDestroy (records are made by BusFrame's constructor
// and copied as C++ values); the others have no caller in it and are kept as library API.
void busFrameInit(BusFrame* frame);
void busFrameCopy(BusFrame* dst, const BusFrame* src);
void busFrameMove(BusFrame* dst, BusFrame* src);
BusFrame* busFrameCopyAssign(BusFrame* dst, const BusFrame* src);
BusFrame* busFrameMoveAssign(BusFrame* dst, BusFrame* src);
void busFrameDestroy(BusFrame* frame);
bool busFrameTimeLess(const BusFrame* a, const BusFrame* b);

// Records made one at a time (the frames of a file read as they are needed).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next record, or nullptr at the end. Never throws.
  virtual BusFrame* next() = 0;
  // After the end: whether the records stopped short of what the file promised (its data ended
  // early or broke), and how many records were lost.
  virtual bool damaged(std::uint64_t* lostRecords) const = 0;
};

// Hands out the records of one file in order, each once: the records of a sequence it owns, or
// those of a source. A record from a source is valid until the next frameIteratorNext.
struct FrameIterator {
  std::vector<BusFrame> frames;
  std::size_t cursor = 0;
  std::unique_ptr<FrameSource> source;
};

// Takes the sequence over (the source is left empty) and puts the cursor on the first record.
// No caller in the program (its iterators read from a source); kept as library API.
void frameIteratorInit(FrameIterator* it, std::vector<BusFrame>* frames);
// The next record (not a copy), or nullptr at the end and for a null iterator.
BusFrame* frameIteratorNext(FrameIterator* it);
// Once frameIteratorNext has answered nullptr: true when the file's data ended early or broke,
// with the number of records lost in *lostRecords (when not null). False for null and for an
// iterator over a sequence.
bool frameIteratorDamaged(const FrameIterator* it, std::uint64_t* lostRecords);
// Frees every record and the iterator itself (which must come from `new`). Accepts null.
void frameIteratorDestroy(FrameIterator* it);

// Payload length of a CAN (FD) data length code; only the low four bits count.
int canDlcToLength(unsigned dlc);
