/*
 * Checks an output writer that decodes bus frames with message databases and writes one row file
 * per device, bus channel, message (with its multiplexed group or J1939 address parts) and UTC
 * day, below a scratch folder. Each test fills the fixture's CAN and LIN channel tables with
 * databases, creates the writer, starts an input with onNewFile, feeds frames through onFrame, and
 * then reads the folder back with tree(). tree() ends the input and destroys the writer, so it
 * must be the last writer call of a test or a loop pass. A format of the test's own, whose sinks
 * fail after a set number of rows, stands in for CSV where write failures are checked. Other tests
 * plant files, links, locks or replaced inputs in the folder to check what the writer reports,
 * which rows it counts as lost and which files it leaves untouched.
 */
#include "app/output_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/md5.h"
#include "tests/decoding/log_capture.h"
#include "tests/support/signal_defs.h"

namespace {

namespace fs = std::filesystem;

// 2024-03-09 23:59:58 UTC and the seconds around it.
constexpr double kBeforeMidnight = 1710028798.0;
// Four seconds after kBeforeMidnight, so a frame at this time falls on the next UTC day and its
// rows go to the next day's folder.
constexpr double kAfterMidnight = kBeforeMidnight + 4.0;  // 2024-03-10 00:00:02

// Builds a signal definition from the shared builder. min and max set the range rule: a row value
// outside it becomes NaN. A range of 0..0 lets every value through, as the "Free" message shows,
// so most tests use 0, 0 for signals that need no check.
SignalDef field(std::uint16_t startBit, std::uint8_t bits, double min, double max,
                double factor = 1.0, double offset = 0.0,
                SignalValueType type = SignalValueType::Unsigned) {
  return testsupport::signalDef(startBit, bits)
      .valueType(type)
      .scale(factor, offset)
      .range(min, max);
}

// Declares an 8-byte message with a default transport spec and returns it, so the caller can add
// signals to its signal vector.
DbMessage* addMessage(MessageDb* db, const std::string& name, MessageKey key) {
  DbTpSpec tp;
  return dbAddMessage(db, name, key, 8, &tp, 0);
}

// An ignored signal is still part of the message but gets no column in the output, as the range
// test expects.
DbSignal* addSignal(SignalVector* signals, const std::string& name, const SignalDef& def,
                    bool ignored = false) {
  return dbAddSignal(signals, name, &def, ignored);
}

// Builds a CAN data frame. dlc is the data length, so data must stay within 255 bytes; the tests
// use at most three.
BusFrame canFrame(double time, std::uint8_t channel, std::uint32_t id, bool ide,
                  const std::string& data) {
  BusFrame f;
  f.kind = FrameKind::CanDataFrame;
  f.time = time;
  f.busChannel = channel;
  // For extended frames bit 31 is set in the frame id, so a J1939 id such as 0x18FEF117 reaches
  // the writer with that bit on top.
  f.id = ide ? (id | 0x80000000u) : id;
  f.can.ide = ide;
  f.can.dlc = static_cast<std::uint8_t>(data.size());
  f.data = data;
  return f;
}

// Turns small integers into frame bytes, e.g. {100, 60} gives the two bytes 0x64 0x3C. Values from
// 128 to 255 such as 0xFB keep their bit pattern through the char conversion.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A row format of the test's own: "#<column>|...\n", then "<time>|<value>...\n" per row. Its
// sinks take `rowsTaken` rows and then fail (EIO), refusing every later row.
class TestSink final : public RowSink {
 public:
  // The header is the first text in the buffer, so it reaches the descriptor together with the
  // first rows at the first flush. written starts at the size the file already has when the sink
  // appends.
  TestSink(int fd, std::string path, std::string header, std::uint64_t written, int rowsTaken)
      : fd_(fd),
        path_(std::move(path)),
        text_(std::move(header)),
        written_(written),
        rowsLeft_(rowsTaken) {}
  // A sink that was closed, discarded or made failed holds -1 here, so the descriptor is closed at
  // most once.
  ~TestSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // With rowsTaken 2: rows one and two are stored (rowsLeft 2 to 1, then 1 to 0); row three finds
  // 0, sets EIO and is lost; row four sees the error and is lost too, so two rows are lost.
  // rowsLeft is only counted down while there is no error.
  bool writeRow(const double* values, std::uint32_t count, double time) override {
    if (error_ == 0 && rowsLeft_-- == 0) error_ = EIO;
    if (error_ != 0) {
      ++lost_;
      return false;
    }
    // The time comes first, then each value after a "|", both in std::to_string's six-decimal
    // form, e.g. "1710028798.000000|1.000000".
    text_ += std::to_string(time);
    for (std::uint32_t i = 0; i < count; ++i) text_ += "|" + std::to_string(values[i]);
    text_ += "\n";
    return true;
  }
  // Writes everything buffered to the descriptor and returns false once the sink has any error,
  // even if this flush itself wrote text.
  bool flush() override {
    if (gate_) {
      // The gate is moved out and cleared before it runs, so it runs at most once even if flush is
      // called again while it runs or after it failed.
      const std::function<bool()> gate = std::move(gate_);
      gate_ = nullptr;
      // A refusing gate turns into EIO only if no earlier error is set, so the first error is the
      // one reported.
      if (!gate() && error_ == 0) error_ = EIO;
    }
    if (fd_ >= 0 && !text_.empty()) {
      EXPECT_EQ(::write(fd_, text_.data(), text_.size()), static_cast<ssize_t>(text_.size()));
      written_ += text_.size();
    }
    // Cleared even without a descriptor, so a failed sink never grows its buffer on later flushes.
    text_.clear();
    return error_ == 0;
  }
  // Flushes before closing, so the result tells whether any write or the gate failed over the
  // sink's whole life.
  bool close() override {
    const bool ok = flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return ok;
  }
  // Drops the buffered header and rows without writing them and forgets the gate. ECANCELED marks
  // the sink as discarded but keeps an error set before.
  void discard() override {
    text_.clear();
    gate_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (error_ == 0) error_ = ECANCELED;
  }
  // Returns the count of refused rows and resets it, so each lost row is handed over once.
  std::uint64_t takeLostRows() override { return std::exchange(lost_, 0); }
  int error() const override { return error_; }
  const std::string& path() const override { return path_; }
  int descriptor() const override { return fd_; }
  std::uint64_t written() const override { return written_; }
  std::uint64_t buffered() const override { return text_.size(); }
  void setBeforeFirstWrite(std::function<bool()> gate) override { gate_ = std::move(gate); }
  // The writeback and sync hooks do nothing here: rows reach the descriptor only through flush.
  void setWriteback(std::uint64_t) override {}
  void startWriteback() override {}
  void markSynced() override {}
  // Moves the sink to another descriptor, closing its own; the buffered text and any error stay,
  // so a failed sink stays failed in its new file.
  void continueIn(int fd, std::uint64_t written) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    written_ = written;
  }
  // Sets the error directly, for sinks that never had a file.
  void fail(int error) { error_ = error; }

 private:
  int fd_;
  std::string path_;
  std::string text_;  // header and rows not yet written
  // Bytes the descriptor has received, counting from the file size the sink started with.
  std::uint64_t written_;
  // Rows still accepted before writeRow fails; only counted down while there is no error.
  int rowsLeft_;
  int error_ = 0;
  std::uint64_t lost_ = 0;
  // Hook run once at the next flush; false makes the sink fail with EIO.
  std::function<bool()> gate_;
};

