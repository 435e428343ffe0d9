#include "app/csv_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/string_append.h"
#include "tests/support/scratch_dir.h"

namespace {

class CsvFileTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = dir_ + "/out"; }
  std::string contents() const {
    std::ifstream in(base_ + ".csv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeRaw(const std::string& text) const {
    std::ofstream(base_ + ".csv", std::ios::binary) << text;
  }

  testsupport::ScratchDir scratch_{"csv_file_test_"};
  const std::string dir_ = scratch_.path();
  std::string base_;
};

struct RowCase {
  const char* label;
  std::vector<const char*> names;
  std::vector<double> values;
  double time;
  const char* expected;
};

TEST_F(CsvFileTest, WritesHeaderAndRowsByteExact) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RowCase> cases = {
      {"no columns", {}, {}, 1.0, "t\n1.000000\n"},
      {"one value", {"a"}, {2.5}, 600.25, "t,a\n600.250000,2.500000\n"},
      {"nan and negatives", {"x", "y"}, {12.5, nan}, 12.25, "t,x,y\n12.250000,12.500000,NaN\n"},
      {"infinities",
       {"p", "n", "m"},
       {inf, -inf, -0.5},
       0.0,
       "t,p,n,m\n0.000000,Inf,-Inf,-0.500000\n"},
      {"nine values",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       3.0,
       "t,a,b,c,d,e,f,g,h,i\n3.000000,1.000000,2.000000,3.000000,4.000000,5.000000,6.000000,"
       "7.000000,8.000000,9.000000\n"},
      {"twelve values",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -12},
       1.5,
       "t,a,b,c,d,e,f,g,h,i,j,k,l\n1.500000,1.000000,2.000000,3.000000,4.000000,5.000000,"
       "6.000000,7.000000,8.000000,9.000000,10.000000,11.000000,-12.000000\n"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.label);
    CsvFile* f =
        csvCreate(base_.c_str(), c.names.data(), static_cast<std::uint32_t>(c.names.size()));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(
        csvWriteRow(f, c.values.data(), static_cast<std::uint32_t>(c.values.size()), c.time));
    csvClose(f);
    EXPECT_EQ(contents(), c.expected);
  }
}

