#pragma once
// The stages that the frames of an input file pass through: transport-protocol layer, MUX stage,
// output writer. The input reader drives the first stage; a stage either handles a call or hands
// it to its next stage unchanged.

#include <cstdint>

#include "input/bus_frame.h"
#include "input/file_info.h"

// Base stage: every operation does nothing and answers false.
class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  // True when the frame was handled or dropped, false on an error that should stop the file.
  virtual bool onFrame(BusFrame* frame);
  // True to go on with the file's frames. continues: the file continues the previous one.
  virtual bool onNewFile(FileInfo* info, bool continues);
  // True on success.
  virtual bool onEndFile(FileInfo* info);
};

// A stage that passes every call it does not consume to `next`, answering what `next` answers.
class ForwardingStage : public PipelineStage {
 public:
  explicit ForwardingStage(PipelineStage* next) : next(next) {}
  bool onFrame(BusFrame* frame) override { return next->onFrame(frame); }
  bool onNewFile(FileInfo* info, bool continues) override {
    return next->onNewFile(info, continues);
  }
  bool onEndFile(FileInfo* info) override { return next->onEndFile(info); }

  PipelineStage* next;
};
