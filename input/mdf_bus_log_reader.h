#pragma once
// MDF bus-log reader: opens an MDF 4 bus-logger file from a Stream, accepts only the files of
// the expected logger ("QX" program and history tool, version 4.11 or 4.20, one file history
// without tool vendor), reads the file information and hands out the bus frames.
//
// These plain functions are the whole interface. Each catches every std::exception and answers
// null (the file-information reader leaves the record as filled so far). The Stream stays the
// caller's; close it only after mdfReaderDestroy.

#include <cstdint>
#include <string>

#include "input/bus_frame.h"
#include "input/file_info.h"
#include "input/mdf/mdf_log.h"
#include "platform/stream.h"

struct MdfReaderHandle;

// Texts of the header, bus and history comments (see mdfReaderReadMetadata).
struct MdfMetadataRecord {
  std::string headerComment;       // XML of the header comment
  std::string canBusComment;       // XML of the CAN bus source comments (all equal)
  std::string linBusComment;       // XML of the LIN bus source comments (all equal)
  std::string fileHistoryComment;  // XML of the first file-history comment
  std::uint64_t fileHistoryTime = 0;
  std::string tx;
  std::string toolId;
  std::string toolVendor;
  std::string toolVersion;
};

// Points the MDF library's log hook at the program's logger (replacing any earlier hook).
void mdfLogInstall();
// The log bridge: library severities trace/debug dropped, info/notice -> 3, warning -> 4,
// error/critical/alert -> 5, emergency -> 6, anything above dropped.
void mdfLogCallback(const mdf::MdfLocation& location, mdf::MdfLogSeverity severity,
                    const std::string& text);

// Running out of memory is no fault of the file: std::bad_alloc passes to the caller of these,
// and of frameIteratorNext on their iterator.
//
// nullptr when the stream is null, not an MDF file, unreadable or not an accepted logger file.
MdfReaderHandle* mdfReaderCreate(Stream* stream);
// Fills serialNumber, startTime, session and split (only the ones found). Null arguments: nothing.
void mdfReaderReadFileInfo(MdfReaderHandle* handle, FileInfo* info);
// All frames of the file in time order, then one empty record per sample of the groups that are
// not bus-event groups. The frames are read from the file as they are asked for, each into a
// record that the next frameIteratorNext reuses; data that ends early or breaks ends them there
// (frameIteratorDamaged says so after the last one). nullptr for a null handle or when the frames
// cannot be read at all. The iterator shares the reader, so it may outlive the handle, but the
// stream must stay open until the iterator is destroyed.
FrameIterator* mdfReaderReadFrames(MdfReaderHandle* handle);
// Accepts null.
void mdfReaderDestroy(MdfReaderHandle* handle);

// Comment texts of the file; nullptr for a null handle or any failure. Free with
// mdfMetadataRecordDestroy. The two have no caller in the program and are kept as library API.
MdfMetadataRecord* mdfReaderReadMetadata(MdfReaderHandle* handle);
void mdfMetadataRecordDestroy(MdfMetadataRecord* record);
