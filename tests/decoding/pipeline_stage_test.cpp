#include "decoding/pipeline_stage.h"

#include <gtest/gtest.h>

namespace {

struct Recorder : PipelineStage {
  int frames = 0, newFiles = 0, endFiles = 0;
  std::uint8_t lastContinues = 0;
  bool onFrame(BusFrame*) override { return ++frames, true; }
  bool onNewFile(FileInfo*, std::uint8_t continues) override {
    lastContinues = continues;
    return ++newFiles, true;
  }
  bool onEndFile(FileInfo*) override { return ++endFiles, true; }
};

TEST(PipelineStage, BaseStageAnswersFalseToEverything) {
  PipelineStage base;
  BusFrame frame;
  FileInfo info;
  EXPECT_FALSE(base.onFrame(&frame));
  EXPECT_FALSE(base.onNewFile(&info, 1));
  EXPECT_FALSE(base.onEndFile(&info));
}

TEST(PipelineStage, ForwardingStagePassesEveryCallOn) {
  Recorder last;
  ForwardingStage stage(&last);
  BusFrame frame;
  FileInfo info;
  EXPECT_TRUE(stage.onNewFile(&info, 1));
  EXPECT_TRUE(stage.onFrame(&frame));
  EXPECT_TRUE(stage.onEndFile(&info));
  EXPECT_EQ(last.lastContinues, 1);
  EXPECT_EQ(last.frames + last.newFiles + last.endFiles, 3);
}

}  // namespace
