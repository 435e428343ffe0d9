/*
 * Checks that the base stage answers false to frames and file events, and that a forwarding stage
 * passes each of these calls, unchanged, to the stage it wraps.
 */
#include "decoding/pipeline_stage.h"

#include <gtest/gtest.h>

#include "tests/support/recording_stage.h"

namespace {

TEST(PipelineStage, BaseStageAnswersFalseToEverything) {
  PipelineStage base;
  BusFrame frame;
  FileInfo info;
  EXPECT_FALSE(base.onFrame(&frame));
  EXPECT_FALSE(base.onNewFile(&info, 1));
  EXPECT_FALSE(base.onEndFile(&info));
}

TEST(PipelineStage, ForwardingStagePassesEveryCallOn) {
  testsupport::RecordingStage last;
  ForwardingStage stage(&last);
  BusFrame frame;
  FileInfo info;
  EXPECT_TRUE(stage.onNewFile(&info, 1));
  EXPECT_TRUE(stage.onFrame(&frame));
  EXPECT_TRUE(stage.onEndFile(&info));
  EXPECT_EQ(last.newFiles, std::vector<std::uint8_t>{1});
  EXPECT_EQ(last.frames.size(), 1u);
  EXPECT_EQ(last.endFiles, 1);
}

}  // namespace
