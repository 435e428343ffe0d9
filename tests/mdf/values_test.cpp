// Decoding of channel values from hand-built records: byte orders, bit offsets, signs, floats,
// wide fields, byte arrays, conversions and invalidation bits.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "input/mdf/mdf_reader.h"
#include "input/mdf/mdf_stream.h"
#include "tests/mdf/mdf_bytes.h"

using mdfbytes::bytes;
using mdfbytes::Data;
using mdfbytes::File;

namespace {

constexpr std::uint64_t kWide = 0xFEDCBA9876543210ull;

// Record of 40 data bytes and 1 invalidation byte.
std::string record(std::uint16_t first, std::uint8_t inval, bool ide) {
  Data r;
  r.u16(first);                // 0-1   u16 LE
  r.raw(bytes({0x12, 0x34}));  // 2-3   BE, bit offset 4, 8 bits -> 0x23
  r.u8(0xE3);                  // 4     low nibble 3 (signed 3), high nibble 0xE (signed -2)
  r.raw(bytes({0xFF, 0xFE}));  // 5-6   BE signed 16 -> -2
  float f = 1.5f;
  std::uint32_t fb;
  std::memcpy(&fb, &f, 4);
  r.u32(fb);  // 7-10  float LE
  double d = -2.25;
  std::uint64_t db;
  std::memcpy(&db, &d, 8);
  for (int i = 7; i >= 0; --i) r.u8(db >> (8 * i));     // 11-18 double BE
  r.raw(bytes({0x23, 0x01, 0x00, ide ? 0x80 : 0x00}));  // 19-22 29-bit id 0x123, bit 31 = ide
  // 23-31: 64-bit value at bit offset 4, spanning nine bytes, junk 0xA in the low nibble.
  r.u8(((kWide & 0xF) << 4) | 0xA);
  for (int i = 0; i < 7; ++i) r.u8((kWide >> (4 + 8 * i)) & 0xFF);
  r.u8(kWide >> 60);
  r.raw("ABCD");  // 32-35 byte array
  r.u32(1000);    // 36-39 u32 with conversions
  r.u8(inval);    // 40    invalidation byte
  return r.b;
}

std::string buildValuesFile() {
  File f;
  auto rx = f.tx("Rx");
  auto txText = f.tx("Tx");
  auto valueToText = f.cc(7, {0, 1}, {rx, txText, 0});
  auto linear = f.cc(1, {2.0, 0.5});
  auto rational = f.cc(2, {0, 1, 0, 0, 0, 2});
  auto zeroDen = f.cc(2, {0, 1, 0, 0, 0, 0});
  auto masterCc = f.cc(1, {0.0, 0.1});

  struct Def {
    const char* name;
    File::Cn cn;
  };
  auto cn = [](std::uint8_t dataType, std::uint32_t byteOffset, std::uint8_t bitOffset,
               std::uint32_t bitCount) {
    File::Cn c;
    c.dataType = dataType;
    c.byteOffset = byteOffset;
    c.bitOffset = bitOffset;
    c.bitCount = bitCount;
    return c;
  };
  std::vector<Def> defs = {
      {"u16le", cn(0, 0, 0, 16)},     {"be8at4", cn(1, 2, 4, 8)},      {"s4low", cn(2, 4, 0, 4)},
      {"s4high", cn(2, 4, 4, 4)},     {"s16be", cn(3, 5, 0, 16)},      {"f32le", cn(4, 7, 0, 32)},
      {"f64be", cn(5, 11, 0, 64)},    {"id29", cn(0, 19, 0, 29)},      {"ide", cn(0, 22, 7, 1)},
      {"wide", cn(0, 23, 4, 64)},     {"array", cn(10, 32, 0, 32)},    {"linear", cn(0, 36, 0, 32)},
      {"rational", cn(0, 36, 0, 32)}, {"zeroden", cn(0, 36, 0, 32)},   {"dir", cn(0, 22, 7, 1)},
      {"inval", cn(0, 0, 0, 16)},     {"allinvalid", cn(0, 0, 0, 16)}, {"master", cn(0, 0, 0, 0)},
  };
  for (auto& d : defs) {
    std::string n = d.name;
    if (n == "linear") d.cn.conversion = linear;
    if (n == "rational") d.cn.conversion = rational;
    if (n == "zeroden") d.cn.conversion = zeroDen;
    if (n == "dir") d.cn.conversion = valueToText;
    if (n == "inval") {
      d.cn.flags = 0x02;
      d.cn.invalBit = 3;
    }
    if (n == "allinvalid") d.cn.flags = 0x01;
    if (n == "master") {
      d.cn.type = 3;
      d.cn.sync = 1;
      d.cn.conversion = masterCc;
    }
  }
  std::uint64_t next = 0;
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    File::Cn c = it->cn;
    c.next = next;
    c.name = f.tx(it->name);
    next = f.cn(c);
  }
  auto data = f.dt(record(0x1234, 0x08, false) + record(0x0001, 0x00, true));
  auto cg = f.cg(0, next, f.tx("values"), 0, 2, 0, 40, 1);
  auto dg = f.dg(0, cg, data, 0);
  return f.finish(dg, f.standardHistory(), 0);
}

