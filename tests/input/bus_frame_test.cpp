/*
 * Checks the frame helpers of input/bus_frame.h: the data length code to byte count table, the
 * iterator that takes over a vector of frames and hands out pointers into it, and copy, move, time
 * order and initialisation of BusFrame.
 */
#include "input/bus_frame.h"

#include <gtest/gtest.h>

namespace {

// Only the low four bits of the code count: 16 and 16 & 15 = 0 both give 0 bytes, 25 and 25 & 15 =
// 9 both give 12, and codes 9 to 15 step through 12 to 64 bytes.
TEST(CanDlcToLength, UsesLowFourBitsOfTheCode) {
  const struct {
    unsigned dlc;
    int bytes;
  } cases[] = {{0, 0},   {8, 8},   {9, 12},  {10, 16}, {11, 20}, {12, 24},
               {13, 32}, {14, 48}, {15, 64}, {16, 0},  {25, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(canDlcToLength(c.dlc), c.bytes) << "dlc " << c.dlc;
  }
}

TEST(FrameIterator, HandsOutEachRecordOnceThenNull) {
  // A null iterator answers null, and destroying null is allowed.
  EXPECT_EQ(frameIteratorNext(nullptr), nullptr);
  frameIteratorDestroy(nullptr);

  std::vector<BusFrame> frames(2);
  frames[0].id = 1;
  frames[1].id = 2;
  auto* it = new FrameIterator;
  // Init takes the records out of the vector, so the caller's vector is left empty and the
  // iterator's own frames hold them.
  frameIteratorInit(it, &frames);
  EXPECT_TRUE(frames.empty());

  BusFrame* first = frameIteratorNext(it);
  ASSERT_NE(first, nullptr);
  first->data.assign(100, 'x');  // a stage may replace the payload in place
  EXPECT_EQ(frameIteratorNext(it)->id, 2u);
  // After the last record each further call keeps answering null.
  EXPECT_EQ(frameIteratorNext(it), nullptr);
  EXPECT_EQ(frameIteratorNext(it), nullptr);
  // Next returns pointers into the iterator's own storage, so the payload replaced through `first`
  // shows in it->frames[0].
  EXPECT_EQ(it->frames[0].data.size(), 100u);
  frameIteratorDestroy(it);

  auto* empty = new FrameIterator;
  std::vector<BusFrame> none;
  frameIteratorInit(empty, &none);
  EXPECT_EQ(frameIteratorNext(empty), nullptr);
  frameIteratorDestroy(empty);
}

TEST(BusFrame, CopyOwnsItsPayloadAndMoveEmptiesTheSource) {
  BusFrame src;
  src.time = 1.5;
  src.id = 0x123;
  src.kind = FrameKind::CanDataFrame;
  src.can.dlc = 3;
  src.data = std::string("\x01\x00\x02", 3);

  BusFrame copy;
  // The copy gets its own payload: changing copy.data leaves src.data unchanged.
  busFrameCopyAssign(&copy, &src);
  copy.data[0] = 9;
  EXPECT_EQ(src.data[0], 1);
  EXPECT_EQ(copy.can.dlc, 3);

  BusFrame moved;
  busFrameMoveAssign(&moved, &src);
  EXPECT_EQ(moved.data, std::string("\x01\x00\x02", 3));
  // A move empties only the source payload; id, kind and time stay in the source.
  EXPECT_TRUE(src.data.empty());
  EXPECT_EQ(src.id, 0x123u);
  EXPECT_EQ(src.kind, FrameKind::CanDataFrame);
  EXPECT_DOUBLE_EQ(src.time, 1.5);

  BusFrame a, b;
  a.time = b.time = 2.0;
  // Equal times are not less in either order, so the order is strict.
  EXPECT_FALSE(busFrameTimeLess(&a, &b));
  EXPECT_FALSE(busFrameTimeLess(&b, &a));
  b.time = 2.5;
  EXPECT_TRUE(busFrameTimeLess(&a, &b));

  BusFrame fresh;
  busFrameInit(&fresh);
  EXPECT_EQ(fresh.kind, FrameKind::None);
  EXPECT_EQ(fresh.can.dlc, 0);
  EXPECT_TRUE(fresh.data.empty());
}

}  // namespace