// A format whose files end in ".rows". New files get the test header, appended files get none and
// start at the descriptor's offset, and a failed file gets a sink with no descriptor that refuses
// every row.
class TestFormat final : public RowFormat {
 public:
  explicit TestFormat(int rowsTaken) : rowsTaken_(rowsTaken) {}
  std::string_view extension() const override { return ".rows"; }
  // The time column is not among the columns here: for one column "V" the header is "#V|\n", as
  // the failing-sink test expects.
  std::string header(const std::vector<std::string>& columns) const override {
    std::string text = "#";
    for (const std::string& c : columns) text += c + "|";
    return text + "\n";
  }
  // The file system and the column list beyond the header are not used; every sink gets the same
  // row allowance.
  std::unique_ptr<RowSink> create(StoreFs&, int fd, const std::string& path,
                                  const std::vector<std::string>& columns) const override {
    return std::make_unique<TestSink>(fd, path, header(columns), 0, rowsTaken_);
  }
  std::unique_ptr<RowSink> append(StoreFs&, int fd, const std::string& path,
                                  std::uint32_t) const override {
    // The descriptor's current offset is taken as the bytes the file already holds, and no header
    // is added for an existing file.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return std::make_unique<TestSink>(fd, path, "", static_cast<std::uint64_t>(end), rowsTaken_);
  }
  std::unique_ptr<RowSink> failed(const std::string& path, std::uint32_t,
                                  int error) const override {
    // rowsTaken 0 and a set error make every row count as lost; the error given is kept as the
    // sink's error.
    auto sink = std::make_unique<TestSink>(-1, path, "", 0, 0);
    sink->fail(error);
    return sink;
  }

 private:
  int rowsTaken_;
};

// Each test gets its own scratch folder, a local file system rooted there, empty CAN and LIN
// channel tables and no writer.
class OutputWriterTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's with a unique name and creates the folder. dir_ ends with "/" so
  // tests can append relative paths to it.
  void SetUp() override {
    char tmpl[] = "/tmp/output_writer_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    root_.reset(localFsCreate(dir_));
    ASSERT_NE(root_, nullptr);
  }
  // The writer goes first, while the databases and tables it was given still exist. writer_ may
  // already be null after tree(); writerDestroy takes null, as the last test checks.
  void TearDown() override {
    writerDestroy(writer_);
    for (MessageDb* db : dbs_) dbDestroy(db);
    root_.reset();
    fs::remove_all(dir_);
  }

  // Adds the database to the table entry of the given channel, so several databases can serve one
  // channel, as the numbered-twin test uses.
  MessageDb* newDb(DbBusType type, ChannelDbTable* table, std::uint8_t channel) {
    MessageDb* db = dbCreate(type);
    ChannelDbEntry& entry = (*table)[channel];
    entry.channel = channel;
    entry.databases.emplace_back(db);
    return db;
  }

  // The defaults mean: "_out" is appended to the device folder, continued inputs are joined,
  // source addresses stay apart and destination addresses are merged. Each flag's effect is what
  // the tests below expect.
  void makeWriter(std::uint8_t noAppendRoot = 0, std::uint8_t concat = 1, std::uint8_t srcMerge = 0,
                  std::uint8_t dstMerge = 1) {
    // The writer keeps pointers to can_ and lin_, so tables must outlive it.
    writer_ = writerCreate(root_.get(), &can_, &lin_, noAppendRoot, concat, srcMerge, dstMerge);
    ASSERT_NE(writer_, nullptr);
  }

  // The first call ends an input that was never started; its result is ignored. continues marks
  // the input as the continuation of the one before, which matters only with concat.
  void newFile(const std::string& serial, std::uint32_t session, std::uint32_t split,
               bool continues = 0) {
    FileInfo info;
    info.serialNumber = serial;
    info.session = session;
    info.split = split;
    // The input before ends first, as the input reader ends every input.
    (void)writer_->onEndFile(nullptr);
    EXPECT_TRUE(writer_->onNewFile(&info, continues));
  }

  // onFrame is expected to succeed even for frames no database knows or that are not decoded.
  void frame(BusFrame f) { EXPECT_TRUE(writer_->onFrame(&f)); }

  // Every file below the scratch folder, by relative path, with its contents. Ends the input
  // (an input without its end-file event is unfinished: its rows are taken out) and closes the
  // files.
  std::map<std::string, std::string> tree() {
    // Without this call the input would count as unfinished and its rows would be taken out before
    // the files are read.
    if (writer_ != nullptr) (void)writer_->onEndFile(nullptr);
    writerDestroy(writer_);
    writer_ = nullptr;
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // The folder's index file is left out so the map holds only row files and files the test
      // planted.
      if (!e.is_regular_file() || e.path().filename() == kOutputIndexName) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[fs::relative(e.path(), dir_).string()] = ss.str();
    }
    return out;
  }

  std::string dir_;
  // Root of the output tree; every path the writer makes is below dir_.
  FileSystemPtr root_;
  // CAN and LIN channel tables, keyed by bus channel; a channel without an entry has no decoding.
  ChannelDbTable can_;
  ChannelDbTable lin_;
  std::vector<MessageDb*> dbs_;
  // Null until makeWriter or writerCreate; tree() resets it to null.
  OutputWriter* writer_ = nullptr;
};

// Traced: serial "AB-12" keeps its letters and digits, "AB12"; "_out" follows; channel 1 and
// "Engine" give the message folder; the UTC day gives the three date folders; session 12 and split
// 3 are padded to eight digits. Temp has offset -40, so byte 60 becomes 20 and 61 becomes 21.
TEST_F(OutputWriterTest, WritesTreeNamesHeaderAndRows) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  DbMessage* m = addMessage(db, "Engine", canMessageKey(0x100, false));
  addSignal(&m->signals, "Speed", field(0, 8, 0, 250));
  addSignal(&m->signals, "Temp", field(8, 8, -40, 210, 1.0, -40.0));
  makeWriter();
  newFile("AB-12", 12, 3);
  frame(canFrame(kBeforeMidnight + 0.25, 1, 0x100, false, bytes({100, 60})));
  frame(canFrame(kBeforeMidnight + 0.5, 1, 0x100, false, bytes({101, 61})));
  // The channel-2 frame has no database, so it adds no message, value or file.
  frame(canFrame(kBeforeMidnight + 0.75, 2, 0x100, false, bytes({1, 1})));  // no database
  const WriterStats stats = *writerStats(writer_);
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.messages, 2u);
  // Two rows with two values each.
  EXPECT_EQ(stats.signals, 4u);
  const auto files = tree();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "AB12_out/CAN1_Engine/2024/03/09/00000012_00000003.csv");
  EXPECT_EQ(files.begin()->second,
            "t,Speed,Temp\n"
            "1710028798.250000,100.000000,20.000000\n"
            "1710028798.500000,101.000000,21.000000\n");
}

// A is unsigned in 10..20; B is signed in -5..5, so byte 0xFB reads as -5. "Free" has range 0..0,
// so its value 7 with offset -1000 is written as -993.
TEST_F(OutputWriterTest, RangeRuleWritesNaNAndSkipsMessagesWithoutAnyValueInRange) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  DbMessage* m = addMessage(db, "M", canMessageKey(0x10, false));
  addSignal(&m->signals, "A", field(0, 8, 10, 20));
  addSignal(&m->signals, "Hidden", field(0, 8, 0, 0), /*ignored=*/true);
  addSignal(&m->signals, "B", field(8, 8, -5, 5, 1.0, 0.0, SignalValueType::Signed));
  DbMessage* free = addMessage(db, "Free", canMessageKey(0x11, false));
  addSignal(&free->signals, "Any", field(0, 8, 0, 0, 1.0, -1000.0));  // 0..0: always passes
  makeWriter(/*noAppendRoot=*/1);
  newFile("D1", 1, 1);
  // The third frame has neither value in range, so it gives no row and is not counted.
  frame(canFrame(kBeforeMidnight, 1, 0x10, false, bytes({15, 0xFB})));  // both in range
  frame(canFrame(kBeforeMidnight, 1, 0x10, false, bytes({25, 3})));     // A out of range
  frame(canFrame(kBeforeMidnight, 1, 0x10, false, bytes({9, 6})));      // none in range
  frame(canFrame(kBeforeMidnight, 1, 0x11, false, bytes({7})));
  // Two rows of M and one of Free.
  EXPECT_EQ(writerStats(writer_)->messages, 3u);
  // Values in range only: two in the first row, B alone in the second (A's NaN is not counted),
  // one in Free.
  EXPECT_EQ(writerStats(writer_)->signals, 4u);
  const auto files = tree();
  ASSERT_EQ(files.size(), 2u);
  // No "_out" with noAppendRoot; the ignored signal has no column.
  EXPECT_EQ(files.at("D1/CAN1_M/2024/03/09/00000001_00000001.csv"),
            "t,A,B\n"
            "1710028798.000000,15.000000,-5.000000\n"
            "1710028798.000000,NaN,3.000000\n");
  EXPECT_EQ(files.at("D1/CAN1_Free/2024/03/09/00000001_00000001.csv"),
            "t,Any\n1710028798.000000,-993.000000\n");
}

