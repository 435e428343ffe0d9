#pragma once
// Inside of the MDF bus-log reader, shared by its source files.

#include <memory>

#include "input/bus_frame.h"
#include "input/mdf/mdf_reader.h"

struct MdfReaderHandle {
  std::unique_ptr<mdf::MdfReader> reader;
};

// Builds the frame records of an opened, accepted file. Throws on failure.
FrameIterator* mdfReaderExtractFrames(MdfReaderHandle* handle);