// Values are formatted without going through the printf machinery: the text must be the one
// "%f" of stb_sprintf gives, byte for byte.
TEST(CsvFormatValue, MatchesStbSprintfFixedNotation) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                0.1,
                                1e-6,
                                5e-7,
                                4.9999999e-7,
                                1e-7,
                                -1e-9,
                                0.0000005,
                                0.9999995,
                                9.9999995,
                                99.9999995,
                                0.125,
                                123456.7890125,
                                1e15,
                                1e16,
                                1e17,
                                1e18,
                                9.999999999999999e18,
                                1e19,
                                1e20,
                                1e22,
                                1e23,
                                1e300,
                                1.7976931348623157e308,
                                4.9406564584124654e-324,
                                2.2250738585072014e-308,
                                9007199254740993.0,
                                9223372036854775808.0,
                                18446744073709551616.0};
  std::uint64_t nanBits = 0xFFF8000000000000ull;  // NaN with the sign bit set
  double negativeNaN = 0.0;
  std::memcpy(&negativeNaN, &nanBits, sizeof negativeNaN);
  values.push_back(negativeNaN);
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(-std::numeric_limits<double>::infinity());

  std::mt19937_64 random(20240309);
  for (int i = 0; i < 100000; ++i) {
    // Any bit pattern: every magnitude, denormals, NaN payloads.
    const std::uint64_t bits = random();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // Decimal values as scaled signals give them, and their neighbours: the rounding edges of
    // the sixth digit.
    const double scaled =
        static_cast<double>(static_cast<std::int64_t>(random() % 2000000001) - 1000000000) /
        std::pow(10.0, static_cast<int>(random() % 10));
    const double tie = (std::floor(scaled * 1e6) + 0.5) / 1e6;
    for (double x : {scaled, tie}) {
      values.push_back(x);
      values.push_back(std::nextafter(x, HUGE_VAL));
      values.push_back(std::nextafter(x, -HUGE_VAL));
    }
    // Whole numbers up to and past 2^53 and 2^64, and times in seconds with fractions.
    values.push_back(static_cast<double>(random() >> (random() % 64)));
    values.push_back(1.7e9 + static_cast<double>(random() % 100000000) / 1e7);
  }

  char text[kCsvValueTextMax];
  int mismatches = 0;
  for (double v : values) {
    std::string expected;
    strAppendFormat(&expected, "%f", v);
    const std::string got(text, csvFormatValue(v, text));
    if (got != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "value " << std::hexfloat << v << ": \"" << got << "\", expected \""
                    << expected << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(CsvFileTest, ColumnsRepeatingTheirValueOnlyWhenEqualBitForBit) {
  // Texts of a column are remembered between rows: 0 and -0, NaNs of either sign and long
  // texts must still print as their own values.
  const char* names[] = {"a", "b", "c"};
  CsvFile* f = csvCreate(base_.c_str(), names, 3);
  ASSERT_NE(f, nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double rows[][3] = {
      {0.0, nan, 1e30}, {-0.0, nan, 1e30}, {0.0, -nan, 1e30}, {0.0, -nan, 2.5}, {1.0, 0.0, 1e30}};
  for (const auto& r : rows) EXPECT_TRUE(csvWriteRow(f, r, 3, 1.0));
  csvClose(f);
  const std::string big = "1000000000000000019000000000000.000000";  // stb's digits of 1e30
  EXPECT_EQ(contents(), "t,a,b,c\n1.000000,0.000000,NaN," + big + "\n1.000000,-0.000000,NaN," +
                            big + "\n1.000000,0.000000,-NaN," + big +
                            "\n1.000000,0.000000,-NaN,2.500000\n1.000000,1.000000,0.000000," + big +
                            "\n");
}

TEST_F(CsvFileTest, RowOfWrongWidthIsRefusedWhole) {
  const char* names[] = {"a", "b"};
  CsvFile* f = csvCreate(base_.c_str(), names, 2);
  ASSERT_NE(f, nullptr);
  const double three[] = {1, 2, 3};
  EXPECT_FALSE(csvWriteRow(f, three, 3, 1.0));
  EXPECT_FALSE(csvWriteRow(f, three, 1, 1.0));
  EXPECT_FALSE(csvWriteRow(nullptr, three, 2, 1.0));
  EXPECT_TRUE(csvWriteRow(f, three, 2, 1.0));
  csvClose(f);
  EXPECT_EQ(contents(), "t,a,b\n1.000000,1.000000,2.000000\n");
}

// The writeback of a file begins once writebackBytes were written since the last one: just
// below that nothing is handed on, at it and just above it everything written so far is.
TEST_F(CsvFileTest, WritebackBeginsEveryWritebackBytes) {
  const char* names[] = {"V"};
  const double value = 12.5;
  CsvFile* probe = csvCreate(base_.c_str(), names, 1);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(csvFlush(probe));
  const std::uint64_t header = probe->written();
  ASSERT_TRUE(csvWriteRow(probe, &value, 1, 1.0));
  ASSERT_TRUE(csvFlush(probe));
  const std::uint64_t row = probe->written() - header;
  ASSERT_TRUE(csvClose(probe));
  struct Case {
    std::uint64_t every;
    std::uint64_t from;  // writebackFrom after the row
  } cases[] = {{row + 1, header}, {row, header + row}, {row - 1, header + row}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.every);
    CsvFile* f = csvCreate(base_.c_str(), names, 1);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(csvFlush(f));
    f->setWriteback(c.every);
    ASSERT_TRUE(csvWriteRow(f, &value, 1, 1.0));
    ASSERT_TRUE(csvFlush(f));
    EXPECT_EQ(f->writebackFrom(), c.from);
    ASSERT_TRUE(csvClose(f));
  }
}

TEST_F(CsvFileTest, CreateEmptiesExistingFileAndAppendKeepsIt) {
  writeRaw("old content\n");
  const char* names[] = {"v"};
  CsvFile* f = csvCreate(base_.c_str(), names, 1);
  ASSERT_NE(f, nullptr);
  const double one = 1.0;
  csvWriteRow(f, &one, 1, 10.0);
  csvClose(f);

  // Reopening for appending adds rows without a second header.
  f = csvAppend(base_.c_str(), 1);
  ASSERT_NE(f, nullptr);
  const double two = 2.0;
  EXPECT_TRUE(csvWriteRow(f, &two, 1, 11.0));
  csvClose(f);
  EXPECT_EQ(contents(), "t,v\n10.000000,1.000000\n11.000000,2.000000\n");
}

TEST_F(CsvFileTest, OpenFailuresYieldNull) {
  EXPECT_EQ(csvCreate(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(csvCreate((dir_ + "/missing/x").c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(csvAppend((dir_ + "/missing/x").c_str(), 1), nullptr);
  EXPECT_EQ(csvAppend(nullptr, 1), nullptr);
  csvClose(nullptr);
}

TEST_F(CsvFileTest, WideRowsKeepEveryValueInOrder) {
  // Widths around the point where a row no longer fits one formatting call.
  for (std::uint32_t count : {63u, 64u, 65u, 128u, 129u, 300u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> nameText;
    std::vector<const char*> names;
    std::vector<double> values;
    std::string header = "t";
    std::string row = std::to_string(-1.25);
    for (std::uint32_t i = 0; i < count; ++i) nameText.push_back("s" + std::to_string(i));
    for (std::uint32_t i = 0; i < count; ++i) {
      names.push_back(nameText[i].c_str());
      values.push_back(i * 0.5 - 7);
      header += "," + nameText[i];
      row += "," + std::to_string(values.back());
    }
    CsvFile* f = csvCreate(base_.c_str(), names.data(), count);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(csvWriteRow(f, values.data(), count, -1.25));
    csvClose(f);
    EXPECT_EQ(contents(), header + "\n" + row + "\n");
  }
}

// A row is formatted without a check per value when the room left in the buffer holds the longest
// text of every column; with less room each value checks for it and the whole rows go to the
// file first. Rows of the longest texts land whole with the room left just below, at and just above
// that of two and of three values (the sanitizers catch a text written beyond the buffer).
TEST_F(CsvFileTest, LongestRowsAroundTheRoomLeftInTheBuffer) {
  const char* probeNames[] = {"a"};
  CsvFile* probe = csvCreate(base_.c_str(), probeNames, 1);
  ASSERT_NE(probe, nullptr);
  const std::size_t capacity = probe->bufferCapacity();
  csvClose(probe);
  constexpr std::size_t kRoom = kCsvValueTextMax + 2;  // a separator, a text and the line end
  const double longest = -std::numeric_limits<double>::max();
  std::string longestText;
  strAppendFormat(&longestText, "%f", longest);
  const std::string row = longestText + "," + longestText + "," + longestText + "\n";
  // From the room of one value (the least a new file leaves) to just above that of a whole row.
  for (const std::size_t gap : {kRoom, kRoom + 1, 2 * kRoom - 1, 2 * kRoom, 2 * kRoom + 1,
                                3 * kRoom - 1, 3 * kRoom, 3 * kRoom + 1}) {
    SCOPED_TRACE(gap);
    // The header "t,<a>,b\n" leaves `gap` bytes of the buffer for the first row.
    const std::string a(capacity - gap - 5, 'a');
    const char* names[] = {a.c_str(), "b"};
    CsvFile* f = csvCreate(base_.c_str(), names, 2);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->bufferCapacity() - f->buffered(), gap);
    const double values[] = {longest, longest};
    EXPECT_TRUE(csvWriteRow(f, values, 2, longest));
    EXPECT_TRUE(csvWriteRow(f, values, 2, longest));
    EXPECT_TRUE(csvClose(f));
    ASSERT_EQ(contents(), "t," + a + ",b\n" + row + row);
  }
}

// A write that fails part-way (here the file size limit, as a full disk does): the part of a
// row that got in is taken back, so the file ends after its last whole row; the rows that did
// not get in are counted as lost, and so is every later row.
TEST_F(CsvFileTest, FailedWriteLeavesWholeRowsAndCountsTheLostOnes) {
  struct sigaction ignore {};
  struct sigaction savedAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // 100000 bytes cut a row; 3 bytes cut the header, so the file ends empty.
  for (const rlim_t limit : {rlim_t{100000}, rlim_t{3}}) {
    SCOPED_TRACE(limit);
    const char* names[] = {"a", "b"};
    CsvFile* f = csvCreate(base_.c_str(), names, 2);
    ASSERT_NE(f, nullptr);
    struct rlimit small = saved;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    constexpr int kRows = 10000;
    std::vector<std::string> expected;
    int accepted = 0;
    for (int i = 0; i < kRows; ++i) {
      const double values[] = {i * 0.5, -1.0 * i};
      accepted += csvWriteRow(f, values, 2, 1000.0 + i) ? 1 : 0;
      std::string row;
      strAppendFormat(&row, "%f,%f,%f", 1000.0 + i, i * 0.5, -1.0 * i);
      expected.push_back(row);
    }
    EXPECT_FALSE(csvFlush(f));
    EXPECT_EQ(f->error(), EFBIG);
    EXPECT_LT(accepted, kRows);
    const std::uint64_t lost = csvTakeLostRows(f);
    EXPECT_EQ(csvTakeLostRows(f), 0u);
    EXPECT_FALSE(csvClose(f));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    const std::string text = contents();
    EXPECT_LE(text.size(), limit);
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    if (limit < 6) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(lost, static_cast<std::uint64_t>(kRows));
      continue;
    }
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[0], "t,a,b");
    for (std::size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i - 1]);
    EXPECT_EQ(lines.size() - 1 + lost, static_cast<std::uint64_t>(kRows));
  }
  sigaction(SIGXFSZ, &savedAction, nullptr);
}

TEST_F(CsvFileTest, BufferIsReusedAndGrowsOnlyForARowLongerThanItself) {
  // 200 values of 1e300 make a row of about 64 KB, longer than the buffer.
  constexpr std::uint32_t kCount = 200;
  std::vector<std::string> nameText;
  std::vector<const char*> names;
  for (std::uint32_t i = 0; i < kCount; ++i) nameText.push_back("s" + std::to_string(i));
  for (const std::string& n : nameText) names.push_back(n.c_str());
  CsvFile* f = csvCreate(base_.c_str(), names.data(), kCount);
  ASSERT_NE(f, nullptr);
  const std::vector<double> wide(kCount, 1e300);
  const std::vector<double> narrow(kCount, 1.0);
  ASSERT_TRUE(csvWriteRow(f, narrow.data(), kCount, 0));
  ASSERT_TRUE(csvWriteRow(f, wide.data(), kCount, 1));
  const char* storage = f->bufferData();
  const std::size_t capacity = f->bufferCapacity();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(csvWriteRow(f, narrow.data(), kCount, i));
  ASSERT_TRUE(csvWriteRow(f, wide.data(), kCount, 2));
  EXPECT_EQ(f->bufferData(), storage);
  EXPECT_EQ(f->bufferCapacity(), capacity);
  ASSERT_TRUE(csvClose(f));

  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::stringstream ss(contents());
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }();
  ASSERT_EQ(lines.size(), 1u + 1u + 1u + 200u + 1u);
  std::string big;
  strAppendFormat(&big, "%f", 1e300);
  std::string wideRow = "2.000000";
  for (std::uint32_t i = 0; i < kCount; ++i) wideRow += "," + big;
  EXPECT_EQ(lines.back(), wideRow);
  EXPECT_EQ(lines[1].substr(0, 17), "0.000000,1.000000");
}

}  // namespace
