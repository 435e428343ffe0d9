// Comments and identification: XML comments through expat, common properties with trees, file
// histories, versions, unfinished files.

#include <gtest/gtest.h>

#include "input/mdf/mdf_reader.h"
#include "tests/mdf/mdf_bytes.h"

using mdfbytes::Data;
using mdfbytes::File;

namespace {

// The header comment has padded, entity-escaped TX text, an element in another namespace, and
// common properties holding a plain e, a tree with a nested tree, and a list. Two FH blocks are
// linked as a chain.
TEST(Comments, HeaderPropertiesTreesAndHistories) {
  File f;
  auto hd = f.md(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<HDcomment xmlns=\"http://www.asam.net/mdf/v4\" xmlns:ho=\"http://www.asam.net/xml\">\n"
      "  <TX>  Vehicle 7 &amp; trailer </TX>\n"
      "  <ho:UNIT-SPEC/>\n"
      "  <common_properties>\n"
      "    <e name=\"author\" type=\"string\" ro=\"true\" ci=\"0\">J. Doe</e>\n"
      "    <tree name=\"Logger Info\" desc=\"device\">\n"
      "      <e name=\"serial number\">4A2F19C0</e>\n"
      "      <tree name=\"inner\"><e name=\"session\" type=\"integer\"> 42 </e></tree>\n"
      "    </tree>\n"
      "    <list name=\"ignored\"><li><e name=\"x\">1</e></li></list>\n"
      "  </common_properties>\n"
      "</HDcomment>");
  auto fh2 = f.fh(0,
                  f.md("<FHcomment><TX>second</TX><tool_id>Other</tool_id><Tool_Vendor>ACME</"
                       "Tool_Vendor></FHcomment>"),
                  7);
  auto fh1 = f.fh(fh2, f.md("<FHcomment><TX>first</TX><tool_id>QX</tool_id></FHcomment>"), 5);
  // The start time given to finish comes back from StartTime, and passing 0 as the first link
  // leaves the header with no data groups.
  mdf::MdfReader reader(mdfbytes::streamOf(f.finish(0, fh1, hd, 1234567891)));
  ASSERT_TRUE(reader.ReadEverythingButData());
  const mdf::IHeader& h = *reader.GetHeader();
  EXPECT_EQ(h.StartTime(), 1234567891u);
  EXPECT_TRUE(h.DataGroups().empty());
  ASSERT_NE(h.MetaData(), nullptr);
  EXPECT_EQ(h.MetaData()->StringProperty("TX"), "Vehicle 7 & trailer");
  // The expectations show that tag lookup ignores case and that an absent tag gives an empty
  // string.
  EXPECT_EQ(h.MetaData()->StringProperty("tx"), "Vehicle 7 & trailer");
  EXPECT_EQ(h.MetaData()->StringProperty("missing"), "");
  // Author is taken from the common property named "author".
  EXPECT_EQ(h.Author(), "J. Doe");

  std::vector<mdf::ETag> props = h.MetaData()->CommonProperties();
  // Only e and tree elements count as properties, so the list and the e inside it are left out.
  ASSERT_EQ(props.size(), 2u);  // the list is not a property
  EXPECT_EQ(props[0].Name(), "author");
  EXPECT_EQ(props[0].Type(), "string");
  EXPECT_TRUE(props[0].ReadOnly());
  EXPECT_EQ(props[0].CreatorIndex(), 0);
  EXPECT_TRUE(props[0].TreeList().empty());
  EXPECT_EQ(props[1].Name(), "Logger Info");
  EXPECT_TRUE(props[1].IsTree());
  EXPECT_EQ(props[1].Description(), "device");
  ASSERT_EQ(props[1].TreeList().size(), 2u);
  EXPECT_EQ(props[1].TreeList()[0].Value<std::string>(), "4A2F19C0");
  const mdf::ETag& inner = props[1].TreeList()[1];
  ASSERT_EQ(inner.TreeList().size(), 1u);
  EXPECT_EQ(inner.TreeList()[0].Value<std::string>(), "42");
  // The stored text " 42 " is trimmed to "42" as a string and parses to 42 as a number.
  EXPECT_EQ(inner.TreeList()[0].Value<unsigned>(), 42u);
  // CommonProperty finds "session" even though it sits two trees deep.
  EXPECT_EQ(h.MetaData()->CommonProperty("session").Value<int>(), 42);

  std::vector<mdf::IFileHistory*> fhs = h.FileHistories();
  ASSERT_EQ(fhs.size(), 2u);
  // Histories follow the FH chain from the link given to finish, not the order the blocks were
  // written, so fh1 comes first. It has no vendor tag, which gives an empty string.
  EXPECT_EQ(fhs[0]->ToolName(), "QX");
  EXPECT_EQ(fhs[0]->ToolVendor(), "");
  EXPECT_EQ(fhs[0]->Time(), 5u);
  EXPECT_EQ(fhs[1]->ToolVendor(), "ACME");
  EXPECT_EQ(fhs[1]->Description(), "second");
}

TEST(Comments, PlainTextAndBrokenXml) {
  File f;
  std::vector<std::string> messages;
  // Collects each log text and checks that every message carries a source file and a line.
  mdf::MdfLogStream::SetLogFunction1(
      [&](const mdf::MdfLocation& where, mdf::MdfLogSeverity, const std::string& text) {
        messages.push_back(text);
        EXPECT_GT(where.line, 0);
        EXPECT_FALSE(where.file.empty());
      });
  // The TX element is never closed, so the XML does not parse and the FH tool name stays empty.
  auto broken = f.md("<FHcomment><TX>open<tool_id>QX</FHcomment>");
  auto fh = f.fh(0, broken);
  // A TX block in place of an MD block: its whole text, trimmed, becomes both the TX property and
  // the comment, and there are no common properties.
  auto plain = f.tx("  just text  ");
  mdf::MdfReader reader(mdfbytes::streamOf(f.finish(0, fh, plain)));
  ASSERT_TRUE(reader.ReadEverythingButData());
  // Restores the default logging so later tests do not write into this test's vector.
  mdf::MdfLogStream::ResetLogFunction();
  const mdf::IHeader& h = *reader.GetHeader();
  EXPECT_EQ(h.MetaData()->StringProperty("TX"), "just text");
  EXPECT_EQ(h.MetaData()->Comment(), "just text");
  EXPECT_TRUE(h.MetaData()->CommonProperties().empty());
  EXPECT_EQ(h.FileHistories()[0]->ToolName(), "");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("XML"), std::string::npos);
}

