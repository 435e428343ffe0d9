/*
 * Bridges an MDF 4 reader library to the program's plain bus-log interface. mdfReaderCreate wraps
 * the caller's Stream in a streambuf, builds the reader on a new handle and vets the file before
 * handing the handle out. The later entry points need that handle's reader and turn a
 * std::exception into a null answer or an early return. mdfReaderReadFileInfo and
 * mdfReaderReadMetadata read the header and file-history comments, frames come from
 * mdfReaderExtractFrames, and mdfLogInstall routes the library's messages through mdfLogCallback
 * to the platform logger.
 */
#include "input/mdf_bus_log_reader.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include "input/cio_wrapper.h"
#include "input/frame_extraction.h"
#include "input/mdf_reader_handle.h"
#include "platform/log.h"

namespace {

// The reader goes onto the handle before any check; when a check throws it is reset, so the handle
// is left without a reader and the rethrown exception reaches mdfReaderCreate, which answers null.
void mdfReaderOpenStream(MdfReaderHandle* handle, std::shared_ptr<std::streambuf> buffer) {
  handle->reader = std::make_shared<mdf::MdfReader>(std::move(buffer));
  try {
    mdf::MdfReader& reader = *handle->reader;
    // GetFile is checked both before and after the blocks other than data are read, since either
    // state can leave it null.
    if (reader.GetFile() == nullptr) throw std::runtime_error("Unable to read file");
    reader.ReadEverythingButData();
    const mdf::MdfFile* file = reader.GetFile();
    if (file == nullptr) throw std::runtime_error("Unable to read file");
    if (file->ProgramId() != "QX") throw std::runtime_error("Unsupported file");
    // Only main version 4 with minor 11 or 20 passes, so a 4.10 or 4.21 file is rejected.
    if (file->MainVersion() != 4 || (file->MinorVersion() != 11 && file->MinorVersion() != 20))
      throw std::runtime_error("Unsupported file");
    const mdf::IHeader* header = reader.GetHeader();
    if (header == nullptr) throw std::runtime_error("Unable to read file");
    auto histories = header->FileHistories();
    // Exactly one non-null file history is required; its comment carries the tool properties
    // checked next.
    if (histories.size() != 1 || histories[0] == nullptr)
      throw std::runtime_error("Unsupported file");
    const mdf::IMetaData* comment = histories[0]->MetaData();
    if (comment == nullptr) throw std::runtime_error("Unsupported file");
    // The history must name the tool "QX" and give no tool vendor at all; any non-empty vendor
    // rejects the file.
    if (comment->StringProperty("tool_id") != "QX") throw std::runtime_error("Unsupported file");
    if (!comment->StringProperty("tool_vendor").empty())
      throw std::runtime_error("Unsupported file");
  } catch (...) {
    handle->reader.reset();
    throw;
  }
}

// Standard stream extraction of an unsigned 32-bit number: leading white space skipped, stops
// at the first character that does not belong to the number, 0 without a leading number.
std::uint32_t parseCount(const std::string& text) {
  // An empty text returns at once; a text with a number too large for 32 bits yields the largest
  // u32, as stream extraction stores on overflow.
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  std::istringstream in(text);
  in >> value;
  return value;
}

void mdfReaderFillFileInfo(MdfReaderHandle* handle, FileInfo* info) {
  const mdf::IHeader* header = handle->reader->GetHeader();
  if (header == nullptr) return;
  // The integer division drops the last three digits before scaling, so a StartTime of 1234567890
  // gives 1234567 and then 1.234567.
  info->startTime = static_cast<double>(header->StartTime() / 1000) * 1e-6;
  const mdf::IMetaData* comment = header->MetaData();
  if (comment == nullptr) return;
  // Only the children of each common-property tag are looked at; when a name appears more than
  // once, the last one wins.
  for (const mdf::ETag& tag : comment->CommonProperties()) {
    for (const mdf::ETag& child : tag.TreeList()) {
      const std::string& name = child.Name();
      if (name == "serial number") {
        // The field receives only the characters before the first zero byte of the value.
        info->serialNumber = child.Value<std::string>().c_str();  // cut at a zero byte
      } else if (name == "session") {
        info->session = parseCount(child.Value<std::string>());
      } else if (name == "split") {
        info->split = parseCount(child.Value<std::string>());
      }
    }
  }
}

void mdfReaderCollectMetadata(MdfReaderHandle* handle, MdfMetadataRecord* record) {
  const mdf::IHeader* header = handle->reader->GetHeader();
  if (header == nullptr || header->MetaData() == nullptr)
    throw std::runtime_error("Unexpected NULL ptr");
  record->headerComment = header->MetaData()->XmlSnippet();
  auto histories = header->FileHistories();
  if (histories.empty() || histories[0] == nullptr) throw std::runtime_error("Unexpected NULL ptr");
  const mdf::IFileHistory* history = histories[0];
  record->fileHistoryTime = history->Time();
  const mdf::IMetaData* fhComment = history->MetaData();
  if (fhComment == nullptr) throw std::runtime_error("Unexpected NULL ptr");
  record->tx = fhComment->StringProperty("TX");
  record->toolId = fhComment->StringProperty("tool_id");
  record->toolVendor = fhComment->StringProperty("tool_vendor");
  record->toolVersion = fhComment->StringProperty("tool_version");
  record->fileHistoryComment = fhComment->XmlSnippet();
  // A channel group counts only when both flags are set; a group with just one of them is skipped.
  const std::uint16_t busFlags = mdf::CgFlag::BusEvent | mdf::CgFlag::PlainBusEvent;
  for (const mdf::IDataGroup* dg : header->DataGroups()) {
    for (const mdf::IChannelGroup* cg : dg->ChannelGroups()) {
      if ((cg->Flags() & busFlags) != busFlags) continue;
      const mdf::ISourceInformation* si = cg->SourceInformation();
      if (si == nullptr || si->Type() != mdf::SourceType::Bus || si->MetaData() == nullptr)
        continue;
      std::string* target = nullptr;
      // Sources of any bus type other than CAN or LIN leave target null and are passed over.
      if (si->Bus() == mdf::BusType::Can)
        target = &record->canBusComment;
      else if (si->Bus() == mdf::BusType::Lin)
        target = &record->linBusComment;
      if (target == nullptr) continue;
      const std::string& text = si->MetaData()->XmlSnippet();
      // The first text met for a bus fills its field; a later, different text for the same bus
      // throws, and mdfReaderReadMetadata then answers null.
      if (target->empty())
        *target = text;
      else if (*target != text)
        throw std::runtime_error("Different metadata");
    }
  }
}

}  // namespace

