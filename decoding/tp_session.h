#pragma once
// Receive-side state machines of the transport protocols: one session gathers the frames of one
// multi-frame message (ISO-TP, J1939 TP with RTS or BAM, NMEA 2000 fast packet). Sessions never
// send anything; flow-control and clear-to-send frames are read or ignored.

#include <cstdint>
#include <memory>
#include <string>

#include "input/bus_frame.h"

enum class TpResult : int {
  InProgress = 0,  // the frame was taken into the message, which is not complete yet
  Complete = 1,    // the frame now carries the whole message
  Error = 2,       // the frame does not fit; the session is finished
};

enum class TpSessionState : std::uint32_t {
  Idle = 0,
  Receiving = 1,
  Done = 2,
  Failed = 3,
};

// Base session: process answers Error. Deleting a session frees everything it holds.
class TpSession {
 public:
  virtual ~TpSession() = default;
  virtual TpResult process(BusFrame* frame);
};

// Error for a null session or frame, otherwise the session's own answer.
TpResult tpSessionProcess(TpSession* session, BusFrame* frame);
// Accepts null.
void tpSessionDestroy(TpSession* session);

struct TpSessionDeleter {
  void operator()(TpSession* session) const { tpSessionDestroy(session); }
};
using TpSessionPtr = std::unique_ptr<TpSession, TpSessionDeleter>;

// ISO 15765-2 receiver (also used for MUX carriers). Messages of up to 8192 bytes.
class IsoTpSession : public TpSession {
 public:
  static constexpr std::uint32_t kMaxPayload = 8192;

  TpResult process(BusFrame* frame) override;

  std::uint32_t option = 0;
  TpSessionState state = TpSessionState::Idle;
  std::uint32_t sequence = 0;        // consecutive frames accepted since the first frame
  std::uint32_t expectedLength = 0;  // length announced by the single or first frame
  std::string payload;

 private:
  // One step per frame type (high nibble of byte 0): b is the payload, len its 8-bit length.
  TpResult singleFrame(BusFrame* frame, const std::uint8_t* b, std::uint32_t len);
  TpResult firstFrame(const std::uint8_t* b, std::uint32_t len);
  TpResult consecutiveFrame(BusFrame* frame, const std::uint8_t* b, std::uint32_t len);
  TpResult flowControl(const std::uint8_t* b, std::uint32_t len);
};

// SAE J1939-21 transport protocol: TP.CM (RTS or BAM) followed by TP.DT packets.
class J1939TpSession : public TpSession {
 public:
  TpResult process(BusFrame* frame) override;

  TpSessionState state = TpSessionState::Idle;
  std::uint32_t pgn = 0;           // PGN of the transported message
  std::uint32_t lastSequence = 0;  // sequence number of the last accepted TP.DT
  std::uint32_t totalSize = 0;     // announced message size
  std::string payload;
};

// NMEA 2000 fast packet: up to 32 frames, 223 bytes in 8-byte frames.
class FastPacketSession : public TpSession {
 public:
  TpResult process(BusFrame* frame) override;

  TpSessionState state = TpSessionState::Idle;
  std::uint32_t sequenceId = 0;        // bits 7-5 of byte 0
  std::uint32_t lastFrameCounter = 0;  // bits 4-0 of byte 0 of the last accepted frame
  std::uint32_t totalLength = 0;       // from byte 1 of frame 0
  std::string payload;
};

// Null when option is not 0.
TpSession* isoTpSessionCreate(int option);
TpSession* j1939TpSessionCreate();
TpSession* fastPacketSessionCreate();
