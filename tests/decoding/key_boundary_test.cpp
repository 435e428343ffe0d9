// J1939 frame keys at the ends of the address bytes.

#include <gtest/gtest.h>

#include <string>

#include "decoding/message_db.h"

namespace {

// Source and destination addresses are whole bytes: 0x00, 0x7F, 0x80 and 0xFF come out as they
// are in the identifier (the destination only for PDU1 parameter groups).
TEST(MessageKeyBoundary, J1939AddressesTakeTheirWholeByte) {
  for (std::uint32_t address : {0x00u, 0x7Fu, 0x80u, 0xFEu, 0xFFu}) {
    SCOPED_TRACE(address);
    const FrameMessageKey pdu1 =
        messageKeyOf(DbBusType::CanPgn, 0x18EF0000u | (address << 8) | (0xFFu - address), true);
    EXPECT_EQ(pdu1.key, 0x80EF0000u);
    EXPECT_TRUE(pdu1.hasDestinationAddress);
    EXPECT_EQ(pdu1.destinationAddress, address);
    EXPECT_TRUE(pdu1.hasSourceAddress);
    EXPECT_EQ(pdu1.sourceAddress, 0xFFu - address);
    const FrameMessageKey pdu2 =
        messageKeyOf(DbBusType::CanPgn, 0x18F00000u | (address << 8) | address, true);
    EXPECT_EQ(pdu2.key, 0x80F00000u | (address << 8));
    EXPECT_FALSE(pdu2.hasDestinationAddress);
    EXPECT_EQ(pdu2.sourceAddress, address);
  }
}

}  // namespace