// XML comments nest up to 64 elements deep (the comment's own element counted); one more and the
// comment is dropped with a warning.
TEST(Comments, XmlNestingUpToSixtyFourElements) {
  // Counting HDcomment as one element, the loop adds depth - 1 nested <a> elements, so depth 64 is
  // HDcomment plus 63 levels and is still read, while 65 is not.
  for (int depth : {63, 64, 65}) {
    SCOPED_TRACE(depth);
    std::string xml = "<HDcomment><TX>deep</TX>";
    for (int k = 1; k < depth; ++k) xml += "<a>";
    for (int k = 1; k < depth; ++k) xml += "</a>";
    xml += "</HDcomment>";
    std::vector<std::string> messages;
    mdf::MdfLogStream::SetLogFunction1([&](const mdf::MdfLocation&, mdf::MdfLogSeverity,
                                           const std::string& text) { messages.push_back(text); });
    File f;
    const auto md = f.md(xml);
    mdf::MdfReader reader(mdfbytes::streamOf(f.finish(0, 0, md)));
    // The result is kept so the log function is reset before an ASSERT can leave the test.
    const bool read = reader.ReadEverythingButData();
    mdf::MdfLogStream::ResetLogFunction();
    ASSERT_TRUE(read);
    // Nesting past the limit drops the whole comment, so even the shallow TX is lost.
    EXPECT_EQ(reader.GetHeader()->MetaData()->StringProperty("TX"), depth <= 64 ? "deep" : "");
    std::string all;
    for (const std::string& m : messages) all += m + "\n";
    EXPECT_EQ(all.find("XML comment nests too deeply") != std::string::npos, depth > 64) << all;
  }
}

TEST(Identification, VersionsAndProgramId) {
  struct Case {
    std::uint16_t version;
    const char* programId;
    int main, minor;
    std::string id;
  };
  const Case cases[] = {
      {411, "QX", 4, 11, "QX"},
      {420, " QX ", 4, 20, "QX"},
      {410, "MdfWrite", 4, 10, "MdfWrite"},
  };
  for (const Case& c : cases) {
    File f(c.version, c.programId);
    // The file is checked right after the reader is built, without ReadEverythingButData, using no
    // data group, history or comment.
    mdf::MdfReader reader(mdfbytes::streamOf(f.finish(0, 0, 0)));
    ASSERT_NE(reader.GetFile(), nullptr);
    EXPECT_EQ(reader.GetFile()->MainVersion(), c.main);
    EXPECT_EQ(reader.GetFile()->MinorVersion(), c.minor);
    EXPECT_EQ(reader.GetFile()->ProgramId(), c.id);
    EXPECT_TRUE(reader.GetFile()->IsMdf4());
  }
}