struct Read {
  std::unique_ptr<mdf::MdfReader> reader;
  mdf::ChannelObserverList observers;
  std::map<std::string, const mdf::IChannelObserver*> byName;
};

Read readAll(const std::string& file) {
  Read r;
  r.reader = std::make_unique<mdf::MdfReader>(mdfbytes::streamOf(file));
  EXPECT_NE(r.reader->GetFile(), nullptr);
  r.reader->ReadEverythingButData();
  for (mdf::IDataGroup* dg : r.reader->GetHeader()->DataGroups()) {
    mdf::CreateChannelObserverForDataGroup(*dg, r.observers);
    r.reader->ReadData(*dg);
  }
  for (const auto& o : r.observers) r.byName[o->Name()] = o.get();
  return r;
}

TEST(ChannelValues, DecodesEveryLayoutOfTheRecord) {
  Read r = readAll(buildValuesFile());
  struct Case {
    const char* name;
    std::uint64_t sample;
    double eng;
    bool valid;
  };
  const Case cases[] = {
      {"u16le", 0, 0x1234, true},  {"u16le", 1, 1, true},     {"be8at4", 0, 0x23, true},
      {"s4low", 0, 3, true},       {"s4high", 0, -2, true},   {"s16be", 0, -2, true},
      {"f32le", 0, 1.5, true},     {"f64be", 1, -2.25, true}, {"id29", 0, 0x123, true},
      {"ide", 1, 1, true},         {"ide", 0, 0, true},       {"linear", 0, 502, true},
      {"rational", 1, 500, true},  {"zeroden", 0, 0, false},  {"dir", 1, 1, true},
      {"inval", 0, 0x1234, false}, {"inval", 1, 1, true},     {"allinvalid", 1, 1, false},
      {"master", 0, 0.0, true},    {"master", 1, 0.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " sample " + std::to_string(c.sample));
    ASSERT_TRUE(r.byName.count(c.name));
    double v = -99;
    EXPECT_EQ(r.byName[c.name]->GetEngValue(c.sample, v), c.valid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(v, c.eng);
    }
    // The bulk call decodes in its own loop; it must agree with the single value.
    std::vector<double> bulk;
    std::vector<bool> valid = r.byName[c.name]->GetEngSamples(bulk);
    ASSERT_EQ(bulk.size(), 2u);
    EXPECT_EQ(valid[c.sample], c.valid);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(bulk[c.sample], c.eng);
    }
  }
  // A 64-bit field over nine bytes stays exact as an integer.
  std::uint64_t wide = 0;
  EXPECT_TRUE(r.byName["wide"]->GetChannelValue(0, wide));
  EXPECT_EQ(wide, kWide);
  // Value-to-text: the text for text requests, the raw value for numbers.
  std::string text;
  EXPECT_TRUE(r.byName["dir"]->GetEngValue(1, text));
  EXPECT_EQ(text, "Tx");
  EXPECT_TRUE(r.byName["dir"]->GetEngValue(0, text));
  EXPECT_EQ(text, "Rx");
  std::vector<std::uint8_t> arr;
  EXPECT_TRUE(r.byName["array"]->GetChannelValue(1, arr));
  EXPECT_EQ(std::string(arr.begin(), arr.end()), "ABCD");
}