// One address case: the merge flags, the frame id and the message folder the writer is expected to
// choose.
struct AddressCase {
  const char* label;
  std::uint8_t srcMerge;
  std::uint8_t dstMerge;
  std::uint32_t id;
  bool ide;
  const char* folder;
};

// The expected folders show the rule: "S<source>" unless sources are merged, and "D<destination>"
// only for PDU1 frames and only when destinations are not merged. For 0x18EA2A17 the folders name
// destination 2A and source 17.
TEST_F(OutputWriterTest, J1939AddressPartsFollowTheMergeOptions) {
  const std::vector<AddressCase> cases = {
      {"PDU2, defaults", 0, 1, 0x18FEF117, true, "CAN1_EEC2_S17"},
      {"PDU2, no destination even unmerged", 0, 0, 0x18FEF117, true, "CAN1_EEC2_S17"},
      {"PDU1, defaults", 0, 1, 0x18EA2A17, true, "CAN1_REQ_S17"},
      {"PDU1, destination unmerged", 0, 0, 0x18EA2A17, true, "CAN1_REQ_S17_D2A"},
      {"PDU1, both merged", 1, 1, 0x18EA2A17, true, "CAN1_REQ"},
      {"PDU1, source merged only", 1, 0, 0x18EA2A17, true, "CAN1_REQ_D2A"},
      {"standard frame", 0, 0, 0x123, false, "CAN1_Plain"},
  };
  // Each case builds its own table and writer; tree() destroys the writer before the table goes
  // out of scope, and removing "J_out" gives the next case an empty tree.
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.label);
    ChannelDbTable table;
    MessageDb* db = newDb(DbBusType::CanPgn, &table, 1);
    addSignal(&addMessage(db, "EEC2", pgnMessageKey(0x18FEF100, true))->signals, "V",
              field(0, 8, 0, 0));
    addSignal(&addMessage(db, "REQ", pgnMessageKey(0x18EA0000, true))->signals, "V",
              field(0, 8, 0, 0));
    addSignal(&addMessage(db, "Plain", pgnMessageKey(0x123, false))->signals, "V",
              field(0, 8, 0, 0));
    writer_ = writerCreate(root_.get(), &table, &lin_, 0, 1, c.srcMerge, c.dstMerge);
    newFile("J", 1, 1);
    frame(canFrame(kBeforeMidnight, 1, c.id, c.ide, bytes({1})));
    const auto files = tree();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first,
              std::string("J_out/") + c.folder + "/2024/03/09/00000001_00000001.csv");
    // Only the output is removed; the scratch folder itself stays for the next case.
    fs::remove_all(dir_ + "J_out");
  }
}

// With both address parts merged, the REQ frames from source 01 and 02 with destinations 00 and FF
// map to one file.
TEST_F(OutputWriterTest, MergedAddressesShareOneFile) {
  MessageDb* db = newDb(DbBusType::CanPgn, &can_, 1);
  addSignal(&addMessage(db, "REQ", pgnMessageKey(0x18EA0000, true))->signals, "V",
            field(0, 8, 0, 0));
  makeWriter(0, 1, /*srcMerge=*/1, /*dstMerge=*/1);
  newFile("J", 1, 1);
  // Destination 00, source 01.
  frame(canFrame(kBeforeMidnight, 1, 0x18EA0001, true, bytes({1})));
  // Destination FF, source 02.
  frame(canFrame(kBeforeMidnight, 1, 0x18EAFF02, true, bytes({2})));
  // One file in all, its rows in arrival order.
  EXPECT_EQ(writerStats(writer_)->files, 1u);
  const auto files = tree();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "t,V\n1710028798.000000,1.000000\n1710028798.000000,2.000000\n");
}

// One J1939 message from more source addresses than the writer remembers files for: every row
// still lands in the file of its own address, in order.
TEST_F(OutputWriterTest, ManySourceAddressesKeepTheirOwnFiles) {
  // Seventy sources go beyond what the writer keeps open or remembers, so files of earlier sources
  // must be found again and appended to rather than started afresh.
  MessageDb* db = newDb(DbBusType::CanPgn, &can_, 1);
  addSignal(&addMessage(db, "EEC2", pgnMessageKey(0x18FEF100, true))->signals, "V",
            field(0, 8, 0, 0));
  makeWriter();
  newFile("J", 1, 1);
  // Three rounds of 70 frames each; every round writes its number as the value, so each file must
  // end up with 0, 1, 2.
  constexpr int kSources = 70;
  for (int round = 0; round < 3; ++round) {
    for (int sa = 0; sa < kSources; ++sa) {
      // Running the middle round backwards makes the order in which files come back differ from
      // the order they were left in.
      const int source = round == 1 ? kSources - 1 - sa : sa;  // the middle round backwards
      frame(canFrame(kBeforeMidnight, 1, 0x18FEF100u | static_cast<std::uint32_t>(source), true,
                     bytes({round})));
    }
  }
  // Files count one per source address: reopening a file to append to it does not count as a new
  // file.
  EXPECT_EQ(writerStats(writer_)->files, static_cast<std::uint64_t>(kSources));
  const auto files = tree();
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kSources));
  for (int sa = 0; sa < kSources; ++sa) {
    char folder[32];
    // The folder suffix is the source address as two upper-case hex digits, e.g. "S45" for source
    // 69.
    std::snprintf(folder, sizeof folder, "CAN1_EEC2_S%02X", sa);
    EXPECT_EQ(files.at(std::string("J_out/") + folder + "/2024/03/09/00000001_00000001.csv"),
              "t,V\n1710028798.000000,0.000000\n1710028798.000000,1.000000\n"
              "1710028798.000000,2.000000\n");
  }
}

// A and B each start a file on the first day; a frame of A on the next day closes both, and a
// frame of A back on the first day appends to A's existing first-day file without a second header.
TEST_F(OutputWriterTest, DaySwitchStartsNewFilesAndGoingBackAppendsWithoutLoss) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  addSignal(&addMessage(db, "B", canMessageKey(2, false))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 5, 9);
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  frame(canFrame(kBeforeMidnight, 1, 2, false, bytes({2})));
  frame(canFrame(kAfterMidnight, 1, 1, false, bytes({3})));  // closes both files
  // The one open file is A's next-day file; B's first-day file was closed, not just left idle.
  EXPECT_EQ(writer_->router().openFiles().size(), 1u);
  // One second before midnight, so this row joins the first-day file of A after row 1.
  frame(canFrame(kBeforeMidnight + 1.0, 1, 1, false, bytes({4})));  // back across midnight
  const auto files = tree();
  ASSERT_EQ(files.size(), 3u);
  // Row 4 follows row 1 under the one header, so going back appended to the file rather than
  // replacing it.
  EXPECT_EQ(files.at("D_out/CAN1_A/2024/03/09/00000005_00000009.csv"),
            "t,V\n1710028798.000000,1.000000\n1710028799.000000,4.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_A/2024/03/10/00000005_00000009.csv"),
            "t,V\n1710028802.000000,3.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_B/2024/03/09/00000005_00000009.csv"),
            "t,V\n1710028798.000000,2.000000\n");
}

// The day follows whole seconds, the fraction dropped toward zero, and then UTC days counted down
// below zero: -0.5 counts as second 0, still on the epoch day; -1 and -86400 fall on the day
// before; -86401 falls two days before.
TEST_F(OutputWriterTest, DayFoldersFollowUtcMidnightOnBothSidesOf1970) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  // Values 1 to 7 are given in this order, so each file's rows show the order in which the day
  // folders were visited.
  const double times[] = {86399.9, 86400.0, -0.5, -1.0, 0.0, -86400.0, -86401.0};
  int value = 0;
  for (double t : times) frame(canFrame(t, 1, 1, false, bytes({++value})));
  const auto files = tree();
  const std::string name = "/00000001_00000001.csv";
  ASSERT_EQ(files.size(), 4u);
  // Rows 1, 3 and 5 come at different times, so the epoch-day file is closed and appended to
  // twice.
  EXPECT_EQ(files.at("D_out/CAN1_A/1970/01/01" + name),
            "t,V\n86399.900000,1.000000\n-0.500000,3.000000\n0.000000,5.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_A/1970/01/02" + name), "t,V\n86400.000000,2.000000\n");
  // Second -86400 is the first second of the day before the epoch day, so it shares that folder
  // with -1.
  EXPECT_EQ(files.at("D_out/CAN1_A/1969/12/31" + name),
            "t,V\n-1.000000,4.000000\n-86400.000000,6.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_A/1969/12/30" + name), "t,V\n-86401.000000,7.000000\n");
}

