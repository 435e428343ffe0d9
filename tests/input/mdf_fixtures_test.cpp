// The fixtures in BUSCONV_FIXTURES_DIR/mdf/ come from an independent MDF writer; each has a JSON
// manifest of the frames it was given. Every frame must come out with the manifest's values.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/input/mdf_test_support.h"

namespace {

// Just enough JSON for the manifests: objects, arrays, strings, numbers (kept as text), literals.
struct Json {
  // Null is the default, and it is also what the literal null and any missing member give.
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  std::string text;  // number text, string value, "true"/"false"
  // items is filled only for arrays and members only for objects, both in document order;
  // duplicate keys are kept.
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Returns the first member with the key. A missing key, or a value that is not an object, gives
  // a shared static Null with empty text, so lookups such as m["group"].text can be chained
  // safely.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    for (const auto& m : members)
      if (m.first == key) return m.second;
    return none;
  }
  bool isNull() const { return type == Null; }
  // Reads the text with strtoull in base 10: empty or non-numeric text gives 0, and a fraction is
  // cut at the dot, so "3.9" gives 3.
  unsigned long long u64() const { return std::strtoull(text.c_str(), nullptr, 10); }
  // strtod of the number text; empty text gives 0.
  double number() const { return std::strtod(text.c_str(), nullptr); }
};

// A recursive-descent parser that holds only a reference to its input, so the string must outlive
// the parser; errors throw runtime_error with the offset reached.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  // Only whitespace may follow the top-level value; anything else fails.
  Json parse() {
    Json v = value();
    space();
    if (p_ != s_.size()) fail();
    return v;
  }

 private:
  const std::string& s_;
  std::size_t p_ = 0;

  [[noreturn]] void fail() { throw std::runtime_error("bad JSON at " + std::to_string(p_)); }
  void space() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  // Skips whitespace first, so callers need not do so, and consumes the character only when it
  // matches.
  bool take(char c) {
    space();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  std::string string() {
    if (!take('"')) fail();
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c == '\\') {
        // A backslash as the last character has nothing to escape.
        if (p_ >= s_.size()) fail();
        char e = s_[p_++];
        if (e == 'n')
          out += '\n';
        else if (e == 't')
          out += '\t';
        else if (e == 'u') {
          out += '?';
          p_ += 4;
        } else
          out += e;
      } else {
        out += c;
      }
    }
    if (!take('"')) fail();
    return out;
  }
  Json value() {
    space();
    Json v;
    if (p_ >= s_.size()) fail();
    char c = s_[p_];
    if (c == '{') {
      ++p_;
      v.type = Json::Object;
      // An empty object ends at once, before any key is looked for.
      if (take('}')) return v;
      do {
        std::string key = string();
        if (!take(':')) fail();
        v.members.emplace_back(key, value());
      } while (take(','));
      if (!take('}')) fail();
    } else if (c == '[') {
      ++p_;
      v.type = Json::Array;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (take(','));
      if (!take(']')) fail();
    } else if (c == '"') {
      v.type = Json::String;
      v.text = string();
    } else if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
    } else if (s_.compare(p_, 4, "true") == 0 || s_.compare(p_, 5, "false") == 0) {
      v.type = Json::Bool;
      v.text = s_[p_] == 't' ? "true" : "false";
      p_ += s_[p_] == 't' ? 4 : 5;
    } else {
      // Anything else is taken as a number: any run of sign, digit, dot or exponent characters
      // becomes its text without checking its form, and a run of length zero fails.
      v.type = Json::Number;
      std::size_t start = p_;
      while (p_ < s_.size() && std::strchr("+-0123456789.eE", s_[p_])) ++p_;
      if (p_ == start) fail();
      v.text = s_.substr(start, p_ - start);
    }
    return v;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two hex digits per byte, so "1122" gives the bytes 0x11 0x22. An odd trailing digit is ignored,
// and a non-hex pair makes stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Finds the FrameKind whose mdfLogGroupName equals the manifest's group, trying kinds 1 to 8; an
// unknown name gives None.
FrameKind kindOf(const std::string& group) {
  for (int k = 1; k <= 8; ++k)
    if (mdfLogGroupName(static_cast<FrameKind>(k)) == group) return static_cast<FrameKind>(k);
  return FrameKind::None;
}

// The parameter is a fixture's base name; each fixture has a .mf4 file and a .json manifest.
class MdfFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(MdfFixture, EveryFrameMatchesTheManifest) {
  const std::string dir = std::string(BUSCONV_FIXTURES_DIR) + "/mdf/";
  const std::string name = GetParam();
  const std::string bytes = slurp(dir + name + ".mf4");
  ASSERT_FALSE(bytes.empty()) << name;
  const Json manifest = JsonParser(slurp(dir + name + ".json")).parse();

  // Read through the program's own file stream, as the converter does.
  StreamPtr stream(fileStreamCreate((dir + name + ".mf4").c_str(), FileStreamMode::Read));
  ASSERT_NE(stream, nullptr) << name;
  // The reader is owned with mdfReaderDestroy as its deleter, so a failing ASSERT still frees it.
  std::unique_ptr<MdfReaderHandle, void (*)(MdfReaderHandle*)> handle(mdfReaderCreate(stream.get()),
                                                                      mdfReaderDestroy);
  ASSERT_NE(handle, nullptr) << name;
  FileInfo info;
  mdfReaderReadFileInfo(handle.get(), &info);
  EXPECT_EQ(info.serialNumber, manifest["serial_number"].text);
  EXPECT_EQ(info.session, manifest["session"].u64());
  EXPECT_EQ(info.split, manifest["split"].u64());
  const std::uint64_t startNs = manifest["hd_start_time_ns"].u64();
  // The expected start time is truncated to whole microseconds, as in the reader's own tests.
  EXPECT_EQ(info.startTime, static_cast<double>(startNs / 1000) * 1e-6);

