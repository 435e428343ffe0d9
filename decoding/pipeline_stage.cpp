/*
 * Base defaults: every call is left unhandled and answers false.
 */
#include "decoding/pipeline_stage.h"

bool PipelineStage::onFrame(BusFrame*) {
  return false;
}

bool PipelineStage::onNewFile(FileInfo*, bool) {
  return false;
}

bool PipelineStage::onEndFile(FileInfo*) {
  return false;
}
