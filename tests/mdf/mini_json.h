/*
 * Parses JSON text into a tree of Value nodes by recursive descent over one string, keeping a
 * single read index. Each token is found through peek, which skips whitespace first and throws
 * when the text runs out. Numbers are stored as their text and only converted when u64, i64 or f64
 * is called. Every syntax error throws std::runtime_error, and parse also rejects anything left
 * after the top value.
 */
#pragma once
// Just enough JSON for the fixture manifests: objects, arrays, strings, numbers kept as their
// text (so 64-bit integers and 17-digit floats stay exact), true, false, null.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace minijson {

// One node of any JSON kind: type says which of boolean, text, items or fields is filled, and the
// other members stay empty.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::string text;  // number text or string
  std::vector<Value> items;
  std::map<std::string, Value> fields;

  bool isNull() const { return type == Type::Null; }
  // A missing key, or a lookup on a node that is not an object, returns one shared static null
  // node, so chains like v["a"]["b"] never throw.
  const Value& operator[](const std::string& key) const {
    static const Value null;
    auto it = fields.find(key);
    return it == fields.end() ? null : it->second;
  }
  // No error check: text that does not start with a number converts to 0, as with the i64 and f64
  // conversions below.
  std::uint64_t u64() const { return std::strtoull(text.c_str(), nullptr, 10); }
  std::int64_t i64() const { return std::strtoll(text.c_str(), nullptr, 10); }
  double f64() const { return std::strtod(text.c_str(), nullptr); }
};

class Parser {
 public:
  // Only a reference to the text is kept, so the string must live as long as the parser; the
  // temporary in minijson::parse lasts through the whole call.
  explicit Parser(const std::string& s) : s_(s) {}
  Value parse() {
    Value v = value();
    skip();
    if (i_ != s_.size()) throw std::runtime_error("trailing text in JSON");
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  char peek() {
    skip();
    if (i_ >= s_.size()) throw std::runtime_error("JSON ends early");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++i_;
  }
  std::string str() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\' && i_ < s_.size()) {
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'u':
            out += '?';
            i_ += 4;
            break;
          default:
            out += e;
        }
      } else {
        out += c;
      }
    }
    ++i_;
    return out;
  }
  Value value() {
    Value v;
    char c = peek();
    if (c == '{') {
      v.type = Value::Type::Object;
      ++i_;
      if (peek() == '}') {
        ++i_;
        return v;
      }
      while (true) {
        std::string k = str();
        expect(':');
        // The fields map keeps keys sorted, not in input order, and a repeated key keeps its last
        // value.
        v.fields[k] = value();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.type = Value::Type::Array;
      ++i_;
      if (peek() == ']') {
        ++i_;
        return v;
      }
      while (true) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = str();
      return v;
    }
    // Literals are matched on their leading letters only; whatever follows them is checked by the
    // caller's next expect or the trailing-text test.
    if (s_.compare(i_, 4, "true") == 0) {
      i_ += 4;
      v.type = Value::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (s_.compare(i_, 5, "false") == 0) {
      i_ += 5;
      v.type = Value::Type::Bool;
      return v;
    }
    if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
      return v;
    }
    // Any run of digits and + - . e E is taken as the number's text without checking its form, so
    // "1e5" stays "1e5" until f64 reads it as 100000.
    std::size_t b = i_;
    while (i_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr("+-.eE", s_[i_])))
      ++i_;
    if (b == i_) throw std::runtime_error("JSON: unexpected character");
    v.type = Value::Type::Number;
    v.text = s_.substr(b, i_ - b);
    return v;
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

inline Value parse(const std::string& text) {
  return Parser(text).parse();
}

}  // namespace minijson
