// Checked file access, text helpers, XML comments (expat) and the small accessors of the
// object model.

#include <expat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <sstream>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

namespace {
// Counts the live QuietLog objects of this thread only, so they may nest, and quieting one thread
// leaves the logging of other threads untouched.
thread_local int quietDepth = 0;
}

QuietLog::QuietLog() {
  ++quietDepth;
}
QuietLog::~QuietLog() {
  --quietDepth;
}

// Quiet or not, the caller always gets the plain MdfException, never one of the derived kinds.
void fail(const std::string& text, const SourceLocation& where) {
  if (quietDepth == 0) MdfLogStream::Log(MdfLogSeverity::kError, text, where);
  throw MdfException(text);
}

void warn(const std::string& text, const SourceLocation& where) {
  if (quietDepth == 0) MdfLogStream::Log(MdfLogSeverity::kWarning, text, where);
}

// Example: "  ab \n" gives "ab"; text made only of spaces gives the empty string.
std::string trim(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Compares byte by byte through tolower of the current C locale; a length mismatch answers false
// before any byte is compared.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Example: 4096 gives "0x1000".
std::string hexPos(std::uint64_t pos) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(pos));
  return buf;
}

// Reads eight little-endian bytes and copies their bits into a double; past the end of the read
// data section it gives 0.0, so a short section reads as zeros.
double Block::f64(std::size_t off) const {
  if (off + 8 > data.size()) return 0.0;
  double v;
  std::uint64_t bits = le64(&data[off]);
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The size comes from seeking to the end, so a stream that cannot seek is refused here. direct_ is
// set only when the buffer itself is a DirectSource, otherwise it stays null and every read goes
// through the stream buffer.
FileAccess::FileAccess(std::shared_ptr<std::streambuf> buffer) : buffer_(std::move(buffer)) {
  if (!buffer_) fail("no stream buffer");
  auto end = buffer_->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  if (end == std::streampos(std::streamoff(-1))) fail("the stream cannot seek");
  size_ = static_cast<std::uint64_t>(std::streamoff(end));
  direct_ = dynamic_cast<DirectSource*>(buffer_.get());
}

// Checks bounds against the size found at construction, then prefers a copy from the in-memory
// view. Otherwise it loops ReadAt, continuing at pos + done after each short read, and fails on a
// zero or negative return.
void FileAccess::readData(std::uint64_t pos, void* dest, std::size_t n) const {
  if (direct_ == nullptr) return read(pos, dest, n);
  if (!inside(pos, n)) fail("read beyond the end of the file at " + hexPos(pos));
  if (n == 0) return;
  if (const std::uint8_t* p = direct_->View(pos, n)) {
    std::memcpy(dest, p, n);
    return;
  }
  auto* out = static_cast<std::uint8_t*>(dest);
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t got = direct_->ReadAt(pos + done, out + done, n - done);
    if (got <= 0) fail("unexpected end of the stream at " + hexPos(pos + done));
    done += static_cast<std::size_t>(got);
  }
}

// Seeks the shared buffer and then loops sgetn, because one call may return fewer bytes than
// asked. The seek moves the buffer's position, so reads through one FileAccess are not independent
// of each other.
void FileAccess::read(std::uint64_t pos, void* dest, std::size_t n) const {
  if (!inside(pos, n)) fail("read beyond the end of the file at " + hexPos(pos));
  if (n == 0) return;
  auto at =
      buffer_->pubseekpos(std::streampos(static_cast<std::streamoff>(pos)), std::ios_base::in);
  if (at == std::streampos(std::streamoff(-1))) fail("cannot seek to " + hexPos(pos));
  auto* out = static_cast<char*>(dest);
  std::size_t done = 0;
  while (done < n) {
    // Clamps each request to the largest streamsize so that a size_t count cannot overflow sgetn's
    // argument.
    std::streamsize chunk = static_cast<std::streamsize>(std::min<std::size_t>(
        n - done, static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max())));
    std::streamsize got = buffer_->sgetn(out + done, chunk);
    if (got <= 0) fail("unexpected end of the stream at " + hexPos(pos + done));
    done += static_cast<std::size_t>(got);
  }
}