// Splits 256 and 257 (continues) join one file only with concat; split 259 does not continue, so
// it always starts a file named after itself.
TEST_F(OutputWriterTest, ContinuedFilesConcatenateOnlyWithConcat) {
  for (std::uint8_t concat : {1, 0}) {
    SCOPED_TRACE(concat ? "concat" : "no concat");
    ChannelDbTable table;
    MessageDb* db = newDb(DbBusType::Can, &table, 1);
    addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
    writer_ = writerCreate(root_.get(), &table, &lin_, 0, concat, 0, 1);
    // The first input names the file: session 4, split 256.
    newFile("D", 4, 256);
    frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
    // With concat this row goes into the split-256 file; without it the input gets a file named
    // after session 5, split 257.
    newFile("D", 5, 257, /*continues=*/1);
    frame(canFrame(kBeforeMidnight + 1, 1, 1, false, bytes({2})));
    // continues is 0, so this input starts its own file in both modes.
    newFile("D", 5, 259, /*continues=*/0);
    frame(canFrame(kBeforeMidnight + 1, 1, 1, false, bytes({3})));
    const auto files = tree();
    const std::string day = "D_out/CAN1_A/2024/03/09/";
    // Without concat three files exist; only the one of the continued input is checked.
    if (concat) {
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files.at(day + "00000004_00000256.csv"),
                "t,V\n1710028798.000000,1.000000\n1710028799.000000,2.000000\n");
      EXPECT_EQ(files.at(day + "00000005_00000259.csv"), "t,V\n1710028799.000000,3.000000\n");
    } else {
      ASSERT_EQ(files.size(), 3u);
      EXPECT_EQ(files.at(day + "00000005_00000257.csv"), "t,V\n1710028799.000000,2.000000\n");
    }
    fs::remove_all(dir_ + "D_out");
  }
}

// The multiplexor "Pa-ge" keeps its column name, but the folder keeps only its letters and digits,
// "Page". The test expects value 1 to select the group added with 1, 1; 0x1E to select the group
// added with 2, 0x1F; and 0x40 to select neither.
TEST_F(OutputWriterTest, MultiplexorGroupsNameTheFiles) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  DbMessage* m = addMessage(db, "Bat", canMessageKey(0x500, false));
  // Signals added to a group are decoded only when the multiplexor's value selects that group.
  MuxGroupVector* groups = addSignal(&m->signals, "Pa-ge", field(0, 8, 0, 0))->groups.get();
  addSignal(dbAddMuxGroup(groups, 1, 1)->signals.get(), "Volt", field(8, 8, 0, 0));
  // Amp shares bits 8..15 with Volt; only the selected group's signal is read.
  addSignal(dbAddMuxGroup(groups, 2, 0x1F)->signals.get(), "Amp", field(8, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({1, 10})));
  // 0x1E is 30, the value written in the Page column of the second group's file.
  frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({0x1E, 20})));
  // A value that selects no group gives a row with the multiplexor alone, in the message's own
  // folder without a group suffix.
  frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({0x40, 30})));  // no group
  const auto files = tree();
  const std::string tail = "/2024/03/09/00000001_00000001.csv";
  ASSERT_EQ(files.size(), 3u);
  // Each selected group gets its own folder, with "M" and the group's number after the multiplexor
  // name.
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M01" + tail),
            "t,Pa-ge,Volt\n1710028798.000000,1.000000,10.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M02" + tail),
            "t,Pa-ge,Amp\n1710028798.000000,30.000000,20.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_Bat" + tail), "t,Pa-ge\n1710028798.000000,64.000000\n");
}

// Rows of one message alternate between the files of its multiplexed groups, of a decoding that
// fails part way (it keeps the values before the failing signal) and of a new day: each row lands
// in the file of its own signals, frame by frame.
TEST_F(OutputWriterTest, RowsFollowTheirGroupsFailuresAndDaysFrameByFrame) {
  // Amp is 16 bits, so a frame with only two data bytes cannot hold it: the row keeps Page alone,
  // its columns differ, and it goes to a numbered twin "_2".
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  DbMessage* m = addMessage(db, "Bat", canMessageKey(0x500, false));
  MuxGroupVector* groups = addSignal(&m->signals, "Page", field(0, 8, 0, 0))->groups.get();
  addSignal(dbAddMuxGroup(groups, 1, 1)->signals.get(), "Volt", field(8, 8, 0, 0));
  addSignal(dbAddMuxGroup(groups, 2, 2)->signals.get(), "Amp", field(8, 16, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({1, 10})));
  // Three bytes: Page 2, then Amp 20 from bytes 20 and 0.
  frame(canFrame(kBeforeMidnight + 0.125, 1, 0x500, false, bytes({2, 20, 0})));
  frame(canFrame(kBeforeMidnight + 0.25, 1, 0x500, false, bytes({1, 11})));
  // The shorter row lands in the twin; the next full Amp row returns to the main group-2 file.
  frame(canFrame(kBeforeMidnight + 0.375, 1, 0x500, false, bytes({2, 21})));  // Amp cut off
  frame(canFrame(kBeforeMidnight + 0.5, 1, 0x500, false, bytes({2, 22, 0})));
  frame(canFrame(kAfterMidnight, 1, 0x500, false, bytes({1, 12})));
  frame(canFrame(kAfterMidnight + 0.125, 1, 0x500, false, bytes({2, 23, 0})));
  // Two group files and the twin on the first day, two group files on the next.
  EXPECT_EQ(writerStats(writer_)->files, 5u);
  const auto files = tree();
  const std::string day1 = "/2024/03/09/00000001_00000001";
  const std::string day2 = "/2024/03/10/00000001_00000001";
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M01" + day1 + ".csv"),
            "t,Page,Volt\n1710028798.000000,1.000000,10.000000\n"
            "1710028798.250000,1.000000,11.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M02" + day1 + ".csv"),
            "t,Page,Amp\n1710028798.125000,2.000000,20.000000\n"
            "1710028798.500000,2.000000,22.000000\n");
  // The twin is made on demand and lives beside the main file in the same day folder.
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M02" + day1 + "_2.csv"),
            "t,Page\n1710028798.375000,2.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M01" + day2 + ".csv"),
            "t,Page,Volt\n1710028802.000000,1.000000,12.000000\n");
  EXPECT_EQ(files.at("D_out/CAN1_Bat_Page_M02" + day2 + ".csv"),
            "t,Page,Amp\n1710028802.125000,2.000000,23.000000\n");
}

// The open-file key written out independently: MD5 over the device name, the little-endian key
// image and the 32-bit name hashes of the decoded values; the first eight digest bytes.
std::uint64_t expectedFileKey(const std::string& device, const std::string& message,
                              MessageKey messageKey, int sa, int da,
                              const std::vector<std::string>& signalNames) {
  // The 24-byte image: the message name hash in bytes 0..7, the frame kind in 8, the channel in
  // 12, the message key in 16..19, then source and destination each as a value byte and a presence
  // byte. All multi-byte values are little-endian.
  std::uint8_t image[24] = {};
  const std::uint64_t nameHash = dbNameHash(message);
  for (int i = 0; i < 8; ++i) image[i] = static_cast<std::uint8_t>(nameHash >> (8 * i));
  // Bytes 9..11, 13..15 stay zero.
  image[8] = 1;   // CAN data frame
  image[12] = 1;  // channel
  for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<std::uint8_t>(messageKey >> (8 * i));
  // -1 means no address part: both bytes of that part stay zero.
  if (sa >= 0) image[20] = static_cast<std::uint8_t>(sa), image[21] = 1;
  if (da >= 0) image[22] = static_cast<std::uint8_t>(da), image[23] = 1;
  Md5Context ctx;
  md5Init(&ctx);
  // The device name is hashed with its full length, so trailing NUL bytes change the key.
  md5Update(&ctx, device.data(), static_cast<std::uint32_t>(device.size()));
  md5Update(&ctx, image, sizeof image);
  // Only the low 32 bits of each signal name hash go in, in the order given, so the same names in
  // another order give another key.
  for (const std::string& name : signalNames) {
    const auto hash = static_cast<std::uint32_t>(dbNameHash(name));
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(hash >> (8 * i));
    md5Update(&ctx, bytes, sizeof bytes);
  }
  std::uint8_t digest[16];
  md5Final(&ctx, digest);
  // The key is the first eight digest bytes read little-endian.
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return key;
}