TEST(ChannelValues, BulkSamplesAgreeWithSingleValuesAndNarrowingWraps) {
  Read r = readAll(buildValuesFile());
  std::vector<std::uint8_t> u8;
  std::vector<bool> valid = r.byName["u16le"]->GetEngSamples(u8);
  ASSERT_EQ(u8.size(), 2u);
  EXPECT_EQ(u8[0], 0x34);  // the low byte, as a plain integer conversion gives
  EXPECT_EQ(u8[1], 0x01);
  EXPECT_EQ(valid, (std::vector<bool>{true, true}));
  std::vector<double> lin;
  valid = r.byName["linear"]->GetEngSamples(lin);
  EXPECT_EQ(lin, (std::vector<double>{502.0, 502.0}));
  std::vector<std::int32_t> inval;
  valid = r.byName["inval"]->GetEngSamples(inval);
  EXPECT_EQ(valid, (std::vector<bool>{false, true}));
  std::vector<double> master;
  r.byName["master"]->GetEngSamples(master);
  EXPECT_DOUBLE_EQ(master[1], 0.1);
  EXPECT_TRUE(r.byName["master"]->IsMaster());
}

// The ranged bulk call gives what the whole bulk call gives for those samples, on the fast path
// (plain and linear fields) and on the per-sample path (other conversions, virtual master, byte
// array, invalid channels), and writes nothing for samples past the end.
TEST(ChannelValues, RangedSamplesMatchTheWholeBulkCall) {
  Read r = readAll(buildValuesFile());
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, 2}, {1, 1}, {1, 5}, {0, 0}, {2, 3}};
  for (const auto& [name, observer] : r.byName) {
    std::vector<double> whole;
    observer->GetEngSamples(whole);
    std::vector<std::uint8_t> whole8;
    observer->GetEngSamples(whole8);
    for (const auto& [first, count] : ranges) {
      SCOPED_TRACE(name + " from " + std::to_string(first) + ", " + std::to_string(count));
      std::vector<double> part(count + 1, -7.0);
      observer->GetEngSamples(first, count, part.data());
      std::vector<std::uint8_t> part8(count + 1, 0xEE);
      observer->GetEngSamples(first, count, part8.data());
      for (std::uint64_t i = 0; i <= count; ++i) {
        if (first + i < whole.size() && i < count) {
          EXPECT_EQ(part[i], whole[first + i]);
          EXPECT_EQ(part8[i], whole8[first + i]);
        } else {
          EXPECT_EQ(part[i], -7.0);
          EXPECT_EQ(part8[i], 0xEE);
        }
      }
    }
  }
}