// Returns the first attribute with exactly this name. An absent attribute and an empty one both
// give the empty string.
std::string XmlNode::attribute(const std::string& key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return {};
}

namespace {

// Only element names pass through here ("ns:e" gives "e"); attribute names keep their prefix,
// which is why "xml:lang" is looked up with it.
std::string localName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

// Once 64 elements are open, onStart stops the parser instead of adding a 65th.
constexpr int kMaxXmlDepth = 64;

struct XmlBuilder {
  XmlNode root;
  std::vector<XmlNode*> stack;
  bool haveRoot = false;
  bool tooDeep = false;
  XML_Parser parser = nullptr;
};

// The first element becomes the root, and each later one is appended to the innermost open
// element; the new node is then pushed as the innermost.
void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<XmlBuilder*>(user);
  if (static_cast<int>(b->stack.size()) >= kMaxXmlDepth) {
    b->tooDeep = true;
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  XmlNode* node;
  if (b->stack.empty()) {
    node = &b->root;
    b->haveRoot = true;
  } else {
    b->stack.back()->children.emplace_back();
    node = &b->stack.back()->children.back();
  }
  node->name = localName(name);
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2)
    node->attributes.emplace_back(attrs[i], attrs[i + 1]);
  b->stack.push_back(node);
}

void XMLCALL onEnd(void* user, const XML_Char*) {
  auto* b = static_cast<XmlBuilder*>(user);
  if (!b->stack.empty()) b->stack.pop_back();
}

// Expat may deliver one text run in several pieces, so they are appended. Text around child
// elements also lands in the parent, whitespace included; readers trim it later.
void XMLCALL onText(void* user, const XML_Char* text, int len) {
  auto* b = static_cast<XmlBuilder*>(user);
  if (!b->stack.empty() && len > 0)
    b->stack.back()->text.append(text, static_cast<std::size_t>(len));
}

// Pointers into the node tree are taken while children vectors may still grow, so the builder
// re-links the stack after each push: children of a node on the stack only grow at the back
// while that node is the innermost one, which keeps earlier pointers valid.
bool parseXml(const std::string& text, XmlNode& out) {
  // The whole text goes in one final XML_Parse call. out is written only when parsing succeeded
  // and produced a root, so on failure the caller's node is left as it was.
  XmlBuilder b;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return false;
  b.parser = p;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  bool ok =
      XML_Parse(p, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)),
                XML_TRUE) == XML_STATUS_OK;
  // XML_StopParser makes XML_Parse report an error, so tooDeep selects the depth message over
  // expat's own. Both warnings are silent under QuietLog.
  if (!ok && !b.tooDeep) {
    warn(std::string("XML comment cannot be parsed: ") + XML_ErrorString(XML_GetErrorCode(p)));
  } else if (b.tooDeep) {
    warn("XML comment nests too deeply");
    ok = false;
  }
  XML_ParserFree(p);
  if (ok && b.haveRoot) out = std::move(b.root);
  return ok && b.haveRoot;
}

ETag makeTag(const XmlNode& node);

}  // namespace

