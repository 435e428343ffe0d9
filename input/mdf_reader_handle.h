#pragma once
// Inside of the MDF bus-log reader, shared by its source files.

#include <memory>

#include "input/mdf/mdf_reader.h"

// The reader is shared with the frame iterators made from it, so that an iterator can go on
// reading after the handle is destroyed.
struct MdfReaderHandle {
  std::shared_ptr<mdf::MdfReader> reader;
};