// Tables, range tables, value-to-text and range-to-text conversions on a 16-bit field holding 0
// to 50. Tables in ascending order are looked up by binary search; ranges and values given in
// descending order take the scan, and both must give the same value for every sample.
TEST(ChannelValues, TableConversionsInEitherOrderAgree) {
  File f;
  const std::map<std::string, std::uint64_t> conversions = {
      {"interpolated", f.cc(4, {0, 100, 10, 200, 20, 400, 30, 400, 40, 0})},
      {"nearest", f.cc(5, {0, 1, 10, 2, 20, 3, 30, 4})},
      {"range", f.cc(6, {0, 4, 1, 10, 14, 2, 20, 29, 3, 7})},
      {"range, descending", f.cc(6, {20, 29, 3, 10, 14, 2, 0, 4, 1, 7})},
      {"text", f.cc(7, {1, 3, 5, 40}, f.texts({"11", "13", "15", "140", "99"}))},
      {"text, descending", f.cc(7, {40, 5, 3, 1}, f.texts({"140", "15", "13", "11", "99"}))},
      {"range text", f.cc(8, {0, 4, 10, 14, 20, 29}, f.texts({"1", "2", "3", "9"}))},
      {"range text, descending", f.cc(8, {20, 29, 10, 14, 0, 4}, f.texts({"3", "2", "1", "9"}))},
  };
  std::uint64_t next = 0;
  for (const auto& [name, cc] : conversions) {
    File::Cn c;
    c.next = next;
    c.name = f.tx(name);
    c.bitCount = 16;
    c.conversion = cc;
    next = f.cn(c);
  }
  std::string records;
  for (int x = 0; x <= 50; ++x) records += Data().u16(x).b;
  auto cg = f.cg(0, next, f.tx("tables"), 0, 51, 0, 2, 0);
  Read r = readAll(f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0));

  std::map<std::string, std::vector<double>> values;
  for (const auto& [name, observer] : r.byName) observer->GetEngSamples(values[name]);
  for (const auto& [name, cc] : conversions) ASSERT_EQ(values[name].size(), 51u) << name;
  const std::vector<std::pair<int, double>> interpolated = {
      {0, 100}, {5, 150}, {15, 300}, {25, 400}, {35, 200}, {40, 0}, {50, 0}};
  for (const auto& [x, want] : interpolated) EXPECT_EQ(values["interpolated"][x], want) << x;
  const std::vector<std::pair<int, double>> nearest = {{0, 1},  {4, 1},  {5, 1},  {6, 2},
                                                       {15, 2}, {16, 3}, {26, 4}, {50, 4}};
  for (const auto& [x, want] : nearest) EXPECT_EQ(values["nearest"][x], want) << x;
  EXPECT_EQ(values["range"][4], 1);
  EXPECT_EQ(values["range"][5], 7);
  EXPECT_EQ(values["range"][29], 3);
  EXPECT_EQ(values["text"][5], 15);
  EXPECT_EQ(values["text"][6], 99);
  EXPECT_EQ(values["range text"][14], 2);
  EXPECT_EQ(values["range text"][15], 9);
  for (const char* name : {"range", "text", "range text"}) {
    EXPECT_EQ(values[name], values[std::string(name) + ", descending"]) << name;
  }
}

// A bit offset of 8 or more moves the field by whole bytes: near the start of the record (read as
// one word) and near its end (read byte by byte), signed and float fields, and the length channel
// of maximum-length values; the observers and a record cursor give the same values.
TEST(ChannelValues, BitOffsetsOfEightAndMoreMoveTheFieldByWholeBytes) {
  File f(420);
  auto cn = [&](const char* name, std::uint8_t dataType, std::uint32_t byteOffset,
                std::uint8_t bitOffset, std::uint32_t bitCount, std::uint64_t next) {
    File::Cn c;
    c.next = next;
    c.name = f.tx(name);
    c.dataType = dataType;
    c.byteOffset = byteOffset;
    c.bitOffset = bitOffset;
    c.bitCount = bitCount;
    return c;
  };
  // Record of 16 bytes.
  std::uint64_t next = f.cn(cn("u12near end", 0, 12, 12, 12, 0));      // bytes 13-14 from bit 4
  next = f.cn(cn("s4 at 20", 2, 0, 20, 4, next));                      // byte 2, bits 4-7
  next = f.cn(cn("f32 at 64", 4, 0, 64, 32, next));                    // bytes 8-11
  const std::uint64_t length = f.cn(cn("length", 0, 0, 29, 3, next));  // byte 3, bits 5-7
  File::Cn bytesCn = cn("bytes", 10, 4, 0, 32, length);
  bytesCn.type = 5;  // maximum length: as many of bytes 4-7 as the length channel says
  bytesCn.data = length;
  next = f.cn(bytesCn);
  next = f.cn(cn("u5 at 11", 0, 1, 11, 5, next));  // byte 2, bits 3-7
  float fv = -6.5f;
  std::uint32_t fb;
  std::memcpy(&fb, &fv, 4);
  const std::string record = Data()
                                 .u8(0xFF)
                                 .u8(0xFF)
                                 .u8(0xA7)  // 1010 0111: u5 = 10100 = 20; s4 = 1010 = -6
                                 .u8(0x60)  // length 3
                                 .raw("WXYZ")
                                 .u32(fb)
                                 .u8(0xFF)
                                 .u8(0x3F)  // u12: 0xC53 from 0x3F >> 4 and 0xC5 << 4
                                 .u8(0xC5)
                                 .u8(0x00)
                                 .b;
  ASSERT_EQ(record.size(), 16u);
  auto cg = f.cg(0, next, f.tx("offsets"), 0, 1, 0, 16, 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(record), 0), f.standardHistory(), 0);
  const std::map<std::string, double> want = {
      {"u5 at 11", 20}, {"s4 at 20", -6}, {"f32 at 64", -6.5}, {"u12near end", 0xC53}};

  Read r = readAll(file);
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.byName.count(name));
    double v = 0;
    EXPECT_TRUE(r.byName[name]->GetEngValue(0, v));
    EXPECT_EQ(v, value);
    std::vector<double> bulk;
    r.byName[name]->GetEngSamples(bulk);
    EXPECT_EQ(bulk, std::vector<double>{value});
  }
  std::vector<std::uint8_t> bytesValue;
  EXPECT_TRUE(r.byName["bytes"]->GetChannelValue(0, bytesValue));
  EXPECT_EQ(std::string(bytesValue.begin(), bytesValue.end()), "WXY");

  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  mdf::IChannelGroup* group = reader.GetHeader()->DataGroups()[0]->ChannelGroups()[0];
  mdf::RecordStream stream(reader, 255);
  mdf::RecordCursor& cursor = stream.Open(*group);
  std::map<std::string, mdf::ChannelReader> readers;
  for (mdf::IChannel* c : group->Channels())
    readers.emplace(c->Name(), mdf::ChannelReader(cursor, *c));
  ASSERT_TRUE(cursor.Next());
  for (const auto& [name, value] : want)
    EXPECT_EQ(readers.at(name).EngValue<double>(), value) << name;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  EXPECT_TRUE(readers.at("bytes").Bytes(data, size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "WXY");
}