class MetaDataParser {
 public:
  // Tree nodes carry no value. ro counts as true when its trimmed text starts with t, T or 1. ci
  // is kept only when it parses fully as an int, else the tag's default stays. Only "e" and "tree"
  // children are kept, recursively; parsing has already bounded the depth to 64.
  static ETag make(const XmlNode& node) {
    ETag tag;
    tag.name_ = node.attribute("name");
    tag.is_tree_ = node.name == "tree";
    tag.value_ = tag.is_tree_ ? std::string() : trim(node.text);
    tag.type_ = node.attribute("type");
    tag.description_ = node.attribute("desc");
    tag.unit_ = node.attribute("unit");
    tag.unit_ref_ = node.attribute("unit_ref");
    tag.language_ = node.attribute("xml:lang");
    std::string ro = trim(node.attribute("ro"));
    tag.read_only_ = !ro.empty() && (ro[0] == 't' || ro[0] == 'T' || ro[0] == '1');
    std::string ci = trim(node.attribute("ci"));
    if (!ci.empty()) {
      int v = -1;
      auto res = std::from_chars(ci.data(), ci.data() + ci.size(), v);
      if (res.ec == std::errc()) tag.creator_index_ = v;
    }
    if (tag.is_tree_) {
      for (const XmlNode& child : node.children) {
        if (child.name == "e" || child.name == "tree") tag.tree_list_.push_back(make(child));
      }
    }
    return tag;
  }
};

namespace {
ETag makeTag(const XmlNode& node) {
  return MetaDataParser::make(node);
}

// Searches only the direct children, ignoring case, and returns the first match.
const XmlNode* findChild(const XmlNode& node, const std::string& name) {
  for (const XmlNode& child : node.children) {
    if (iequals(child.name, name)) return &child;
  }
  return nullptr;
}

// Pre-order depth-first search by exact name; the first match is copied into out.
bool findTag(const ETag& tag, const std::string& name, ETag& out) {
  if (tag.Name() == name) {
    out = tag;
    return true;
  }
  for (const ETag& child : tag.TreeList()) {
    if (findTag(child, name, out)) return true;
  }
  return false;
}
}  // namespace

// The text counts as XML only for MD blocks whose trimmed text starts with '<'. It is parsed once
// here, and a failed parse leaves parsed_ false, so the XML accessors then return nothing.
MetaDataImpl::MetaDataImpl(std::string text, bool isMd) : text_(std::move(text)) {
  std::string t = trim(text_);
  xml_ = isMd && !t.empty() && t[0] == '<';
  if (xml_) parsed_ = parseXml(t, root_);
}

// For plain text only the tag "TX", in any case, answers, with the trimmed whole text. For XML it
// is the trimmed text of a direct child of the root: "<MD><TX> hi </TX></MD>" gives "hi".
std::string MetaDataImpl::StringProperty(const std::string& tag) const {
  if (!xml_) return iequals(tag, "TX") ? trim(text_) : std::string();
  if (!parsed_) return {};
  const XmlNode* child = findChild(root_, tag);
  return child ? trim(child->text) : std::string();
}

// Builds the ETag trees anew from the stored node tree on every call.
std::vector<ETag> MetaDataImpl::CommonProperties() const {
  std::vector<ETag> out;
  if (!parsed_) return out;
  const XmlNode* cp = findChild(root_, "common_properties");
  if (!cp) return out;
  for (const XmlNode& child : cp->children) {
    if (child.name == "e" || child.name == "tree") out.push_back(makeTag(child));
  }
  return out;
}

// Each lookup rebuilds all common properties and then searches them depth-first; when no name
// matches, a default ETag comes back.
ETag MetaDataImpl::CommonProperty(const std::string& name) const {
  ETag out;
  for (const ETag& tag : CommonProperties()) {
    if (findTag(tag, name, out)) return out;
  }
  return ETag();
}

std::string MetaDataImpl::Comment() const {
  return StringProperty("TX");
}

// A missing property yields the value of a default ETag.
std::string HeaderImpl::property(const std::string& name) const {
  if (!md) return {};
  return md->CommonProperty(name).Value<std::string>();
}

std::vector<IFileHistory*> HeaderImpl::FileHistories() const {
  std::vector<IFileHistory*> out;
  for (const auto& fh : histories) out.push_back(fh.get());
  return out;
}

