/*
 * Tests the MDF bus-log reader's C-style entry points against files that writeMdfLog builds from
 * MdfLogOptions, each opened by OpenedMdf over an in-memory byte stream. The identification test
 * changes one option at a time from a default that the reader accepts. The file-info tests check
 * how serial number, session, split and start time are taken from the header comment's
 * common_properties XML. The log-bridge tests route library severities through mdfLogCallback into
 * a LogCapture. Handles are freed by OpenedMdf's destructor, and metadata records by
 * mdfMetadataRecordDestroy.
 */
#include "input/mdf_bus_log_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/input/mdf_test_support.h"

namespace {

// Builds one CAN data frame at 0.25 s on bus channel 1, id 0x123, with two data bytes to match its
// dlc of 2. Every test writes this same frame, so the files differ only in their options.
std::vector<MdfLogFrame> oneCanFrame() {
  MdfLogFrame f;
  f.kind = FrameKind::CanDataFrame;
  f.time = 0.25;
  f.busChannel = 1;
  f.id = 0x123;
  f.dlc = 2;
  f.data = "\x11\x22";
  return {f};
}

// Each case changes one option of the default. A handle is expected only for version 4.11 or 4.20,
// a program id of exactly "QX" in upper case, exactly one file history that has a comment, tool_id
// "QX", and an empty tool_vendor element.
TEST(MdfReaderCreate, AcceptsOnlyTheLoggerIdentification) {
  const struct {
    const char* what;
    std::function<void(MdfLogOptions&)> change;
    bool accepted;
  } cases[] = {
      {"plain logger file 4.11", [](MdfLogOptions&) {}, true},
      {"version 4.20", [](MdfLogOptions& o) { o.version = 420; }, true},
      {"version 4.10", [](MdfLogOptions& o) { o.version = 410; }, false},
      {"version 4.30", [](MdfLogOptions& o) { o.version = 430; }, false},
      {"other program", [](MdfLogOptions& o) { o.programId = "QY"; }, false},
      {"program id longer than QX", [](MdfLogOptions& o) { o.programId = "QXA"; }, false},
      {"lower-case program id", [](MdfLogOptions& o) { o.programId = "qx"; }, false},
      {"no file history", [](MdfLogOptions& o) { o.fileHistoryCount = 0; }, false},
      {"two file histories", [](MdfLogOptions& o) { o.fileHistoryCount = 2; }, false},
      {"history without comment", [](MdfLogOptions& o) { o.fileHistoryComment = false; }, false},
      {"no tool_id", [](MdfLogOptions& o) { o.toolId.reset(); }, false},
      {"other tool_id", [](MdfLogOptions& o) { o.toolId = "QXX"; }, false},
      {"empty tool_vendor element", [](MdfLogOptions& o) { o.toolVendor = ""; }, true},
      {"tool_vendor set", [](MdfLogOptions& o) { o.toolVendor = "ACME"; }, false},
  };
  // Options are built fresh for each case, so one case's change cannot carry over into the next.
  for (const auto& c : cases) {
    MdfLogOptions options;
    c.change(options);
    OpenedMdf file(writeMdfLog(options, oneCanFrame()));
    // Acceptance is judged only by whether mdfReaderCreate returned a handle.
    EXPECT_EQ(file.handle != nullptr, c.accepted) << c.what;
  }
}

// A null stream, an empty stream, 200 bytes of filler and truncated copies of a good file must all
// give no handle at all, never a half-opened reader.
TEST(MdfReaderCreate, RefusesWhatIsNotAReadableMdfFile) {
  EXPECT_EQ(mdfReaderCreate(nullptr), nullptr);
  EXPECT_EQ(OpenedMdf("").handle, nullptr);
  EXPECT_EQ(OpenedMdf(std::string(200, 'x')).handle, nullptr);
  const std::string good = writeMdfLog(MdfLogOptions{}, oneCanFrame());
  // Cut inside the header block and inside the block tree.
  for (std::size_t cut : {std::size_t{63}, std::size_t{100}, good.size() / 2})
    EXPECT_EQ(OpenedMdf(good.substr(0, cut)).handle, nullptr) << "cut at " << cut;
}

// Each entry point must tolerate a null handle: the info is left as it was, so the serial stays
// empty, and the reading functions return null. The last call passes a null FileInfo pointer
// together with a real handle.
TEST(MdfReaderPlainFunctions, NullArgumentsDoNothing) {
  mdfReaderDestroy(nullptr);
  FileInfo info;
  mdfReaderReadFileInfo(nullptr, &info);
  EXPECT_TRUE(info.serialNumber.empty());
  EXPECT_EQ(mdfReaderReadFrames(nullptr), nullptr);
  EXPECT_EQ(mdfReaderReadMetadata(nullptr), nullptr);
  OpenedMdf file(writeMdfLog(MdfLogOptions{}, oneCanFrame()));
  ASSERT_NE(file.handle, nullptr);
  mdfReaderReadFileInfo(file.handle, nullptr);
}

// EXPECT_NE is used instead of ASSERT_NE because gtest's ASSERT macros can only be used in
// functions that return void.
FileInfo fileInfoOf(const MdfLogOptions& options) {
  OpenedMdf file(writeMdfLog(options, oneCanFrame()));
  FileInfo info;
  EXPECT_NE(file.handle, nullptr);
  mdfReaderReadFileInfo(file.handle, &info);
  return info;
}

// A session of 4000000000 is above the signed 32-bit range and must survive as unsigned. The start
// time of 1710408413123456789 ns comes back as 1710408413.123456 s, with the last three nanosecond
// digits dropped.
TEST(MdfReaderReadFileInfo, TakesSerialSessionAndSplitFromTheTree) {
  MdfLogOptions options;
  options.serialNumber = "2F6913DB";
  options.session = 4000000000u;
  options.split = 7;
  options.startTimeNs = 1710408413123456789ull;
  FileInfo info = fileInfoOf(options);
  EXPECT_EQ(info.serialNumber, "2F6913DB");
  EXPECT_EQ(info.session, 4000000000u);
  EXPECT_EQ(info.split, 7u);
  EXPECT_DOUBLE_EQ(info.startTime, 1710408413.123456);
}

// Two start times that differ only below the microsecond must read the same. The result must equal
// exactly 1710408413123456 microseconds times 1e-6, that is, the time is truncated to whole
// microseconds before it is scaled to seconds.
TEST(MdfReaderReadFileInfo, StartTimeKeepsWholeMicroseconds) {
  MdfLogOptions a, b;
  a.startTimeNs = 1710408413123456000ull;
  b.startTimeNs = 1710408413123456999ull;
  EXPECT_EQ(fileInfoOf(a).startTime, fileInfoOf(b).startTime);
  EXPECT_EQ(fileInfoOf(a).startTime, static_cast<double>(1710408413123456ull) * 1e-6);
}

// With the properties outside a tree, no field is filled from them. The session keeps the 99 that
// the caller set, the serial stays empty and the split stays 0.
TEST(MdfReaderReadFileInfo, IgnoresPropertiesOutsideATree) {
  MdfLogOptions options;
  options.propertiesInTree = false;
  FileInfo info;
  info.session = 99;  // as the caller set it
  OpenedMdf file(writeMdfLog(options, oneCanFrame()));
  ASSERT_NE(file.handle, nullptr);
  mdfReaderReadFileInfo(file.handle, &info);
  EXPECT_TRUE(info.serialNumber.empty());
  EXPECT_EQ(info.session, 99u);
  EXPECT_EQ(info.split, 0u);
  EXPECT_GT(info.startTime, 0.0);  // the start time is written in any case
}

// Wraps property XML in a header comment made of a TX element and common_properties, so tests can
// write any property layout through hdCommentXml.
std::string headerWith(const std::string& properties) {
  return "<HDcomment><TX>t</TX><common_properties>" + properties +
         "</common_properties></HDcomment>";
}

// Numbers are read like stream extraction into an unsigned. Leading spaces are skipped and reading
// stops at the first non-digit, so "7abc" gives 7. Text that does not start with a digit, or empty
// text, gives 0 and still overwrites the 555 that the caller set.
TEST(MdfReaderReadFileInfo, ReadsNumbersLikeStreamExtraction) {
  const struct {
    const char* text;
    std::uint32_t value;
  } cases[] = {{"42", 42}, {"  42", 42}, {"7abc", 7}, {"x1", 0}, {"", 0}};
  for (const auto& c : cases) {
    MdfLogOptions options;
    // The same text goes into both session and split, so both fields show the same parsing.
    options.hdCommentXml = headerWith(std::string("<tree name=\"d\"><e name=\"session\">") +
                                      c.text + "</e><e name=\"split\">" + c.text + "</e></tree>");
    FileInfo info;
    info.session = info.split = 555;
    OpenedMdf file(writeMdfLog(options, oneCanFrame()));
    ASSERT_NE(file.handle, nullptr);
    mdfReaderReadFileInfo(file.handle, &info);
    EXPECT_EQ(info.session, c.value) << '"' << c.text << '"';
    EXPECT_EQ(info.split, c.value) << '"' << c.text << '"';
  }
}

// "TOP" lies outside any tree and is ignored. Tree a gives serial AAAA and split 3, then tree b
// overrides the split with 5. Session 8 sits in the nested tree "deeper", not as a direct child of
// a tree, so it is ignored. "Session" and "session " in tree c do not match the name exactly, so
// the session stays 0.
TEST(MdfReaderReadFileInfo, LaterTreeWinsAndOnlyDirectChildrenOfATreeCount) {
  MdfLogOptions options;
  options.hdCommentXml = headerWith(
      "<e name=\"serial number\">TOP</e>"
      "<tree name=\"a\"><e name=\"split\">3</e><e name=\"serial number\">AAAA</e></tree>"
      "<tree name=\"b\"><e name=\"split\">5</e>"
      "<tree name=\"deeper\"><e name=\"session\">8</e></tree></tree>"
      "<tree name=\"c\"><e name=\"Session\">9</e><e name=\"session \">9</e></tree>");
  FileInfo info;
  OpenedMdf file(writeMdfLog(options, oneCanFrame()));
  ASSERT_NE(file.handle, nullptr);
  mdfReaderReadFileInfo(file.handle, &info);
  EXPECT_EQ(info.serialNumber, "AAAA");
  EXPECT_EQ(info.split, 5u);
  EXPECT_EQ(info.session, 0u);  // only in a nested tree, or under another name
}

// Trace, debug and the unknown value 9 produce no line. Info and notice map to level 3, warning to
// 4, error, critical and alert to 5, and emergency to 6. Each written line must contain
// function@file:line for the location, followed by the message.
TEST(MdfLogBridge, MapsSeveritiesToLevelsWithTheLibraryLocation) {
  const struct {
    mdf::MdfLogSeverity severity;
    int level;  // 0: never written
  } cases[] = {
      {mdf::MdfLogSeverity::kTrace, 0},     {mdf::MdfLogSeverity::kDebug, 0},
      {mdf::MdfLogSeverity::kInfo, 3},      {mdf::MdfLogSeverity::kNotice, 3},
      {mdf::MdfLogSeverity::kWarning, 4},   {mdf::MdfLogSeverity::kError, 5},
      {mdf::MdfLogSeverity::kCritical, 5},  {mdf::MdfLogSeverity::kAlert, 5},
      {mdf::MdfLogSeverity::kEmergency, 6}, {static_cast<mdf::MdfLogSeverity>(9), 0},
  };
  mdf::MdfLocation where;
  where.function = "ReadBlock";
  where.file = "mdf_block.cpp";
  where.line = 77;
  for (const auto& c : cases) {
    // Output level 1 keeps every mapped level, so only the severities that are dropped by the
    // mapping produce no line.
    LogCapture capture(1);
    mdfLogCallback(where, c.severity, "block broken");
    if (c.level == 0) {
      EXPECT_TRUE(capture.lines.empty()) << static_cast<int>(c.severity);
      continue;
    }
    ASSERT_EQ(capture.lines.size(), 1u) << static_cast<int>(c.severity);
    EXPECT_EQ(capture.lines[0].level, c.level);
    EXPECT_NE(capture.lines[0].text.find("ReadBlock@mdf_block.cpp:77"), std::string::npos)
        << capture.lines[0].text;
    EXPECT_NE(capture.lines[0].text.find("block broken"), std::string::npos);
  }
  {
    LogCapture capture(5);  // a warning is below the output level
    mdfLogCallback(where, mdf::MdfLogSeverity::kWarning, "hidden");
    EXPECT_TRUE(capture.lines.empty());
  }
}

// Once mdfLogInstall has run, messages sent through the library's MdfLogStream reach the program
// log, and so do errors met while opening a damaged file. The hook is reset at the end, while the
// capture still exists.
TEST(MdfLogBridge, InstalledHookReceivesLibraryMessages) {
  LogCapture capture(1);
  mdfLogInstall();
  mdf::MdfLogStream::Log(mdf::MdfLogSeverity::kError, "from the library");
  EXPECT_TRUE(capture.contains("from the library"));
  // A damaged file's trouble reaches the log as well.
  std::string bytes = writeMdfLog(MdfLogOptions{}, oneCanFrame());
  // Cleared so that only lines produced by the damaged open are counted.
  capture.lines.clear();
  EXPECT_EQ(OpenedMdf(bytes.substr(0, bytes.size() / 2)).handle, nullptr);
  EXPECT_FALSE(capture.lines.empty());
  mdf::MdfLogStream::ResetLogFunction();
}

// For a default file, the record holds the header comment with its properties, the tool fields and
// comment XML from the single file history, and the history time, which equals the default start
// time in nanoseconds.
TEST(MdfReaderReadMetadata, CollectsHistoryAndBusComments) {
  OpenedMdf file(writeMdfLog(MdfLogOptions{}, oneCanFrame()));
  ASSERT_NE(file.handle, nullptr);
  MdfMetadataRecord* record = mdfReaderReadMetadata(file.handle);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->headerComment.find("serial number"), std::string::npos);
  EXPECT_EQ(record->toolId, "QX");
  EXPECT_EQ(record->toolVendor, "");
  EXPECT_EQ(record->toolVersion, "1.0.0");
  EXPECT_NE(record->fileHistoryComment.find("<tool_id>QX</tool_id>"), std::string::npos);
  EXPECT_EQ(record->fileHistoryTime, MdfLogOptions{}.startTimeNs);
  mdfMetadataRecordDestroy(record);
}

}  // namespace