// Range conversions at their bounds. An integer lies in [lower, upper] with both bounds, a float
// in [lower, upper): a float on the upper bound is out, and of two touching ranges ([0,5] and
// [5,10]) an integer 5 takes the first, a float 5 the second. Touching ranges are looked up in
// their order, ranges apart by a search: both give the same answers.
TEST(ChannelValues, RangeConversionsAtTheirBounds) {
  File f;
  const std::map<std::string, std::uint64_t> conversions = {
      {"touching", f.cc(6, {0, 5, 1, 5, 10, 2, 9})},
      {"apart", f.cc(6, {0, 5, 1, 6, 10, 2, 9})},
      {"touching text", f.cc(8, {0, 5, 5, 10}, f.texts({"one", "two", "none"}))},
      {"apart text", f.cc(8, {0, 5, 6, 10}, f.texts({"one", "two", "none"}))},
  };
  std::uint64_t next = 0;
  for (const auto& [name, cc] : conversions) {
    for (const bool isFloat : {false, true}) {
      File::Cn c;
      c.next = next;
      c.name = f.tx(name + (isFloat ? " f64" : " u16"));
      c.dataType = isFloat ? 4 : 0;
      c.byteOffset = isFloat ? 2 : 0;
      c.bitCount = isFloat ? 64 : 16;
      c.conversion = cc;
      next = f.cn(c);
    }
  }
  const double xs[] = {4, 5, 6, 10, 11};
  std::string records;
  for (double x : xs) records += Data().u16(static_cast<std::uint16_t>(x)).f64(x).b;
  auto cg = f.cg(0, next, f.tx("ranges"), 0, 5, 0, 10, 0);
  Read r = readAll(f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0));
  struct Want {
    const char* channel;
    std::vector<double> numbers;     // at 4, 5, 6, 10, 11
    std::vector<const char*> texts;  // text conversions only
  };
  const Want wants[] = {
      {"touching u16", {1, 1, 2, 2, 9}, {}},
      {"touching f64", {1, 2, 2, 9, 9}, {}},
      {"apart u16", {1, 1, 2, 2, 9}, {}},
      {"apart f64", {1, 9, 2, 9, 9}, {}},
      {"touching text u16", {}, {"one", "one", "two", "two", "none"}},
      {"touching text f64", {}, {"one", "two", "two", "none", "none"}},
      {"apart text u16", {}, {"one", "one", "two", "two", "none"}},
      {"apart text f64", {}, {"one", "none", "two", "none", "none"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.channel);
    ASSERT_TRUE(r.byName.count(w.channel));
    if (!w.numbers.empty()) {
      std::vector<double> got;
      r.byName[w.channel]->GetEngSamples(got);
      EXPECT_EQ(got, w.numbers);
    }
    for (std::size_t i = 0; i < w.texts.size(); ++i) {
      std::string text;
      EXPECT_TRUE(r.byName[w.channel]->GetEngValue(i, text));
      EXPECT_EQ(text, w.texts[i]) << "at " << xs[i];
    }
  }
}

