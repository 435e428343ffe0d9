#include "app/csv_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

class CsvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/csv_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/out";
  }
  void TearDown() override {
    std::remove((base_ + ".csv").c_str());
    rmdir(dir_.c_str());
  }
  std::string contents() const {
    std::ifstream in(base_ + ".csv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeRaw(const std::string& text) const {
    std::ofstream(base_ + ".csv", std::ios::binary) << text;
  }

  std::string dir_;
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
      {"infinities", {"p", "n", "m"}, {inf, -inf, -0.5}, 0.0,
       "t,p,n,m\n0.000000,Inf,-Inf,-0.500000\n"},
      {"nine values", {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3.0,
       "t,a,b,c,d,e,f,g,h,i\n3.000000,1.000000,2.000000,3.000000,4.000000,5.000000,6.000000,"
       "7.000000,8.000000,9.000000\n"},
      {"twelve values", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -12}, 1.5,
       "t,a,b,c,d,e,f,g,h,i,j,k,l\n1.500000,1.000000,2.000000,3.000000,4.000000,5.000000,"
       "6.000000,7.000000,8.000000,9.000000,10.000000,11.000000,-12.000000\n"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.label);
    CsvFile* f = csvCreate(base_.c_str(), c.names.data(), static_cast<std::uint32_t>(c.names.size()));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(csvWriteRow(f, c.values.data(), static_cast<std::uint32_t>(c.values.size()), c.time));
    csvClose(f);
    EXPECT_EQ(contents(), c.expected);
  }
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

TEST_F(CsvFileTest, RowBufferIsReusedOnceGrown) {
  const char* names[] = {"a", "b", "c"};
  CsvFile* f = csvCreate(base_.c_str(), names, 3);
  ASSERT_NE(f, nullptr);
  const double wide[] = {1e300, -1e300, 1e300};  // a row far longer than the first capacity
  ASSERT_TRUE(csvWriteRow(f, wide, 3, 1e300));
  const char* storage = f->rowBuffer.data();
  const std::size_t capacity = f->rowBuffer.capacity();
  const double narrow[] = {1, 2, 3};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(csvWriteRow(f, narrow, 3, i));
  ASSERT_TRUE(csvWriteRow(f, wide, 3, 1e300));
  EXPECT_EQ(f->rowBuffer.data(), storage);
  EXPECT_EQ(f->rowBuffer.capacity(), capacity);
  csvClose(f);
}

}  // namespace
