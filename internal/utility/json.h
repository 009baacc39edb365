// Compact JSON writing and tolerant JSON reading, in the forms every record
// of the server uses on the wire, in configuration files and in logs.
//
// Writing: members in the order the caller emits them, no white space, every
// member written, doubles as the shortest text that reads back the same value
// (positional for 0 and for 1e-6 <= |x| < 1e21, exponent form otherwise).
// A non-finite double cannot be written: the Writer then reports !ok() and
// the caller must drop the record.
//
// Reading: members the record does not name are ignored; a member matches a
// field by its exact key or, failing that, by its key without regard to
// ASCII letter case; a missing member leaves the field untouched; a member of
// the wrong kind records an error while the other members are still read.
//
// Thread-safety: Writer and ObjectReader are single-threaded values; the
// free functions are reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace utility::json {

using Value = nlohmann::json;

// Appends the shortest round-trip text of v to out. Returns false (and
// appends nothing) for NaN or an infinity.
[[nodiscard]] bool AppendDouble(std::string& out, double v);

// Convenience form of AppendDouble; returns "" for a non-finite value.
[[nodiscard]] std::string FormatDouble(double v);

// Appends s as a JSON string literal (quotes included). '"', '\\' and
// control characters are escaped (\n, \r, \t, \b, \f or \u00XX); invalid
// UTF-8 bytes become U+FFFD so the output is always valid JSON.
void AppendString(std::string& out, std::string_view s);

// Streaming writer onto a caller-owned string. Commas are placed
// automatically. Nesting deeper than kMaxDepth makes the writer fail.
class Writer {
 public:
  static constexpr int kMaxDepth = 32;

  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // fails the writer on NaN/infinity
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON text as one value.
  Writer& Raw(std::string_view json);

  // Key + value helpers.
  Writer& Member(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Member(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Member(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, long v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, long long v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, unsigned v) { return Key(key).Uint(v); }
  Writer& Member(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
  Writer& Member(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }

  // False once anything could not be written (non-finite double, too deep,
  // unbalanced End*). The text is then unusable.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  void BeforeValue();
  Writer& End(char close);

  std::string& out_;
  bool ok_ = true;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {true};
  bool after_key_ = false;
};

// Parses text as one JSON document. Inside text members every byte that is
// no valid UTF-8, and every lone surrogate escape, reads as U+FFFD. On
// failure returns false and, when err is given, sets a message. Never
// throws.
[[nodiscard]] bool Parse(std::string_view text, Value& out, std::string* err = nullptr);

// Reads the members of one JSON object into fields. The object must outlive
// the reader. A reader built on a value that is not an object reports an
// error and reads nothing (a null value reads nothing and reports nothing).
class ObjectReader {
 public:
  explicit ObjectReader(const Value& obj);
  // A reader that may also Take texts out of obj.
  explicit ObjectReader(Value& obj);

  // The member for key: exact match first, then ASCII case-insensitive.
  // Returns nullptr when there is none.
  [[nodiscard]] const Value* Find(std::string_view key) const;

  // Each Get leaves out untouched when the member is missing or null, and
  // records an error (leaving out untouched) when it has the wrong kind.
  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, float& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, int32_t& out);
  void Get(std::string_view key, uint64_t& out);
  void Get(std::string_view key, uint32_t& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  // Like Get for text, but moves the text out of the member, which is left
  // empty; without copying when the reader was built on a mutable object.
  void Take(std::string_view key, std::string& out);
  // Any JSON value, copied as is.
  void Get(std::string_view key, Value& out);
  // A nested object: fn is called with a reader for it; its errors are
  // carried into this reader.
  void Object(std::string_view key, const std::function<void(ObjectReader&)>& fn);

  [[nodiscard]] bool ok() const { return error_.empty(); }
  // The first error met, "" when none.
  [[nodiscard]] const std::string& error() const { return error_; }
  void Fail(std::string msg);

 private:
  const Value* obj_ = nullptr;
  bool mutable_ = false;  // obj_ may be changed (built on a Value&)
  std::string error_;
};

}  // namespace utility::json
