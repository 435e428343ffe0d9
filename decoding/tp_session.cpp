/*
 * Receives multi-frame messages for three transport protocols, one session object per message.
 * tpSessionProcess hands each frame to the session's virtual process, which checks the frame
 * against the session state (Idle, then Receiving, ending Done or Failed) and appends its data
 * bytes to payload. Once the announced length is reached, complete swaps payload into the frame,
 * so the caller forwards that same frame carrying the whole message. A Done or Failed session
 * answers Error to every later frame, so the next message needs a new session.
 */
#include "decoding/tp_session.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/log.h"

namespace {

constexpr std::uint32_t kPgnTpCm = 0xEC00;
constexpr std::uint32_t kPgnTpDt = 0xEB00;

const std::uint8_t* bytes(const BusFrame* frame) {
  return reinterpret_cast<const std::uint8_t*>(frame->data.data());
}

// Frame payload length as an 8-bit count (CAN frames carry at most 64 bytes).
std::uint32_t frameLength(const BusFrame* frame) {
  return static_cast<std::uint8_t>(frame->data.size());
}

void setPayload(std::string* payload, const std::uint8_t* from, std::uint32_t count) {
  payload->assign(reinterpret_cast<const char*>(from), count);
}

void appendPayload(std::string* payload, const std::uint8_t* from, std::uint32_t count) {
  payload->append(reinterpret_cast<const char*>(from), count);
}

// The frame takes the gathered message; the session keeps the frame's former bytes.
TpResult complete(TpSessionState* state, std::string* payload, BusFrame* frame) {
  *state = TpSessionState::Done;
  // A swap, not a copy: the message moves into the frame without copying, and the leftover bytes
  // in payload are never read as message data because a Done session rejects every later frame
  // first.
  payload->swap(frame->data);
  return TpResult::Complete;
}

}  // namespace

// A plain TpSession therefore ends at its first frame.
TpResult TpSession::process(BusFrame*) {
  return TpResult::Error;
}

TpResult tpSessionProcess(TpSession* session, BusFrame* frame) {
  if (session == nullptr || frame == nullptr) {
    return TpResult::Error;
  }
  return session->process(frame);
}

void tpSessionDestroy(TpSession* session) {
  delete session;
}

// Callers get null both for a non-zero option and when the nothrow allocation fails.
TpSession* isoTpSessionCreate(int option) {
  if (option != 0) {
    return nullptr;
  }
  return new (std::nothrow) IsoTpSession();
}

TpSession* j1939TpSessionCreate() {
  return new (std::nothrow) J1939TpSession();
}

TpSession* fastPacketSessionCreate() {
  return new (std::nothrow) FastPacketSession();
}

TpResult IsoTpSession::process(BusFrame* frame) {
  if (frame == nullptr) {
    return TpResult::Error;
  }
  const std::uint8_t* b = bytes(frame);
  const std::uint32_t len = frameLength(frame);
  if (len == 0) {
    state = TpSessionState::Failed;
    return TpResult::Error;
  }
  // The high nibble of byte 0 selects the frame type: 0 single, 1 first, 2 consecutive, 3 flow
  // control; 4 to 15 answer Error and leave the state unchanged.
  switch (b[0] >> 4) {
    case 0:
      return singleFrame(frame, b, len);
    case 1:
      return firstFrame(b, len);
    case 2:
      return consecutiveFrame(frame, b, len);
    case 3:
      return flowControl(b, len);
    default:
      return TpResult::Error;
  }
}

TpResult IsoTpSession::singleFrame(BusFrame* frame, const std::uint8_t* b, std::uint32_t len) {
  if (state != TpSessionState::Idle) {
    return TpResult::Error;
  }
  std::uint32_t length;
  std::uint32_t start;
  // With byte 0 equal to 0 the length is byte 1 and data starts at byte 2; otherwise byte 0 (high
  // nibble 0) is the length, so 03 AA BB CC gives length 3 and data AA BB CC.
  if (b[0] == 0) {  // escape form for lengths above 15 (CAN FD)
    if (len == 1) {
      return TpResult::Error;
    }
    length = b[1];
    start = 2;
  } else {
    length = b[0];
    start = 1;
  }
  expectedLength = length;
  // Bytes past the length are dropped as padding; a frame too short for its length answers Error
  // with the state still Idle.
  if (len - start < length) {
    return TpResult::Error;
  }
  setPayload(&payload, b + start, length);
  return complete(&state, &payload, frame);
}