  FrameIterator* it = mdfReaderReadFrames(handle.get());
  handle.reset();  // the frames do not need the reader
  ASSERT_NE(it, nullptr) << name;
  std::map<FrameKind, std::vector<BusFrame>> byKind;  // each group's frames in output order
  // Starting at -1 lets the first frame pass; after that, times across all groups together must
  // never decrease.
  double last = -1.0;
  std::size_t total = 0;
  for (BusFrame* f = frameIteratorNext(it); f != nullptr; f = frameIteratorNext(it)) {
    EXPECT_NE(f->kind, FrameKind::None) << "record " << total;
    EXPECT_GE(f->time, last) << "record " << total;
    last = f->time;
    // Each frame is copied, so the stored frames do not depend on the iterator after
    // frameIteratorDestroy.
    byKind[f->kind].push_back(*f);
    ++total;
  }
  frameIteratorDestroy(it);

  const Json& frames = manifest["frames"];
  EXPECT_EQ(total, frames.items.size());
  // A cursor for each kind: a group's manifest frames are matched in order to that group's frames
  // in output order, so groups may interleave in any way.
  std::map<FrameKind, std::size_t> next;
  for (std::size_t i = 0; i < frames.items.size(); ++i) {
    const Json& m = frames.items[i];
    const FrameKind kind = kindOf(m["group"].text);
    const std::string where = name + " frame " + std::to_string(i) + " (" + m["group"].text + ")";
    // Checked before indexing, so extra manifest frames fail here instead of reading out of range.
    ASSERT_LT(next[kind], byKind[kind].size()) << where;
    const BusFrame& f = byKind[kind][next[kind]++];
    // Compared exactly: the start time in full nanoseconds times 1e-9, plus the relative seconds.
    // Unlike info.startTime, this start is not truncated to microseconds.
    EXPECT_EQ(f.time, static_cast<double>(startNs) * 1e-9 + m["time_s_relative"].number()) << where;
    EXPECT_EQ(f.busChannel, m["bus_channel"].u64()) << where;
    // A null data_hex stands for an empty payload.
    const std::string payload = m["data_hex"].isNull() ? "" : fromHex(m["data_hex"].text);
    switch (kind) {
      case FrameKind::CanDataFrame: {
        const bool ide = m["ide"].u64() != 0;
        // Extended ids are expected with bit 31 set on top of the id, so id 0x123 with ide 1 gives
        // 0x80000123.
        EXPECT_EQ(f.id, m["id"].u64() | (ide ? 0x80000000u : 0u)) << where;
        EXPECT_EQ(f.can.ide, ide) << where;
        EXPECT_EQ(f.can.dlc, m["dlc"].u64()) << where;
        EXPECT_EQ(f.can.dir, m["dir"].u64() != 0) << where;
        EXPECT_EQ(f.can.edl, m["edl"].u64() != 0) << where;
        EXPECT_EQ(f.can.brs, m["brs"].u64() != 0) << where;
        EXPECT_EQ(f.can.esi, m["esi"].u64() != 0) << where;
        EXPECT_FALSE(f.can.remote) << where;
        std::string want = payload;
        // The expected data is the payload padded with zero bytes, or cut, to the length that
        // canDlcToLength gives for the manifest's dlc.
        want.resize(static_cast<std::size_t>(canDlcToLength(static_cast<unsigned>(m["dlc"].u64()))),
                    '\0');
        EXPECT_EQ(f.data, want) << where;
        break;
      }
      case FrameKind::LinFrame:
      case FrameKind::LinChecksumError: {
        EXPECT_EQ(f.id, m["id"].u64()) << where;
        EXPECT_EQ(f.lin.dir, m["dir"].u64() != 0) << where;
        // For LIN, the data length is the received byte count, and the payload is padded with zero
        // bytes or cut to that length.
        const std::size_t received = m["lin_received_data_byte_count"].u64();
        EXPECT_EQ(f.lin.receivedDataByteCount, received) << where;
        std::string want = payload;
        want.resize(received, '\0');
        EXPECT_EQ(f.data, want) << where;
        // The checksum and checksum model are compared only for checksum-error frames.
        if (kind == FrameKind::LinChecksumError) {
          EXPECT_EQ(f.lin.checksum, m["lin_checksum"].u64()) << where;
          EXPECT_EQ(f.lin.checksumModel, m["lin_checksum_model"].u64()) << where;
        }
        break;
      }
      // Receive and transmission errors keep their id but carry no data.
      case FrameKind::LinReceiveError:
      case FrameKind::LinTransmissionError:
        EXPECT_EQ(f.id, m["id"].u64()) << where;
        EXPECT_TRUE(f.data.empty()) << where;
        break;
      // Every other kind must have id 0 and no data.
      default:
        EXPECT_EQ(f.id, 0u) << where;
        EXPECT_TRUE(f.data.empty()) << where;
        break;
    }
  }
}

// One test instance runs for each of the three fixtures: CAN, CAN FD and LIN.
INSTANTIATE_TEST_SUITE_P(Files, MdfFixture, ::testing::Values("can-basic", "can-fd", "lin"));

}  // namespace