// The edges of what a record holds: a field may end on the last data byte but not one byte
// later, bit counts up to 64 are read, an invalidation bit must lie in the invalidation bytes;
// what does not fit is reported and read as invalid, never from outside the record.
TEST(ChannelValues, FieldsAndInvalidationBitsAtTheEdgesOfTheRecord) {
  File f;
  struct Def {
    const char* name;
    std::uint32_t byteOffset, bitCount;
    std::uint32_t flags, invalBit;
  };
  const Def defs[] = {
      {"last byte", 8, 8, 0, 0},
      {"past the last byte", 8, 16, 0, 0},
      {"64 bits", 0, 64, 0, 0},
      {"65 bits", 0, 65, 0, 0},
      {"last invalidation bit", 0, 8, 0x02, 7},
      {"invalidation bit past the bytes", 0, 8, 0x02, 8},
  };
  std::uint64_t next = 0;
  for (const Def& d : defs) {
    File::Cn c;
    c.next = next;
    c.name = f.tx(d.name);
    c.byteOffset = d.byteOffset;
    c.bitCount = d.bitCount;
    c.flags = d.flags;
    c.invalBit = d.invalBit;
    next = f.cn(c);
  }
  // 9 data bytes, 1 invalidation byte (bit 7 set), then the next record.
  const std::string records =
      bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80}) + bytes({11, 12, 13, 14, 15, 16, 17, 18, 19, 0});
  auto cg = f.cg(0, next, f.tx("edges"), 0, 2, 0, 9, 1);
  std::vector<std::string> warnings;
  mdf::MdfLogStream::SetLogFunction1(
      [&](const mdf::MdfLocation&, mdf::MdfLogSeverity s, const std::string& text) {
        if (s >= mdf::MdfLogSeverity::kWarning) warnings.push_back(text);
      });
  Read r = readAll(f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0));
  mdf::MdfLogStream::ResetLogFunction();
  struct Want {
    const char* name;
    bool valid0;
    double value0;
    const char* warning;  // nullptr: none
  };
  const Want wants[] = {
      {"last byte", true, 9, nullptr},
      {"past the last byte", false, 0, "channel past the last byte: it lies outside the record"},
      {"64 bits", true, static_cast<double>(0x0807060504030201ull), nullptr},
      {"65 bits", false, 0, "channel 65 bits: bit count 65 not supported"},
      {"last invalidation bit", false, 0, nullptr},
      {"invalidation bit past the bytes", true, 1,
       "channel invalidation bit past the bytes: invalidation bit outside the invalidation bytes"},
  };
  std::string all;
  for (const std::string& w : warnings) all += w + "\n";
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(r.byName.count(w.name));
    double v = -1;
    EXPECT_EQ(r.byName[w.name]->GetEngValue(0, v), w.valid0);
    if (w.valid0) {
      EXPECT_EQ(v, w.value0);
    }
    if (w.warning != nullptr) {
      EXPECT_NE(all.find(w.warning), std::string::npos) << all;
    } else {
      EXPECT_EQ(all.find(std::string("channel ") + w.name + ":"), std::string::npos) << all;
    }
  }
  // The second record has the invalidation bit clear.
  double v = -1;
  EXPECT_TRUE(r.byName["last invalidation bit"]->GetEngValue(1, v));
  EXPECT_EQ(v, 11);
}

