#pragma once
// Signal definitions for tests, built field by field:
//   SignalDef d = testsupport::signalDef(8, 16).valueType(SignalValueType::Signed).range(-5, 5);
// Unset fields keep the defaults of signalDef(): little endian, unsigned, factor 1, offset 0,
// range 0..0.

#include <cstdint>

#include "decoding/message_db.h"

namespace testsupport {

class SignalDefBuilder {
 public:
  // Little endian unsigned field of bitLength bits at startBit (as stored, no DBC conversion),
  // factor 1, offset 0, range 0..0.
  SignalDefBuilder(std::uint16_t startBit, std::uint8_t bitLength) {
    def_.byteOrder = SignalByteOrder::LittleEndian;
    def_.valueType = SignalValueType::Unsigned;
    def_.startBit = startBit;
    def_.bitLength = bitLength;
    def_.factor = 1.0;
    def_.offset = 0.0;
    def_.min = 0.0;
    def_.max = 0.0;
  }

  // Each answers a copy with the one field changed, so a chain never refers to a temporary.
  SignalDefBuilder byteOrder(SignalByteOrder order) const {
    SignalDefBuilder b = *this;
    b.def_.byteOrder = order;
    return b;
  }
  SignalDefBuilder valueType(SignalValueType type) const {
    SignalDefBuilder b = *this;
    b.def_.valueType = type;
    return b;
  }
  // physical = raw * factor + offset
  SignalDefBuilder scale(double factor, double offset) const {
    SignalDefBuilder b = *this;
    b.def_.factor = factor;
    b.def_.offset = offset;
    return b;
  }
  SignalDefBuilder range(double min, double max) const {
    SignalDefBuilder b = *this;
    b.def_.min = min;
    b.def_.max = max;
    return b;
  }

  // The definition built so far.
  operator SignalDef() const { return def_; }  // NOLINT(google-explicit-constructor)
  SignalDef build() const { return def_; }

 private:
  SignalDef def_;
};

// The start of a definition: an 8-bit little endian unsigned field at bit 0 unless told.
inline SignalDefBuilder signalDef(std::uint16_t startBit = 0, std::uint8_t bitLength = 8) {
  return SignalDefBuilder(startBit, bitLength);
}

}  // namespace testsupport
