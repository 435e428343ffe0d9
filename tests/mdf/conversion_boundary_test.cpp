// Value conversions at the ends of their tables, read through a record cursor.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "input/mdf/mdf_reader.h"
#include "input/mdf/mdf_stream.h"
#include "tests/mdf/mdf_bytes.h"

namespace {

// The engineering values of an 8-bit unsigned channel holding each of xs, converted by the
// conversion that `conversion` writes into the file.
std::vector<double> converted(const std::vector<int>& xs,
                              std::uint64_t (*conversion)(mdfbytes::File&)) {
  mdfbytes::File f;
  mdfbytes::File::Cn c;
  c.name = f.tx("Value");
  c.conversion = conversion(f);
  std::string records;
  for (int x : xs) records += mdfbytes::Data().u8(static_cast<std::uint64_t>(x)).b;
  const std::uint64_t cg = f.cg(0, f.cn(c), f.tx("Group"), 0, xs.size(), 0, 1, 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  EXPECT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::IChannelGroup* group = dg->ChannelGroups()[0];
  mdf::RecordStream stream(reader, 255);
  stream.Prepare(*dg);
  mdf::RecordCursor& cursor = stream.Open(*group);
  mdf::ChannelReader value(cursor, *group->Channels()[0]);
  std::vector<double> out;
  while (cursor.Next()) out.push_back(value.EngValue<double>());
  return out;
}

// A key given twice at an end of the table: at or below the first key the table gives the first
// value, at or above the last key the last value, so an input equal to a doubled end key takes
// the outer one of its two values; inside the table the inputs around the doubled key interpolate
// (or round) to its inner neighbours as usual.
TEST(ConversionBoundary, TablesWithADoubledKeyAtEitherEnd) {
  struct Case {
    const char* name;
    std::uint64_t (*conversion)(mdfbytes::File&);
    std::vector<int> xs;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"interpolated, last key twice",
       [](mdfbytes::File& f) {
         return f.cc(4, {0, 100, 10, 200, 10, 300});
       },
       {0, 5, 9, 10, 11},
       {100, 150, 190, 300, 300}},
      {"nearest, last key twice",
       [](mdfbytes::File& f) {
         return f.cc(5, {0, 1, 10, 2, 10, 3});
       },
       {4, 6, 10, 11},
       {1, 2, 3, 3}},
      {"interpolated, first key twice",
       [](mdfbytes::File& f) {
         return f.cc(4, {2, 100, 2, 150, 12, 250});
       },
       {0, 2, 7, 12},
       {100, 100, 200, 250}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted(c.xs, c.conversion), c.want);
  }
}

// A bit-field text table: each mask picks its bits of the raw value, whose own value-to-text
// table names them; the names of the parts that have one are joined by '|'.
TEST(ConversionBoundary, BitFieldTextTablesNameEachMaskedPart) {
  mdfbytes::File f;
  const std::uint64_t low = f.cc(7, {1}, {f.tx("on"), 0});
  const std::uint64_t mode = f.cc(7, {2, 4}, {f.tx("A"), f.tx("B"), 0});
  const std::uint64_t bits = f.cc(
      11, {std::bit_cast<double>(std::uint64_t{0x01}), std::bit_cast<double>(std::uint64_t{0x06})},
      {low, mode});
  mdfbytes::File::Cn c;
  c.name = f.tx("Flags");
  c.conversion = bits;
  const std::vector<int> xs = {0, 1, 2, 5, 7};
  std::string records;
  for (int x : xs) records += mdfbytes::Data().u8(static_cast<std::uint64_t>(x)).b;
  const std::uint64_t cg = f.cg(0, f.cn(c), f.tx("Group"), 0, xs.size(), 0, 1, 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0);
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
  mdf::ChannelObserverList observers;
  mdf::CreateChannelObserverForDataGroup(*dg, observers);
  ASSERT_TRUE(reader.ReadData(*dg));
  ASSERT_EQ(observers.size(), 1u);
  std::vector<std::string> got;
  for (std::uint64_t i = 0; i < xs.size(); ++i) {
    std::string text;
    observers[0]->GetEngValue(i, text);
    got.push_back(text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", "on", "A", "on|B", "on"}));
}

// A conversion must hold the values it declares: a linear conversion holding its two values
// declared as one, two or three is read with one of them missing, with both, or refused.
TEST(ConversionBoundary, ConversionsHoldTheValuesTheyDeclare) {
  for (int declared : {1, 2, 3}) {
    SCOPED_TRACE(declared);
    mdfbytes::File f;
    const std::uint64_t cc = f.cc(1, {100, 1});
    f.raw()[cc + 24 + 4 * 8 + 6] = static_cast<char>(declared);  // the value count
    mdfbytes::File::Cn c;
    c.name = f.tx("Value");
    c.conversion = cc;
    const std::uint64_t cg = f.cg(0, f.cn(c), f.tx("Group"), 0, 1, 0, 1, 0);
    const std::string file =
        f.finish(f.dg(0, cg, f.dt(mdfbytes::Data().u8(1).b), 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    if (declared == 3) {
      EXPECT_THROW(reader.ReadEverythingButData(), std::exception);
      continue;
    }
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
    mdf::ChannelObserverList observers;
    mdf::CreateChannelObserverForDataGroup(*dg, observers);
    ASSERT_TRUE(reader.ReadData(*dg));
    double v = 0;
    // With one value the conversion is not computable: the value is not valid.
    EXPECT_EQ(observers[0]->GetEngValue(0, v), declared == 2);
    if (declared == 2) {
      EXPECT_EQ(v, 101.0);
    }
  }
}

// Conversion types up to 11 (the bit-field text table) are taken; 12 and above are not: the
// channel is read without its conversion, with a warning naming the type.
TEST(ConversionBoundary, ConversionTypesAboveElevenAreRefused) {
  struct Case {
    int type;
    std::uint64_t (*conversion)(mdfbytes::File&);
  };
  const Case cases[] = {
      {10, [](mdfbytes::File& f) { return f.cc(10, {}); }},
      {11, [](mdfbytes::File& f) { return f.cc(11, {}); }},
      {12, [](mdfbytes::File& f) { return f.cc(12, {}); }},
      {13, [](mdfbytes::File& f) { return f.cc(13, {}); }},
  };
  for (const Case& c : cases) {
    const int type = c.type;
    SCOPED_TRACE(type);
    std::vector<std::string> warnings;
    mdf::MdfLogStream::SetLogFunction1(
        [&](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
          if (s >= mdf::MdfLogSeverity::kWarning) warnings.push_back(text);
        });
    const std::vector<double> got = converted({7}, c.conversion);
    mdf::MdfLogStream::ResetLogFunction();
    EXPECT_EQ(got, (std::vector<double>{7}));
    if (type <= 11) {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      EXPECT_NE(warnings[0].find("conversion type " + std::to_string(type) + " not supported"),
                std::string::npos)
          << warnings[0];
    }
  }
}

// A chain of conversions read once is shared by a longer chain that refers to its first block:
// the shared part is not read again, but evaluating runs through both. Nine conversions in a row
// (the deepest chain read) give the innermost value; ten or eleven give no value, as numbers and
// as texts.
TEST(ConversionBoundary, SharedConversionChainsAreEvaluatedToTheDeepestChain) {
  constexpr int kShared = 5;
  for (const int outer : {4, 5, 6}) {
    SCOPED_TRACE(kShared + outer);
    mdfbytes::File f;
    // The innermost adds 100; each one around it maps the value 1 to the one inside.
    std::uint64_t shared = f.cc(1, {100.0, 1.0});
    for (int k = 1; k < kShared; ++k) shared = f.cc(7, {1.0}, {shared, 0});
    std::uint64_t cc = shared;
    for (int k = 0; k < outer; ++k) cc = f.cc(7, {1.0}, {cc, 0});
    mdfbytes::File::Cn second;
    second.name = f.tx("Long");
    second.byteOffset = 1;
    second.conversion = cc;
    mdfbytes::File::Cn first;  // read first, so the shared chain is met at the outside first
    first.next = f.cn(second);
    first.name = f.tx("Short");
    first.conversion = shared;
    const std::uint64_t cg = f.cg(0, f.cn(first), f.tx("Group"), 0, 1, 0, 2, 0);
    const std::string file =
        f.finish(f.dg(0, cg, f.dt(mdfbytes::Data().u8(1).u8(1).b), 0), f.standardHistory(), 0);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    ASSERT_TRUE(reader.ReadEverythingButData());
    mdf::IDataGroup* dg = reader.GetHeader()->DataGroups()[0];
    mdf::ChannelObserverList observers;
    mdf::CreateChannelObserverForDataGroup(*dg, observers);
    ASSERT_TRUE(reader.ReadData(*dg));
    ASSERT_EQ(observers.size(), 2u);
    double v = 0;
    std::string text;
    EXPECT_TRUE(observers[0]->GetEngValue(0, v));
    EXPECT_EQ(v, 101.0);
    const bool deepest = kShared + outer <= 9;
    EXPECT_EQ(observers[1]->GetEngValue(0, v), deepest);
    EXPECT_EQ(v, deepest ? 101.0 : 0.0);
    EXPECT_EQ(observers[1]->GetEngValue(0, text), deepest);
    EXPECT_EQ(text, deepest ? "101" : "");
  }
}

}  // namespace