// Floats near the ends of what they are read as: half floats down to their subnormals, and
// doubles read as 64-bit unsigned integers just below, at and beyond 2^64 (kept at the largest
// integer) and at 2^63.
TEST(ChannelValues, HalfFloatsAndLargeFloatsAtTheirBounds) {
  File f;
  File::Cn big;
  big.name = f.tx("big");
  big.dataType = 4;
  big.byteOffset = 2;
  big.bitCount = 64;
  File::Cn half;
  half.next = f.cn(big);
  half.name = f.tx("half");
  half.dataType = 4;
  half.bitCount = 16;
  const auto next = f.cn(half);
  struct Row {
    std::uint16_t half;
    double halfValue;
    double big;
    std::uint64_t bigValue;
  };
  const double two64 = 18446744073709551616.0, two63 = 9223372036854775808.0;
  const Row rows[] = {
      {0x0001, std::ldexp(1.0, -24), two64 - 2048, 18446744073709549568ull},
      {0x03FF, std::ldexp(1023.0, -24), two64, ~0ull},
      {0x0400, std::ldexp(1.0, -14), 1e30, ~0ull},
      {0x3C00, 1.0, two63, 9223372036854775808ull},
      {0xC000, -2.0, two63 - 1024, 9223372036854774784ull},
      {0x7C00, INFINITY, 0.0, 0},
  };
  std::string records;
  for (const Row& row : rows) records += Data().u16(row.half).f64(row.big).b;
  auto cg = f.cg(0, next, f.tx("floats"), 0, 6, 0, 10, 0);
  Read r = readAll(f.finish(f.dg(0, cg, f.dt(records), 0), f.standardHistory(), 0));
  ASSERT_TRUE(r.byName.count("half") && r.byName.count("big"));
  std::vector<double> halves;
  r.byName["half"]->GetEngSamples(halves);
  std::vector<std::uint64_t> bigs;
  r.byName["big"]->GetEngSamples(bigs);
  ASSERT_EQ(halves.size(), 6u);
  ASSERT_EQ(bigs.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(halves[i], rows[i].halfValue);
    EXPECT_EQ(bigs[i], rows[i].bigValue);
    std::uint64_t one = 1;
    EXPECT_TRUE(r.byName["big"]->GetEngValue(i, one));
    EXPECT_EQ(one, rows[i].bigValue);
  }
}

// 64-bit fields: unsigned over nine bytes in big-endian order (bit offset 4), and signed ones
// with the sign bit set in either byte order, one value at a time and in bulk.
TEST(ChannelValues, SixtyFourBitFieldsInBothByteOrders) {
  File f;
  auto cn = [&](const char* name, std::uint8_t dataType, std::uint32_t byteOffset,
                std::uint8_t bitOffset, std::uint64_t next) {
    File::Cn c;
    c.next = next;
    c.name = f.tx(name);
    c.dataType = dataType;
    c.byteOffset = byteOffset;
    c.bitOffset = bitOffset;
    c.bitCount = 64;
    return f.cn(c);
  };
  std::uint64_t next = cn("wide be", 1, 0, 4, 0);
  next = cn("s64 le", 2, 9, 0, next);
  next = cn("s64 be", 3, 17, 0, next);
  // Bytes 0-8: kWide << 4 (junk 0xA in the low nibble) as a 72-bit big-endian number.
  Data r;
  r.u8(kWide >> 60);
  const std::uint64_t low = (kWide << 4) | 0xA;
  for (int i = 7; i >= 0; --i) r.u8(low >> (8 * i));
  r.u64(static_cast<std::uint64_t>(-2));                                         // 9-16
  for (int i = 7; i >= 0; --i) r.u8(static_cast<std::uint64_t>(-3) >> (8 * i));  // 17-24
  auto cg = f.cg(0, next, f.tx("wide"), 0, 1, 0, 25, 0);
  Read read = readAll(f.finish(f.dg(0, cg, f.dt(r.b), 0), f.standardHistory(), 0));
  ASSERT_TRUE(read.byName.count("wide be") && read.byName.count("s64 le") &&
              read.byName.count("s64 be"));
  std::uint64_t wide = 0;
  EXPECT_TRUE(read.byName["wide be"]->GetChannelValue(0, wide));
  EXPECT_EQ(wide, kWide);
  for (const auto& [name, want] : {std::pair<const char*, std::int64_t>{"s64 le", -2},
                                   std::pair<const char*, std::int64_t>{"s64 be", -3}}) {
    SCOPED_TRACE(name);
    std::int64_t one = 0;
    EXPECT_TRUE(read.byName[name]->GetEngValue(0, one));
    EXPECT_EQ(one, want);
    double d = 0;
    EXPECT_TRUE(read.byName[name]->GetEngValue(0, d));
    EXPECT_EQ(d, static_cast<double>(want));
    std::vector<std::int64_t> bulk;
    read.byName[name]->GetEngSamples(bulk);
    EXPECT_EQ(bulk, std::vector<std::int64_t>{want});
  }
}

