#pragma once
// Frame extraction: the bus frames of an opened, accepted bus-log file in time order.

#include "input/bus_frame.h"

struct MdfReaderHandle;

// An iterator that reads the file's records as they are asked for: every bus-event channel group
// is read by a cursor of its own, and the frames go out merged by time. Throws when the frames
// cannot be read at all (a refused data group); damage met later ends the frames early, which
// frameIteratorDamaged reports. The iterator shares the handle's reader; the stream under it must
// stay open until the iterator is destroyed.
FrameIterator* mdfReaderExtractFrames(MdfReaderHandle* handle);
