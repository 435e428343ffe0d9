// Reads the bus-log files written by an independent MDF writer and compares every channel value
// of every sample with the frames listed in their manifests.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "input/mdf/mdf_reader.h"
#include "tests/mdf/mini_json.h"

namespace {

// Reads the whole file as binary; when the file cannot be read the result is empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two uppercase digits per byte, high nibble first, over the first n bytes or fewer if the vector
// is shorter: {0x0A, 0xF3} with n = 1 gives "0A".
std::string hexOf(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n && i < bytes.size(); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

struct Observed {
  const mdf::IChannelObserver* obs = nullptr;
};

class FixtureTest : public ::testing::TestWithParam<std::string> {};

// The manifest NAME.json and the file NAME.mf4 share the base path; the identification, the header
// and its history and every listed frame are compared in turn.
TEST_P(FixtureTest, EverySampleMatchesTheManifest) {
  const std::string base = std::string(BUSCONV_FIXTURES_DIR) + "/mdf/" + GetParam();
  minijson::Value manifest = minijson::parse(slurp(base + ".json"));

  std::vector<std::string> messages;
  // Warnings and worse are collected for the whole run and must be empty at the end.
  mdf::MdfLogStream::SetLogFunction1(
      [&](const mdf::MdfLocation&, mdf::MdfLogSeverity severity, const std::string& text) {
        if (severity >= mdf::MdfLogSeverity::kWarning) messages.push_back(text);
      });
  auto buf = std::make_shared<std::filebuf>();
  ASSERT_NE(buf->open(base + ".mf4", std::ios::in | std::ios::binary), nullptr);
  mdf::MdfReader reader(buf);
  ASSERT_NE(reader.GetFile(), nullptr);
  ASSERT_TRUE(reader.ReadEverythingButData());

  const mdf::MdfFile& file = *reader.GetFile();
  EXPECT_EQ(file.ProgramId(), manifest["program_id"].text);
  EXPECT_EQ(file.Version(), manifest["mdf_version"].text);
  EXPECT_EQ(file.MainVersion(), 4);
  EXPECT_EQ(file.MinorVersion(), 11);

  const mdf::IHeader* header = reader.GetHeader();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->StartTime(), manifest["hd_start_time_ns"].u64());
  ASSERT_EQ(header->FileHistories().size(), 1u);
  const mdf::IMetaData* fh = header->FileHistories()[0]->MetaData();
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(fh->StringProperty("tool_id"), "QX");
  EXPECT_EQ(fh->StringProperty("tool_vendor"), "");
  EXPECT_EQ(fh->StringProperty("TX"), manifest["file_history"]["tx"].text);
  EXPECT_EQ(header->FileHistories()[0]->Time(), manifest["file_history"]["time_ns"].u64());

  ASSERT_NE(header->MetaData(), nullptr);
  std::map<std::string, std::string> props;
  for (const mdf::ETag& tag : header->MetaData()->CommonProperties()) {
    for (const mdf::ETag& child : tag.TreeList()) props[child.Name()] = child.Value<std::string>();
  }
  EXPECT_EQ(props["serial number"], manifest["serial_number"].text);
  EXPECT_EQ(props["session"], manifest["session"].text);
  EXPECT_EQ(props["split"], manifest["split"].text);

  // Observers by group and member name ("ID", "DataBytes", ...; "Timestamp" for the master).
  std::map<std::string, std::map<std::string, const mdf::IChannelObserver*>> byGroup;
  // byGroup stores raw pointers from get(), so every observer list is kept in lists until the test
  // ends.
  std::vector<mdf::ChannelObserverList> lists;
  for (mdf::IDataGroup* dg : header->DataGroups()) {
    lists.emplace_back();
    mdf::CreateChannelObserverForDataGroup(*dg, lists.back());
    // The observers are created before ReadData so that they collect the group's samples as it is
    // read.
    ASSERT_TRUE(reader.ReadData(*dg));
    for (const auto& obs : lists.back()) {
      ASSERT_NE(obs, nullptr);
      std::string group = obs->ChannelGroup().Name();
      std::string name = obs->Name();
      // The key is the part after the first dot ("Frame.ID" gives "ID"); a name without one, such
      // as "Timestamp", stays whole.
      std::size_t dot = name.find('.');
      byGroup[group][dot == std::string::npos ? name : name.substr(dot + 1)] = obs.get();
    }
  }

  std::map<std::string, std::uint64_t> sampleOf;
  std::size_t checked = 0;
  for (const minijson::Value& frame : manifest["frames"].items) {
    const std::string group = frame["group"].text;
    // A frame's position among the frames of its group gives its sample index: the third frame of
    // a group is checked against sample 2.
    std::uint64_t i = sampleOf[group]++;
    auto& obs = byGroup[group];
    SCOPED_TRACE(group + " sample " + std::to_string(i));
    ASSERT_TRUE(obs.count("Timestamp"));
    ASSERT_LT(i, obs["Timestamp"]->NofSamples());

    double t = -1;
    EXPECT_TRUE(obs["Timestamp"]->GetEngValue(i, t));
    // Exact comparison: the time read must equal the manifest's double bit for bit.
    EXPECT_EQ(t, frame["time_s_relative"].f64());

    auto expectUnsigned = [&](const std::string& member, const minijson::Value& want) {
      // A null manifest value means the frame has no such member, so nothing is checked.
      if (want.isNull()) return;
      ASSERT_TRUE(obs.count(member)) << member;
      std::uint64_t v = ~0ull;
      EXPECT_TRUE(obs[member]->GetEngValue(i, v)) << member;
      EXPECT_EQ(v, want.u64()) << member;
    };
    expectUnsigned("BusChannel", frame["bus_channel"]);
    expectUnsigned("ID", frame["id"]);
    expectUnsigned("IDE", frame["ide"]);
    expectUnsigned("DLC", frame["dlc"]);
    expectUnsigned("Dir", frame["dir"]);
    expectUnsigned("EDL", frame["edl"]);
    expectUnsigned("BRS", frame["brs"]);
    expectUnsigned("ESI", frame["esi"]);
    expectUnsigned("ErrorType", frame["error_type"]);
    expectUnsigned("ReceivedDataByteCount", frame["lin_received_data_byte_count"]);
    expectUnsigned("SpecifiedDataByteCount", frame["lin_specified_data_byte_count"]);
    expectUnsigned("Checksum", frame["lin_checksum"]);
    expectUnsigned("SOF", frame["lin_sof_ns"]);
    if (!frame["lin_checksum_model"].isNull() && obs.count("ChecksumModel")) {
      std::int64_t v = -9;
      EXPECT_TRUE(obs["ChecksumModel"]->GetEngValue(i, v));
      EXPECT_EQ(v, frame["lin_checksum_model"].i64());
    }
    if (!frame["lin_baudrate"].isNull()) {
      double v = 0;
      EXPECT_TRUE(obs["Baudrate"]->GetEngValue(i, v));
      EXPECT_EQ(v, frame["lin_baudrate"].f64());
    }
    if (obs.count("DataLength") && !frame["data_length"].isNull())
      expectUnsigned("DataLength", frame["data_length"]);
    if (obs.count("DataBytes")) {
      std::vector<std::uint8_t> bytes;
      EXPECT_TRUE(obs["DataBytes"]->GetChannelValue(i, bytes));
      std::string want = frame["data_hex"].text;
      // rfind at position 0 is a prefix test, so any group whose name starts with "CAN" compares
      // its whole payload.
      if (group.rfind("CAN", 0) == 0) {
        EXPECT_EQ(hexOf(bytes, bytes.size()), want);
      } else {
        // LIN payloads are a fixed 8-byte field filled with 0xFF after the data.
        ASSERT_EQ(bytes.size(), 8u);
        // For want "A1B2" the first 2 bytes are compared and bytes 2 to 7 must each be 0xFF.
        EXPECT_EQ(hexOf(bytes, want.size() / 2), want);
        for (std::size_t k = want.size() / 2; k < 8; ++k) EXPECT_EQ(bytes[k], 0xFF);
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, manifest["frame_count"].u64());
  // The hook is removed before checking; front() is evaluated only when the expectation fails,
  // that is when messages is not empty.
  mdf::MdfLogStream::ResetLogFunction();
  EXPECT_TRUE(messages.empty()) << messages.front();
  // Each group must hold exactly as many samples as the manifest lists frames for it, so no extra
  // record goes unnoticed.
  for (const auto& [group, count] : sampleOf) {
    EXPECT_EQ(byGroup[group]["Timestamp"]->NofSamples(), count) << group;
  }
}

// Parameter names may not contain '-', so "can-basic" is reported as "can_basic".
INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::Values("can-basic", "can-fd", "lin"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