TpResult IsoTpSession::firstFrame(const std::uint8_t* b, std::uint32_t len) {
  if (state != TpSessionState::Idle || len == 1) {
    return TpResult::Error;
  }
  std::uint32_t length;
  std::uint32_t start;
  // Example: 10 14 gives length 20 with data from byte 2; 10 00 00 00 01 00 gives length 256 with
  // data from byte 6.
  if (b[0] == 0x10 && b[1] == 0) {  // escape form: 32-bit length
    if (len <= 5) {
      return TpResult::Error;
    }
    length = (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) |
             (std::uint32_t{b[4]} << 8) | b[5];
    start = 6;
  } else {
    length = (b[0] & 0x0Fu) * 256u + b[1];
    start = 2;
  }
  expectedLength = length;
  setPayload(&payload, b + start, len - start);
  state = TpSessionState::Receiving;
  // Reset so that the first consecutive frame must carry 1 in its low nibble.
  sequence = 0;
  return TpResult::InProgress;
}

TpResult IsoTpSession::consecutiveFrame(BusFrame* frame, const std::uint8_t* b, std::uint32_t len) {
  if (state != TpSessionState::Receiving) {
    return TpResult::Error;
  }
  // Failed is set first so every Error return below leaves the session failed; only the InProgress
  // path restores Receiving.
  state = TpSessionState::Failed;
  // The low nibble of byte 0 must equal sequence + 1 modulo 16: 0x21 comes first, and the 16th
  // consecutive frame carries 0x20.
  if (((b[0] ^ (sequence + 1)) & 0x0F) != 0) {
    return TpResult::Error;
  }
  ++sequence;
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  // Takes no more than the announced length: with 20 expected and 6 bytes from the first frame,
  // two 7-byte consecutive frames give 13 and then 20, which completes.
  appendPayload(&payload, b + 1, std::min(len - 1, expectedLength - size));
  if (payload.size() > kMaxPayload) {
    BC_LOG(kLogWarning, "ISO-TP payload overflow (%u)", kMaxPayload);
    return TpResult::Error;
  }
  if (payload.size() < expectedLength) {
    state = TpSessionState::Receiving;
    return TpResult::InProgress;
  }
  return complete(&state, &payload, frame);
}

// Flow control is read and ignored while receiving.
TpResult IsoTpSession::flowControl(const std::uint8_t* b, std::uint32_t len) {
  if (state != TpSessionState::Receiving) {
    return TpResult::Error;
  }
  // Needs at least 3 bytes and a flow status (low nibble) of 0 or 1; any other status fails the
  // session.
  if (len <= 2 || (b[0] & 0x0E) != 0) {
    state = TpSessionState::Failed;
    return TpResult::Error;
  }
  return TpResult::InProgress;
}