std::vector<IDataGroup*> HeaderImpl::DataGroups() const {
  std::vector<IDataGroup*> out;
  for (const auto& dg : groups) out.push_back(dg.get());
  return out;
}

std::vector<IChannelGroup*> DataGroupImpl::ChannelGroups() const {
  std::vector<IChannelGroup*> out;
  for (const auto& cg : groups) out.push_back(cg.get());
  return out;
}

// Drops only the model's references to the stores; observers holding their own shared_ptr keep
// their bytes until they release them.
void DataGroupImpl::ClearData() const {
  for (const auto& cg : groups) {
    cg->store.reset();
    for (ChannelImpl* cn : cg->all) cn->sdStore.reset();
  }
}

const IChannelGroup* ChannelImpl::ChannelGroup() const {
  return group;
}

// The channel's own unit wins. For types 2 and 3 (those GetMasterChannel takes as master) sync 1,
// 2 and 3 give "s", "rad" and "m". Otherwise the conversion's unit, or empty.
std::string ChannelImpl::Unit() const {
  if (!unit.empty()) return unit;
  if (type == 2 || type == 3) {
    if (sync == 1) return "s";
    if (sync == 2) return "rad";
    if (sync == 3) return "m";
  }
  return cc ? cc->unit : std::string();
}

// Looks only at top-level channels and returns the first of type 2 or 3.
const IChannel* ChannelGroupImpl::GetMasterChannel() const {
  for (ChannelImpl* cn : top) {
    if (cn->type == 2 || cn->type == 3) return cn;
  }
  return nullptr;
}

// Matches substrings, not whole names: the first channel in depth-first order whose name contains
// text; an empty text returns the first channel.
const IChannel* ChannelGroupImpl::GetChannel(const std::string& text) const {
  for (ChannelImpl* cn : all) {
    if (cn->name.find(text) != std::string::npos) return cn;
  }
  return nullptr;
}

const IDataGroup* ChannelGroupImpl::DataGroup() const {
  return dg;
}

namespace {
// "4.11" -> 4 and 11, following the version text.
bool splitVersion(const std::string& text, int& main, int& minor) {
  if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) || text[1] != '.')
    return false;
  main = text[0] - '0';
  int v = 0;
  auto res = std::from_chars(text.data() + 2, text.data() + text.size(), v);
  if (res.ec != std::errc()) return false;
  minor = v;
  return true;
}
}  // namespace

// Falls back on the numeric version: 411 gives 4 here and 11 from MinorVersion.
int FileImpl::MainVersion() const {
  int main = 0, minor = 0;
  if (splitVersion(version, main, minor)) return main;
  return versionNumber / 100;
}

int FileImpl::MinorVersion() const {
  int main = 0, minor = 0;
  if (splitVersion(version, main, minor)) return minor;
  return versionNumber % 100;
}

}  // namespace mdf::detail

namespace mdf {

template <>
std::string ETag::Value<std::string>() const {
  return value_;
}

template <>
bool ETag::Value<bool>() const {
  // Looks at the first character only: "true", "Yes" and "1" are true; "0", "false" and the empty
  // value are false.
  if (value_.empty()) return false;
  char c = value_[0];
  return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

// Parses by stream extraction and gives a value-initialized V on failure: "abc" gives 0, while
// "12abc" gives 12 because extraction stops at the first unusable character.
template <typename V>
V ETag::Value() const {
  std::istringstream in(value_);
  V v{};
  in >> v;
  if (in.fail()) return V{};
  return v;
}

// The template is defined in this file, so only the types instantiated here can be used from other
// translation units.
template int ETag::Value<int>() const;
template unsigned ETag::Value<unsigned>() const;
template long ETag::Value<long>() const;
template unsigned long ETag::Value<unsigned long>() const;
template long long ETag::Value<long long>() const;
template unsigned long long ETag::Value<unsigned long long>() const;
template float ETag::Value<float>() const;
template double ETag::Value<double>() const;

}  // namespace mdf