// Keys are remembered between frames: they must still follow the device, the selected
// multiplexed group and the merged addresses (here the destination address) exactly.
TEST_F(OutputWriterTest, OpenFileKeysFollowDeviceMultiplexingAndMergedAddresses) {
  // The multiplexed message gives three keys, one per group plus one for no group; the J1939
  // message gives one per source, since destinations are merged.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  DbMessage* m = addMessage(db, "Bat", canMessageKey(0x500, false));
  MuxGroupVector* groups = addSignal(&m->signals, "Sel", field(0, 8, 0, 0))->groups.get();
  addSignal(dbAddMuxGroup(groups, 1, 1)->signals.get(), "Volt", field(8, 8, 0, 0));
  addSignal(dbAddMuxGroup(groups, 2, 2)->signals.get(), "Amp", field(8, 8, 0, 0));
  MessageDb* j1939 = newDb(DbBusType::CanPgn, &can_, 1);
  const MessageKey pgnKey = pgnMessageKey(0x18EA0001, true);
  addSignal(&addMessage(j1939, "Req", pgnKey)->signals, "V", field(0, 8, 0, 0));
  makeWriter();  // destination addresses merged
  // The second device starts with the same frames, so its keys must differ from the first device's
  // only through the device name.
  for (const std::string device : {"D1", "D2"}) {
    SCOPED_TRACE(device);
    newFile(device, 1, 1);
    for (int round = 0; round < 2; ++round) {
      frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({1, 10})));
      frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({2, 20})));
      frame(canFrame(kBeforeMidnight, 1, 0x500, false, bytes({9, 30})));  // no group
      // Destination 02, source 01.
      frame(canFrame(kBeforeMidnight, 1, 0x18EA0201, true, bytes({1})));
      // Same source, destination 03: merged with the frame before, so the same key, a destination
      // present with value 0.
      frame(canFrame(kBeforeMidnight, 1, 0x18EA0301, true, bytes({2})));  // other destination
      // Source 05 is not merged and gets a key of its own.
      frame(canFrame(kBeforeMidnight, 1, 0x18EA0205, true, bytes({3})));  // other source
    }
    // The device name is padded with NUL bytes to 15, e.g. "D1" followed by 13 NULs, as the key is
    // built from the padded name.
    const std::string name = device + std::string(13, '\0');
    const MessageKey muxKey = canMessageKey(0x500, false);
    // Five keys: groups 1 and 2, no group, and the two sources with merged destination recorded as
    // 0 with its presence byte set.
    std::set<std::uint64_t> expected = {
        expectedFileKey(name, "Bat", muxKey, -1, -1, {"Sel", "Volt"}),
        expectedFileKey(name, "Bat", muxKey, -1, -1, {"Sel", "Amp"}),
        expectedFileKey(name, "Bat", muxKey, -1, -1, {"Sel"}),
        expectedFileKey(name, "Req", pgnKey, 1, 0, {"V"}),
        expectedFileKey(name, "Req", pgnKey, 5, 0, {"V"})};
    std::set<std::uint64_t> keys;
    // Only the current device's files are open: the set for D2 holds no key of D1.
    for (const auto& [key, file] : writer_->router().openFiles()) keys.insert(key);
    EXPECT_EQ(keys, expected);
  }
  // Five files per device, each counted once even though every frame came twice.
  EXPECT_EQ(writerStats(writer_)->files, 10u);
}

TEST_F(OutputWriterTest, MessageNameCannotLeaveItsFolder) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  // The slashes in the message name would climb out of the device folder.
  addSignal(&addMessage(db, "../../x/y", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  const auto files = tree();
  ASSERT_EQ(files.size(), 1u);
  // Each "/" becomes "_", so the name stays one folder below "D_out"; the dots remain in it.
  EXPECT_EQ(files.begin()->first, "D_out/CAN1_.._.._x_y/2024/03/09/00000001_00000001.csv");
}

TEST_F(OutputWriterTest, KeysWithOnePathShareOneHandleOrGetNumberedTwins) {
  // Two databases define "M" under other identifiers: same columns join one file, other
  // columns go to a numbered twin.
  MessageDb* first = newDb(DbBusType::Can, &can_, 1);
  // Both databases serve channel 1, so frames of ids 1 and 2 both decode as a message named "M".
  MessageDb* second = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(first, "M", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  addSignal(&addMessage(second, "M", canMessageKey(2, false))->signals, "V", field(0, 8, 0, 0));
  // "M2" is only used to cross midnight and close every file.
  addSignal(&addMessage(second, "M2", canMessageKey(3, false))->signals, "V", field(0, 8, 0, 0));
  // A third "M", with column W instead of V: same path, other columns.
  DbMessage* other = addMessage(first, "M", canMessageKey(4, false));
  addSignal(&other->signals, "W", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  frame(canFrame(kBeforeMidnight, 1, 2, false, bytes({2})));
  // W differs from V, so this row goes to the numbered twin "_2".
  frame(canFrame(kBeforeMidnight, 1, 4, false, bytes({4})));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({5})));
  frame(canFrame(kAfterMidnight, 1, 3, false, bytes({6})));   // closes all
  // After all files were closed, the W row finds its twin again rather than taking a new number.
  frame(canFrame(kBeforeMidnight, 1, 4, false, bytes({7})));  // back: the twin again
  const auto files = tree();
  const std::string dir = "D_out/CAN1_M/2024/03/09/";
  // The V file, its twin, and M2's file on the next day.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at(dir + "00000001_00000001.csv"),
            "t,V\n1710028798.000000,1.000000\n1710028798.000000,2.000000\n"
            "1710028798.000000,5.000000\n");
  // Rows 4 and 7 in one twin file under one header.
  EXPECT_EQ(files.at(dir + "00000001_00000001_2.csv"),
            "t,W\n1710028798.000000,4.000000\n1710028798.000000,7.000000\n");
}

TEST_F(OutputWriterTest, OnlyDataFramesOfKnownChannelsAreDecoded) {
  MessageDb* canDb = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(canDb, "C", canMessageKey(0x21, false))->signals, "V", field(0, 8, 0, 0));
  MessageDb* linDb = newDb(DbBusType::Lin, &lin_, 1);
  addSignal(&addMessage(linDb, "L", linMessageKey(0x21))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  BusFrame f = canFrame(kBeforeMidnight, 1, 0x21, false, bytes({9}));
  // None of these kinds is a CAN or LIN data frame, so nothing is decoded even though id and
  // channel match a message.
  for (FrameKind kind : {FrameKind::None, FrameKind::CanRemoteFrame, FrameKind::CanErrorFrame,
                         FrameKind::LinChecksumError, FrameKind::LinReceiveError,
                         FrameKind::LinTransmissionError, FrameKind::LinSyncError}) {
    f.kind = kind;
    frame(f);
  }
  // No message counted from any of the seven frames.
  EXPECT_EQ(writerStats(writer_)->messages, 0u);
  BusFrame lin;
  lin.kind = FrameKind::LinFrame;
  lin.time = kBeforeMidnight;
  lin.busChannel = 1;
  // A LIN id is taken modulo 64 here, so 0x61 finds the message keyed 0x21.
  lin.id = 0x61;  // LIN key keeps 6 bits: 0x21
  lin.data = bytes({3});
  frame(lin);
  // No LIN database serves channel 2, so this frame is ignored.
  lin.busChannel = 2;
  frame(lin);
  const auto files = tree();
  ASSERT_EQ(files.size(), 1u);
  // LIN channels give "LIN" folders, as CAN channels give "CAN" folders.
  EXPECT_EQ(files.begin()->first, "D_out/LIN1_L/2024/03/09/00000001_00000001.csv");
}