void mdfLogCallback(const mdf::MdfLocation& location, mdf::MdfLogSeverity severity,
                    const std::string& text) {
  int level;
  switch (severity) {
    case mdf::MdfLogSeverity::kInfo:
    case mdf::MdfLogSeverity::kNotice:
      level = kLogInfo;
      break;
    case mdf::MdfLogSeverity::kWarning:
      level = kLogWarning;
      break;
    case mdf::MdfLogSeverity::kError:
    case mdf::MdfLogSeverity::kCritical:
    case mdf::MdfLogSeverity::kAlert:
      level = kLogError;
      break;
    case mdf::MdfLogSeverity::kEmergency:
      level = kLogFatal;
      break;
    default:
      return;  // trace, debug and unknown severities
  }
  // A message is written only at or above logOutputLevel; the escaped text goes in as a "%s"
  // argument, so percent signs in it are not taken as format.
  if (logOutputLevel <= level)
    logWriteAt(location.function.c_str(), location.file.c_str(),
               static_cast<std::uint32_t>(location.line), level, "", "%s", logEscape(text).c_str());
}

void mdfLogInstall() {
  mdf::MdfLogStream::SetLogFunction1(mdfLogCallback);
}

MdfReaderHandle* mdfReaderCreate(Stream* stream) {
  try {
    auto buffer = std::make_shared<cIO_wrapper>(stream);
    auto handle = std::make_unique<MdfReaderHandle>();
    mdfReaderOpenStream(handle.get(), buffer);
    buffer.reset();  // the MDF reader is the buffer's only owner now
    return handle.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void mdfReaderReadFileInfo(MdfReaderHandle* handle, FileInfo* info) {
  // A handle whose reader was never opened is treated like a null handle, and info keeps whatever
  // it held.
  if (handle == nullptr || info == nullptr || !handle->reader) return;
  try {
    mdfReaderFillFileInfo(handle, info);
  } catch (const std::exception&) {
  }
}

FrameIterator* mdfReaderReadFrames(MdfReaderHandle* handle) {
  if (handle == nullptr || !handle->reader) return nullptr;
  try {
    return mdfReaderExtractFrames(handle);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void mdfReaderDestroy(MdfReaderHandle* handle) {
  delete handle;
}

MdfMetadataRecord* mdfReaderReadMetadata(MdfReaderHandle* handle) {
  if (handle == nullptr || !handle->reader) return nullptr;
  try {
    // The record is released to the caller only after every check passed; on a throw unique_ptr
    // frees the half-filled record.
    auto record = std::make_unique<MdfMetadataRecord>();
    mdfReaderCollectMetadata(handle, record.get());
    return record.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

void mdfMetadataRecordDestroy(MdfMetadataRecord* record) {
  delete record;
}