TpResult J1939TpSession::process(BusFrame* frame) {
  if (frame == nullptr) {
    return TpResult::Error;
  }
  const std::uint32_t id = frame->id;
  const std::uint32_t pf = (id >> 16) & 0xFF;
  // Below PF 240 the PS byte is a destination and is masked out: 0x18EB21F9 has PF 0xEB and gives
  // PGN 0xEB00 (TP.DT).
  const std::uint32_t framePgn = pf < 240 ? (id >> 8) & 0x3FF00 : (id >> 8) & 0x3FFFF;
  if (framePgn != kPgnTpCm && framePgn != kPgnTpDt) {
    return TpResult::Error;
  }
  const std::uint8_t* b = bytes(frame);
  const std::uint32_t len = frameLength(frame);
  if (len == 0) {
    state = TpSessionState::Failed;
    return TpResult::Error;
  }

  if (framePgn == kPgnTpCm) {
    switch (state) {
      case TpSessionState::Idle:
        // Any other control byte answers Error but leaves the session Idle.
        if (b[0] != 0x10 && b[0] != 0x20) {  // only RTS and BAM open a transfer
          return TpResult::Error;
        }
        if (len != 8) {
          state = TpSessionState::Failed;
          return TpResult::Error;
        }
        // Size is bytes 1-2 and PGN bytes 5-7, low byte first: 0E 01 at bytes 1-2 give 270, and 00
        // EF 00 at bytes 5-7 give PGN 0xEF00.
        totalSize = b[1] + 256u * b[2];
        pgn = b[5] + 256u * b[6] + 65536u * b[7];
        lastSequence = 0;
        state = TpSessionState::Receiving;
        return TpResult::InProgress;
      case TpSessionState::Receiving:
        return TpResult::InProgress;  // a repeated announcement neither restarts nor ends it
      default:
        return TpResult::Error;
    }
  }

  if (state != TpSessionState::Receiving) {
    state = TpSessionState::Failed;
    return TpResult::Error;
  }
  // Same pattern: Failed first, Receiving restored only when more packets are due.
  state = TpSessionState::Failed;
  // lastSequence starts at 0, so packets must be numbered 1, 2, 3 and so on, each exactly 8 bytes
  // long.
  if (len != 8 || b[0] != lastSequence + 1) {
    return TpResult::Error;
  }
  lastSequence = b[0];
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  // Up to 7 bytes per packet, cut at totalSize: for 17 bytes packets 1 and 2 add 7 each and packet
  // 3 adds 3.
  appendPayload(&payload, b + 1, std::min<std::uint32_t>(totalSize - size, 7));
  if (payload.size() < totalSize) {
    state = TpSessionState::Receiving;
    return TpResult::InProgress;
  }
  // Only the PGN bits change: priority, source and (PDU1) destination stay those of the TP.DT.
  if (((pgn >> 8) & 0xFF) >= 240) {
    // PDU2 keeps priority and source: PGN 0xFEF1 carried by TP.DT 0x18EB21F9 gives 0x18FEF1F9.
    frame->id = ((pgn << 8) & 0x3FFFF00) | (id & 0x1C0000FF);
  } else {
    // PDU1 also keeps the TP.DT's destination byte: PGN 0xEF00 carried by 0x18EB21F9 gives
    // 0x18EF21F9.
    frame->id = ((pgn << 8) & 0x3FF0000) | (id & 0x1C00FFFF);
  }
  return complete(&state, &payload, frame);
}

TpResult FastPacketSession::process(BusFrame* frame) {
  if (frame == nullptr) {
    return TpResult::Error;
  }
  const std::uint8_t* b = bytes(frame);
  const std::uint32_t len = frameLength(frame);
  if (len == 0) {
    state = TpSessionState::Failed;
    return TpResult::Error;
  }
  const std::uint32_t counter = b[0] & 0x1Fu;
  switch (state) {
    case TpSessionState::Idle: {
      // Failed is set first so each Error return leaves the session failed.
      state = TpSessionState::Failed;
      if (counter != 0 || len == 1) {
        return TpResult::Error;
      }
      lastFrameCounter = 0;
      // Frame 0 holds the sequence id in bits 7-5, the total length in byte 1 and data from byte
      // 2: with 20 bytes announced, 8-byte frames add 6, then 7, then 7.
      sequenceId = b[0] >> 5;
      totalLength = b[1];
      state = TpSessionState::Receiving;
      setPayload(&payload, b + 2, std::min(len - 2, totalLength));
      if (payload.size() < totalLength) {
        return TpResult::InProgress;
      }
      return complete(&state, &payload, frame);
    }
    case TpSessionState::Receiving: {
      state = TpSessionState::Failed;
      // Each later frame needs the same sequence id and a counter exactly one above the last, so a
      // repeated or skipped frame fails the session.
      if (counter == 0 || (b[0] >> 5) != sequenceId || counter != lastFrameCounter + 1) {
        return TpResult::Error;
      }
      lastFrameCounter = counter;
      const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
      appendPayload(&payload, b + 1, std::min(len - 1, totalLength - size));
      if (payload.size() < totalLength) {
        state = TpSessionState::Receiving;
        return TpResult::InProgress;
      }
      return complete(&state, &payload, frame);
    }
    default:
      state = TpSessionState::Failed;
      return TpResult::Error;
  }
}