TEST_F(OutputWriterTest, DeviceNameKeepsFifteenLettersAndDigits) {
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  // Letters and digits give "abcDEF0123456789xyz", 19 characters; the first 15 are kept.
  newFile("abc-DEF_0123456789xyz", 1, 1);
  // Six letters plus the digits 0 to 8 make fifteen.
  EXPECT_EQ(writer_->naming.deviceName, "abcDEF012345678");
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  // A two-byte character, "-" and "/": none of them is an ASCII letter or digit.
  newFile("\xC3\xA4-/", 2, 1);  // nothing kept: 15 NUL bytes, the folder is the suffix alone
  // The name is padded to 15 bytes with NUL, so an empty result is 15 NUL bytes.
  EXPECT_EQ(writer_->naming.deviceName, std::string(15, '\0'));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  const auto files = tree();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.count("abcDEF012345678_out/CAN1_A/2024/03/09/00000001_00000001.csv"));
  // The NUL bytes leave no trace in the folder name, which is "_out" alone.
  EXPECT_TRUE(files.count("_out/CAN1_A/2024/03/09/00000002_00000001.csv"));
}

TEST(WriterKeepAlnum, KeepsAsciiLettersAndDigitsOfUtf8Text) {
  // The string literal is split after "\xAC" because a hex escape would otherwise also take the
  // following "2" as a digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"AB-12", "AB12"},
      {"a\xC3\xA4z", "az"},  // two-byte letter dropped
      {"1\xE2\x82\xAC"
       "2",
       "12"},                        // three-byte character dropped
      {"x\xF0\x9F\x98\x80y", "xy"},  // four-byte character dropped
      {"ok\xE2\x82", "ok"},          // a cut character ends the walk
      {"", ""},
  };
  // Multi-byte UTF-8 sequences are skipped whole, so no byte of them is mistaken for ASCII; a
  // sequence cut off by the end of the text ends the walk with what was kept before it.
  for (const Case& c : cases) EXPECT_EQ(writerKeepAlnum(c.in), c.out);
}

// Something in the way of a CSV file below the output root: a file where a folder should be, a
// symbolic link at a folder or at the file itself (never followed, so nothing outside the root
// changes), a name longer than the system allows. The file is reported once with its path and
// reason, its rows are counted as lost, the input fails, and the other messages are written.
TEST_F(OutputWriterTest, FileThatCannotBeMadeIsReportedOnceAndItsRowsAreLost) {
  // 300 bytes exceeds the usual file-name limit of 255 bytes, so creating the message folder fails
  // with ENAMETOOLONG.
  const std::string longName(300, 'N');
  // What stands in the way: a file, a symbolic link to the outside folder (or to the file in it
  // when planted at a CSV name), a hard link to that file, a FIFO that a reader holds open.
  enum class Plant { None, File, Link, HardLink, Fifo };
  // otherWritten tells whether message B's file could be made. It is not when the obstacle sits at
  // the device folder, which both messages share.
  struct Case {
    const char* label;
    std::string messageName;  // of message 1; message 2 is "B"
    std::string plant;        // relative path of the obstacle
    Plant kind;
    const char* reason;
    bool otherWritten;           // message 2's file is written
    std::string shownName = "";  // the message name as the message shows it ("": messageName)
  };
  const std::string day = "/2024/03/09";
  const std::string csv = day + "/00000001_00000001.csv";
  const std::vector<Case> cases = {
      {"file at the message folder", "A", "D_out/CAN1_A", Plant::File, "Not a directory", true},
      {"link at the message folder", "A", "D_out/CAN1_A", Plant::Link, "Not a directory", true},
      {"link at a day folder", "A", "D_out/CAN1_A/2024/03", Plant::Link, "Not a directory", true},
      {"link at the device folder", "A", "D_out", Plant::Link, "Not a directory", false},
      {"name too long", longName, "", Plant::None, "File name too long", true},
      // The path is text from outside: a line feed in it cannot make a log line of its own.
      {"control bytes in the path", "A\nE x\x1b[1m", "D_out/CAN1_A\nE x\x1b[1m", Plant::File,
       "Not a directory", true, "A\\x0aE x\\x1b[1m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from an empty scratch folder, with "outside/keep" as the file no link may
    // change.
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "outside");
    std::ofstream(dir_ + "outside/keep") << "outside";
    // The obstacle's parent folders are made first, so the obstacle sits exactly at the given
    // path.
    if (c.kind != Plant::None) fs::create_directories(fs::path(dir_ + c.plant).parent_path());
    int fifoReader = -1;
    switch (c.kind) {
      case Plant::None:
        break;
      case Plant::File:
        std::ofstream(dir_ + c.plant) << "in the way";
        break;
      case Plant::Link:
        // A path with ".csv" gets a link to the outside file; any other gets a link to the outside
        // folder.
        if (c.plant.find(".csv") == std::string::npos) {
          fs::create_directory_symlink(dir_ + "outside", dir_ + c.plant);
        } else {
          fs::create_symlink(dir_ + "outside/keep", dir_ + c.plant);
        }
        break;
      case Plant::HardLink:
        fs::create_hard_link(dir_ + "outside/keep", dir_ + c.plant);
        break;
      case Plant::Fifo:
        ASSERT_EQ(mkfifo((dir_ + c.plant).c_str(), 0600), 0);
        fifoReader = ::open((dir_ + c.plant).c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifoReader, 0);
        break;
    }
    // Tables from the case before are cleared, so channel 1 holds only this case's database.
    can_.clear();
    MessageDb* db = newDb(DbBusType::Can, &can_, 1);
    addSignal(&addMessage(db, c.messageName, canMessageKey(1, false))->signals, "V",
              field(0, 8, 0, 0));
    addSignal(&addMessage(db, "B", canMessageKey(2, false))->signals, "W", field(0, 8, 0, 0));
    // Created before the writer so every line the writer logs for this case is captured.
    LogCapture log;
    makeWriter();
    newFile("D", 1, 1);
    frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
    frame(canFrame(kBeforeMidnight, 1, 2, false, bytes({2})));
    frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({3})));
    FileInfo info;
    info.inputPath = "in.mf4";
    // The input fails because rows were lost.
    EXPECT_FALSE(writer_->onEndFile(&info));
    EXPECT_EQ(writerStats(writer_)->messages, 3u);
    // B's file is counted when it was made, even though its rows are taken out when the input
    // fails.
    EXPECT_EQ(writerStats(writer_)->files, c.otherWritten ? 1u : 0u);
    if (fifoReader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "a row went into the FIFO";
      ::close(fifoReader);
    }

    // The path in the message shows control bytes as "\x" and two hex digits, so the line feed and
    // the escape byte cannot break the log line.
    const std::string failed =
        dir_ + "D_out/CAN1_" + (c.shownName.empty() ? c.messageName : c.shownName) + csv;
    std::vector<std::string> expected = {"E Could not create output writer for " + failed + ": " +
                                         c.reason};
    if (!c.otherWritten) {
      expected.push_back("E Could not create output writer for " + dir_ + "D_out/CAN1_B" + csv +
                         ": " + c.reason);
    }
    // Two rows of message A are lost when only A fails; three when B's file fails too.
    expected.push_back(std::string("E Lost ") + (c.otherWritten ? "2" : "3") +
                       " rows of input file in.mf4");
    // The input failed: the rows it gave the other file are taken out again.
    if (c.otherWritten) {
      expected.push_back("W Rows of input file in.mf4 taken out of the output: it did not finish");
    }
    EXPECT_EQ(log.lines(), expected);

    const auto files = tree();
    // The outside file keeps its text and the outside folder gains no file or folder: no link was
    // followed.
    EXPECT_EQ(files.at("outside/keep"), "outside");
    std::size_t outsideFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "outside")) {
      outsideFiles += e.is_directory() ? 0 : 1;
      EXPECT_FALSE(e.is_directory()) << e.path();
    }
    // Exactly one file in the outside folder, the one planted.
    EXPECT_EQ(outsideFiles, 1u);
    // B's rows were taken out with the failed input, so its file does not remain.
    EXPECT_EQ(files.count("D_out/CAN1_B" + csv), 0u);
    for (const MessageDb* made : dbs_) dbDestroy(const_cast<MessageDb*>(made));
    dbs_.clear();
  }
}