// Text channels come out as UTF-8 whatever their encoding: Latin-1 bytes and UTF-16 units on
// either side of the one-, two- and three-byte limits of UTF-8, surrogate pairs at the ends of
// their ranges, and texts ending at their first zero.
TEST(ChannelValues, TextsOfEveryEncodingAsUtf8) {
  struct Text {
    const char* name;
    std::uint8_t dataType;
    std::string stored;
    std::string want;
  };
  const Text texts[] = {
      {"latin1", 6, bytes({0x41, 0x7F, 0x80, 0xFF, 0x00, 0x42}), "A\x7F\xC2\x80\xC3\xBF"},
      {"utf8", 7, "ab\xC3\xA9" + bytes({0, 'c'}), "ab\xC3\xA9"},
      {"utf16le", 8, Data().u16(0x7F).u16(0x80).u16(0x7FF).u16(0x800).u16(0xFFFF).b,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"utf16be", 9,
       bytes({0xD8, 0x00, 0xDC, 0x00, 0xDB, 0xFF, 0xDF, 0xFF, 0x00, 0x00, 0x00, 0x41}),
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
  };
  std::string record;
  std::vector<std::uint32_t> offsets;
  for (const Text& t : texts) {
    offsets.push_back(static_cast<std::uint32_t>(record.size()));
    record += t.stored;
  }
  File f;
  std::uint64_t next = 0;
  for (std::size_t k = std::size(texts); k-- > 0;) {
    File::Cn c;
    c.next = next;
    c.name = f.tx(texts[k].name);
    c.dataType = texts[k].dataType;
    c.byteOffset = offsets[k];
    c.bitCount = static_cast<std::uint32_t>(8 * texts[k].stored.size());
    next = f.cn(c);
  }
  const std::uint64_t cg =
      f.cg(0, next, f.tx("texts"), 0, 1, 0, static_cast<std::uint32_t>(record.size()), 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(record), 0), f.standardHistory(), 0);
  Read r = readAll(file);
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(r.byName.count(t.name));
    std::string value;
    EXPECT_TRUE(r.byName[t.name]->GetChannelValue(0, value));
    EXPECT_EQ(value, t.want);
  }
}

// Byte offsets are 32-bit: fields just below, at and just above 64 KiB into a record are read
// from there, through observers and through a cursor.
TEST(ChannelValues, FieldsAroundSixtyFourKiBIntoTheRecord) {
  const std::uint32_t offsets[] = {0xFFFF, 0x10000, 0x10001};
  std::string record(0x10002, '\0');
  record[0] = 1;
  record[1] = 2;
  File f;
  std::uint64_t next = 0;
  for (int k = 2; k >= 0; --k) {
    record[offsets[k]] = static_cast<char>(0x40 + k);
    File::Cn c;
    c.next = next;
    c.name = f.tx("at" + std::to_string(offsets[k]));
    c.byteOffset = offsets[k];
    next = f.cn(c);
  }
  const std::uint64_t cg = f.cg(0, next, f.tx("wide"), 0, 1, 0, 0x10002, 0);
  const std::string file = f.finish(f.dg(0, cg, f.dt(record), 0), f.standardHistory(), 0);
  Read r = readAll(file);
  mdf::RecordStream stream(*r.reader, 255);
  const mdf::IDataGroup& dg = *r.reader->GetHeader()->DataGroups()[0];
  stream.Prepare(dg);
  mdf::RecordCursor& cursor = stream.Open(*dg.ChannelGroups()[0]);
  std::vector<mdf::ChannelReader> readers;
  for (const mdf::IChannel* c : dg.ChannelGroups()[0]->Channels()) readers.emplace_back(cursor, *c);
  ASSERT_TRUE(cursor.Next());
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(offsets[k]);
    std::uint64_t v = 0;
    EXPECT_TRUE(r.byName["at" + std::to_string(offsets[k])]->GetEngValue(0, v));
    EXPECT_EQ(v, 0x40u + k);
    EXPECT_EQ(readers[k].EngValue<std::uint64_t>(), 0x40u + k);
  }
}

}  // namespace
