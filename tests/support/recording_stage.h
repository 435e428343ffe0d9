#pragma once
// A last pipeline stage for tests: keeps a copy of every frame and the continuation flag of
// every new-file event, counts end-file events, and gives the answers a test sets.

#include <cstdint>
#include <vector>

#include "decoding/pipeline_stage.h"
#include "input/bus_frame.h"

namespace testsupport {

struct RecordingStage : PipelineStage {
  std::vector<BusFrame> frames;
  std::vector<std::uint8_t> newFiles;  // the continues flag of each new-file event
  int endFiles = 0;
  std::vector<bool> frameAnswers;  // answer to the n-th frame; `answer` beyond the list
  bool answer = true;              // answer to every other event

  bool onFrame(BusFrame* frame) override {
    frames.push_back(*frame);
    return frames.size() <= frameAnswers.size() ? frameAnswers[frames.size() - 1] : answer;
  }
  bool onNewFile(FileInfo*, bool continues) override {
    newFiles.push_back(continues);
    return answer;
  }
  bool onEndFile(FileInfo*) override {
    ++endFiles;
    return answer;
  }
};

}  // namespace testsupport