// Something at a file's path that the folder's record does not list (a link, a file of another
// program or of an older busconv) is never emptied or followed: the rows go to the next free
// numbered twin, with a warning that names both.
TEST_F(OutputWriterTest, UnknownFileAtThePathIsKeptAndTheRowsGoToATwin) {
  // The file the writer would make for message A; a warning is expected to name it and its "_2"
  // twin.
  const std::string file = "D_out/CAN1_A/2024/03/09/00000001_00000001";
  enum class Plant { Text, Link, HardLink };
  // kept tells whether the planted file survives. Only an empty regular file with a single name is
  // replaced without a warning.
  struct Case {
    const char* label;
    Plant plant;
    std::string text;  // of the file (the outside file for a link)
    bool kept;         // else the empty file of one name is made afresh
  } cases[] = {
      {"rows", Plant::Text, "t,V\n1.000000,1.000000\n", true},
      {"one byte", Plant::Text, "\n", true},
      {"empty", Plant::Text, "", false},
      {"empty, a second name of an outside file", Plant::HardLink, "", true},
      {"symbolic link", Plant::Link, "outside", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "outside");
    fs::create_directories(dir_ + "D_out/CAN1_A/2024/03/09");
    // A planted text file sits at the CSV path itself; the other kinds put the text in the outside
    // file and link to it.
    if (c.plant == Plant::Text) {
      std::ofstream(dir_ + file + ".csv") << c.text;
    } else {
      std::ofstream(dir_ + "outside/keep") << c.text;
      if (c.plant == Plant::Link) fs::create_symlink(dir_ + "outside/keep", dir_ + file + ".csv");
      if (c.plant == Plant::HardLink)
        fs::create_hard_link(dir_ + "outside/keep", dir_ + file + ".csv");
    }
    // The table is cleared so the database made for this case is the only one on channel 1.
    can_.clear();
    MessageDb* db = newDb(DbBusType::Can, &can_, 1);
    addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
    LogCapture log;
    makeWriter();
    newFile("D", 1, 1);
    frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({7})));
    FileInfo info;
    // Keeping the unknown file is not a failure: the input still succeeds.
    EXPECT_TRUE(writer_->onEndFile(&info));
    const std::string rows = "t,V\n1710028798.000000,7.000000\n";
    const auto files = tree();
    // The empty file was simply taken over: no log line and only the writer's own file.
    if (!c.kept) {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(files, (std::map<std::string, std::string>{{file + ".csv", rows}}));
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"W Output file " + dir_ + file +
                                                      ".csv holds rows this run does not "
                                                      "replace: kept; the rows go to " +
                                                      dir_ + file + "_2.csv"});
      EXPECT_EQ(files.at(file + "_2.csv"), rows);
      // The planted file, or the outside file a link pointed to, still holds exactly its planted
      // text.
      EXPECT_EQ(files.at(c.plant == Plant::Text ? file + ".csv" : "outside/keep"), c.text);
    }
    for (const MessageDb* made : dbs_) dbDestroy(const_cast<MessageDb*>(made));
    dbs_.clear();
  }
}

// The writer knows no file format: the extension, the header and the rows come from its format's
// sinks. A row that a sink refuses (its write failed) is lost to the writer: the failure is
// reported once with the file's name, the lost rows are counted, the input fails and its rows are
// taken out again.
TEST_F(OutputWriterTest, RowsGoToTheFormatsSinksAndRowsTheyRefuseAreLost) {
  // The extension comes from the test format, ".rows", not from CSV.
  const std::string path = "D_out/CAN1_A/2024/03/09/00000001_00000001.rows";
  // With 4 every row is taken; with 2 the third and fourth are refused, as the trace at writeRow
  // shows.
  for (const int rowsTaken : {4, 2}) {
    SCOPED_TRACE(rowsTaken);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    can_.clear();
    MessageDb* db = newDb(DbBusType::Can, &can_, 1);
    addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
    // The format is local to the loop pass; tree() destroys the writer, and with it the sinks,
    // before the format goes out of scope.
    const TestFormat format(rowsTaken);
    LogCapture log;
    makeWriter();
    // Set before the first input so every sink of this writer comes from the test format.
    writer_->router().setFormat(&format);
    newFile("D", 1, 1);
    for (const int v : {1, 2, 3, 4}) frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({v})));
    FileInfo info;
    info.inputPath = "in.mf4";
    // Every row taken: the file holds the test header and all four rows, and nothing is logged.
    if (rowsTaken == 4) {
      EXPECT_TRUE(writer_->onEndFile(&info));
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                            {path,
                             "#V|\n1710028798.000000|1.000000\n1710028798.000000|2.000000\n"
                             "1710028798.000000|3.000000\n1710028798.000000|4.000000\n"}}));
      continue;
    }
    // The input fails because its sink refused rows.
    EXPECT_FALSE(writer_->onEndFile(&info));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E Could not write output file " + dir_ + path + ": " + fsErrorText(EIO),
                  "E Lost 2 rows of input file in.mf4",
                  "W Rows of input file in.mf4 taken out of the output: it did not finish"}));
    // The failed input's rows are taken out, leaving no file behind.
    EXPECT_TRUE(tree().empty());
  }
}

// A file written through a short-lived failure stays failed: later rows, also of the next input
// that continues it, are counted as lost and reported without a second message.
TEST_F(OutputWriterTest, FailedFileRefusesLaterRowsOfContinuedInputs) {
  // One message whose file cannot be made while "D_out" is a plain file.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  // A file where the device folder goes makes the first input's file fail.
  std::ofstream(dir_ + "D_out") << "a file where the device folder should be";
  LogCapture log;
  makeWriter();
  FileInfo info;
  info.serialNumber = "D";
  info.session = 1;
  info.split = 1;
  info.inputPath = "one.mf4";
  // This call is checked to succeed: the failure shows when the file is made, not when the input
  // starts.
  ASSERT_TRUE(writer_->onNewFile(&info, 0));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  // The first input fails with its one row lost.
  EXPECT_FALSE(writer_->onEndFile(&info));
  // The obstacle is gone, but the file stays failed for the input that continues it.
  fs::remove(dir_ + "D_out");
  info.split = 2;
  info.inputPath = "two.mf4";
  // continues is 1, so this input continues the failed file rather than starting a fresh one.
  ASSERT_TRUE(writer_->onNewFile(&info, 1));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({2})));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({3})));
  EXPECT_FALSE(writer_->onEndFile(&info));
  // One line of the first input's failure, one of its lost row, and this input's loss only: no
  // second failure message.
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines().back(), "E Lost 2 rows of input file two.mf4");
  EXPECT_TRUE(tree().empty());
}

// Rows of an input are in their files when its end-file event answers, also while the files
// stay open for the next input (with syncFiles they are on disk, with their new folders, once the
// batch of inputs is committed).
TEST_F(OutputWriterTest, EndOfInputWritesItsRows) {
  // The rows must be readable after onEndFile whether or not syncFiles is on.
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    can_.clear();
    MessageDb* db = newDb(DbBusType::Can, &can_, 1);
    addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
    makeWriter();
    // Set before the first input so every file and folder of it follows this setting.
    writer_->setSyncFiles(sync);
    newFile("D", 1, 1);
    for (int i = 0; i < 3; ++i) {
      frame(canFrame(kBeforeMidnight + 0.5 * i, 1, 1, false, bytes({i})));
    }
    FileInfo info;
    EXPECT_TRUE(writer_->onEndFile(&info));
    // With syncFiles the rows go to disk with the batch of inputs, committed here.
    EXPECT_EQ(writer_->flushDeletes(), 0);
    // After the commit no folder waits for a sync and no input is left uncommitted.
    EXPECT_TRUE(writer_->folder().unsyncedFolders().empty());
    EXPECT_EQ(writer_->folder().uncommittedInputs(), 0u);
    // Read while the writer is still alive and the file may still be open, not through tree(),
    // which would close it first.
    std::ifstream in(dir_ + "D_out/CAN1_A/2024/03/09/00000001_00000001.csv");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "t,V\n1710028798.000000,0.000000\n1710028798.500000,1.000000\n"
              "1710028799.000000,2.000000\n");
    // The writer is destroyed by hand because tree() is not called in this loop.
    writerDestroy(writer_);
    writer_ = nullptr;
    for (MessageDb* made : dbs_) dbDestroy(made);
    dbs_.clear();
  }
}