// The version text of the identification gives the version when it reads as digit, '.', number
// ("4.1" is 4.1, not 4.10 or 4.11); a text too short or of another form leaves the version
// number's. A number below 400 is MDF 3, which is not read at all.
TEST(Identification, VersionTextBeforeTheVersionNumber) {
  struct Case {
    const char* text;
    std::uint16_t number;
    // As in the cases below, {"4.10", 411} reads as 4.10 from the text, and {"4.", 420} is too
    // short, so 420 gives 4.20.
    int main, minor;  // main 0: not opened
  };
  const Case cases[] = {
      {"4.1", 411, 4, 1},   {"4.10", 411, 4, 10}, {"4.11", 410, 4, 11}, {"4.20", 411, 4, 20},
      {"4.00", 411, 4, 0},  {"3.30", 411, 3, 30}, {"4.", 420, 4, 20},   {"4", 420, 4, 20},
      {"x.11", 420, 4, 20}, {"4,11", 420, 4, 20}, {"4.11", 330, 0, 0},  {"4.11", 399, 0, 0},
      {"4.11", 400, 4, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.number));
    File f(c.number);
    std::string file = f.finish(0, 0, 0);
    std::string text = c.text;
    // The identification's version text is 8 bytes at offset 8, so the case text is padded with
    // spaces to exactly fill that field.
    text.resize(8, ' ');
    file.replace(8, 8, text);
    mdf::MdfReader reader(mdfbytes::streamOf(file));
    if (c.main == 0) {
      EXPECT_EQ(reader.GetFile(), nullptr);
      continue;
    }
    ASSERT_NE(reader.GetFile(), nullptr);
    EXPECT_EQ(reader.GetFile()->MainVersion(), c.main);
    EXPECT_EQ(reader.GetFile()->MinorVersion(), c.minor);
  }
}

// An unfinished logger file: the last DT still has length 24 and the cycle count is 0; its
// records run up to the next block (here the group's channel, written after the data).
TEST(Identification, UnfinishedFileReadsTheRecordsThatExist) {
  File f(411, "QX", false, 0x05);
  auto name = f.tx("v");
  // A group with a cycle count of 0 and 2 data bytes per record, which matches the 16-bit channel
  // below.
  auto cg = f.cg(0, 0, 0, 0, 0, 0, 2, 0);
  auto fh = f.standardHistory();
  // The data and channel links are 0 here because the DT and the CN are written later; both are
  // patched at 194 and 196.
  auto dg = f.dg(0, cg, 0, 0);
  // An empty DT block, whose length covers only its 24-byte header; the 8 record bytes are
  // appended right after it, outside the length it declares.
  auto dt = f.dt("");
  f.raw() += Data().u16(11).u16(22).u16(33).u16(44).b;
  File::Cn c;
  c.name = name;
  c.bitCount = 16;
  auto cn = f.cn(c);
  std::string file = f.finish(dg, fh, 0);
  // The data link sits at offset 40, after the 24-byte header and the next-DG and first-CG links.
  for (int i = 0; i < 8; ++i) file[dg + 40 + i] = static_cast<char>(dt >> (8 * i));  // DG data link
  for (int i = 0; i < 8; ++i)
    file[cg + 32 + i] = static_cast<char>(cn >> (8 * i));  // CG first channel
  mdf::MdfReader reader(mdfbytes::streamOf(file));
  ASSERT_TRUE(reader.ReadEverythingButData());
  EXPECT_FALSE(reader.IsFinalized());
  mdf::IDataGroup* group = reader.GetHeader()->DataGroups()[0];
  // The 8 bytes up to the CN block at 2 bytes per record give 4 samples, even though the cycle
  // count is 0.
  EXPECT_EQ(group->ChannelGroups()[0]->NofSamples(), 4u);
  mdf::ChannelObserverList obs;
  mdf::CreateChannelObserverForDataGroup(*group, obs);
  ASSERT_TRUE(reader.ReadData(*group));
  std::vector<int> values;
  obs[0]->GetEngSamples(values);
  EXPECT_EQ(values, (std::vector<int>{11, 22, 33, 44}));
}

}  // namespace