// An input that failed part way in the reader (memory ran out, a stage refused a record) ends
// with `abandoned`: its rows are taken out of the file it shares with the input before it, and
// the file only it wrote is removed.
TEST_F(OutputWriterTest, AbandonedInputLeavesNoRows) {
  // A is written by both inputs; B only by the second, abandoned one.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  addSignal(&addMessage(db, "B", canMessageKey(2, false))->signals, "W", field(0, 8, 0, 0));
  makeWriter();
  newFile("D", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  FileInfo first;
  EXPECT_TRUE(writer_->onEndFile(&first));
  // The second input continues the first, so with concat its row of A goes into the same file.
  newFile("D", 1, 2, true);
  frame(canFrame(kBeforeMidnight + 0.5, 1, 1, false, bytes({2})));
  frame(canFrame(kBeforeMidnight + 0.5, 1, 2, false, bytes({3})));
  FileInfo second;
  // abandoned marks the input as failed in the reader; its result is not checked.
  second.abandoned = true;
  (void)writer_->onEndFile(&second);
  // Only the first input's row is left in A's file, and B's file, made by the abandoned input
  // alone, is gone.
  EXPECT_EQ(tree(),
            (std::map<std::string, std::string>{{"D_out/CAN1_A/2024/03/09/00000001_00000001.csv",
                                                 "t,V\n1710028798.000000,1.000000\n"}}));
}

// An input whose path names another file by the time its device folder is locked is skipped: its
// rows are refused without a loss reported and nothing is written.
TEST_F(OutputWriterTest, InputReplacedBeforeItsFirstRowIsSkippedWithoutLoss) {
  // The input must still be the file its device and inode were taken from when the device folder
  // is locked.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  makeWriter();
  // The input lives in the scratch folder, so it shows up in tree() below.
  const std::string input = dir_ + "in.mf4";
  std::ofstream(input) << "opened";
  // The device and inode recorded here identify the file the reader opened.
  struct stat st {};
  ASSERT_EQ(::stat(input.c_str(), &st), 0);
  FileInfo info;
  info.serialNumber = "D";
  info.session = 1;
  info.split = 1;
  info.inputPath = "in.mf4";
  info.inputFullPath = input;
  info.inputDevice = st.st_dev;
  info.inputInode = st.st_ino;
  std::ofstream(dir_ + "new.mf4") << "replacement";
  // rename puts a new file at the same path, with another inode.
  ASSERT_EQ(::rename((dir_ + "new.mf4").c_str(), input.c_str()), 0);
  // The level lets warnings through, so the skip message is captured.
  LogCapture log(kLogWarning);
  // Starting the input still succeeds; the check happens later.
  EXPECT_TRUE(writer_->onNewFile(&info, false));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  frame(canFrame(kBeforeMidnight + 1, 1, 1, false, bytes({2})));
  EXPECT_TRUE(writer_->onEndFile(&info));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "W Input file in.mf4 was removed or replaced while this run waited "
                             "for its output folder: skipped"}));
  // Only the input file, now holding the replacement text: no output folder or row was written.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"in.mf4", "replacement"}}));
}

// The device folder being written is locked (flock on the folder itself); moving to another
// device releases it.
TEST_F(OutputWriterTest, DeviceFolderIsLockedWhileWritten) {
  // A message whose frames make the writer lock the device folder.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  // Opens the folder anew and tries a non-blocking exclusive flock. flock locks belong to the open
  // file description, so this fails while the writer holds the lock even in the same process.
  const auto lockable = [this](const std::string& folder) {
    const int fd = open((dir_ + folder).c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    // true means nobody held the lock; it is released again by close.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  makeWriter();
  newFile("D1", 1, 1);
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({1})));
  // Held from the first frame of D1.
  EXPECT_FALSE(lockable("D1_out"));
  newFile("D2", 1, 1);
  // Starting D2's input released D1's folder.
  EXPECT_TRUE(lockable("D1_out"));
  frame(canFrame(kBeforeMidnight, 1, 1, false, bytes({2})));
  EXPECT_FALSE(lockable("D2_out"));
  // Destroying the writer releases the last lock.
  writerDestroy(writer_);
  writer_ = nullptr;
  EXPECT_TRUE(lockable("D2_out"));
}

// A writer that needs a device folder another run holds says so once and waits for it, from the
// new input on when the folder exists.
TEST_F(OutputWriterTest, SecondWriterOfADeviceFolderWaits) {
  // Another descriptor holds an exclusive flock on "D_out" before the writer starts, as another
  // run would.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  addSignal(&addMessage(db, "A", canMessageKey(1, false))->signals, "V", field(0, 8, 0, 0));
  fs::create_directories(dir_ + "D_out");
  const int held = open((dir_ + "D_out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // Blocking lock: nothing else holds it yet.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  LogCapture log(3);
  makeWriter();
  // Atomic because the writing thread sets it while the main thread reads it.
  std::atomic<bool> done{false};
  std::thread writing([&] {
    newFile("D", 1, 1);
    BusFrame f = canFrame(kBeforeMidnight, 1, 1, false, bytes({1}));
    writer_->onFrame(&f);
    done = true;
  });
  // The writer must still be waiting after 200 ms, so done stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // Closing the only descriptor of the lock releases it and lets the writer go on.
  close(held);
  writing.join();
  // The wait is reported once, not on every retry.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"I Waiting for another run that writes " + dir_ + "D_out"});
  EXPECT_EQ(tree().at("D_out/CAN1_A/2024/03/09/00000001_00000001.csv"),
            "t,V\n1710028798.000000,1.000000\n");
}

TEST_F(OutputWriterTest, OpenFileLimitClosesAndReopensWithoutLoss) {
  // Three messages that take turns, one more than the open-file limit.
  MessageDb* db = newDb(DbBusType::Can, &can_, 1);
  for (int id = 1; id <= 3; ++id) {
    const std::string name = "M" + std::to_string(id);
    addSignal(&addMessage(db, name, canMessageKey(id, false))->signals, "V", field(0, 8, 0, 0));
  }
  makeWriter();
  // At most two files open: each new file beyond that closes another, and its next row reopens it.
  writer_->router().setMaxOpenFiles(2);
  newFile("D", 1, 1);
  for (int round = 0; round < 3; ++round) {
    for (int id = 1; id <= 3; ++id) {
      frame(canFrame(kBeforeMidnight, 1, id, false, bytes({10 * round + id})));
      // Checked after every frame, so the limit holds at each step.
      EXPECT_LE(writer_->router().openPaths().size(), 2u);
    }
  }
  // Three files in all, even though files were reopened many times.
  EXPECT_EQ(writerStats(writer_)->files, 3u);  // reopening is not a new file
  const auto files = tree();
  ASSERT_EQ(files.size(), 3u);
  // M2's rows from all three rounds are in one file, none lost on closing and reopening.
  EXPECT_EQ(files.at("D_out/CAN1_M2/2024/03/09/00000001_00000001.csv"),
            "t,V\n1710028798.000000,2.000000\n1710028798.000000,12.000000\n"
            "1710028798.000000,22.000000\n");
}

// A null writer gives null stats, and destroying it does nothing; TearDown relies on this after
// tree() set writer_ to null.
TEST(OutputWriterStats, NullWriter) {
  EXPECT_EQ(writerStats(nullptr), nullptr);
  writerDestroy(nullptr);
}

}  // namespace
