/*
 * Writes JSON text piece by piece, parses it, and reads the members of a parsed object into typed
 * fields. The Writer places commas itself and records misuse in ok_ instead of throwing. Parse
 * turns text into a Value, repairing bad characters when the parser refuses the line, and an
 * ObjectReader then looks members up by name. Its typed Get methods leave the target alone when a
 * member is absent or null, and the first error is kept, so a caller can read a whole record and
 * check ok() once.
 */
#include "internal/utility/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/utility/decimal.h"
#include "internal/utility/utf8.h"

namespace utility::json {

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // 1e20 is written out in full and 1e21 as "1e+21"; 0.000001 stays positional and the next
  // smaller power becomes "1e-7".
  AppendShortestDecimal(out, v, -6, 21, 1);
  return true;
}

std::string FormatDouble(double v) {
  std::string s;
  (void)AppendDouble(s, v);  // a non-finite value leaves s empty
  return s;
}

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up leave the fast path because they must be checked as UTF-8 sequences.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy a run of plain bytes at once.
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // A byte that starts no valid sequence becomes one U+FFFD, and the scan resumes at the very
      // next byte, so the output is valid UTF-8 whatever s holds.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

// Puts the comma before a value or key unless it is the first at its depth. In {"a":1,"b":2} the
// key "b" gets the comma, while 1 and 2 follow a key and get none.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_[depth_]) out_.push_back(',');
  first_[depth_] = false;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  // Refusing here keeps ++depth_ at kMaxDepth or below, the highest index of first_ that is used.
  // The End call that belongs to a refused Begin then closes the level outside it, so the text is
  // of no use once ok_ is false.
  if (depth_ >= kMaxDepth) {
    ok_ = false;
    return *this;
  }
  out_.push_back('{');
  first_[++depth_] = true;
  return *this;
}

Writer& Writer::End(char close) {
  // Closing is refused with nothing open or with a key still waiting for its value. The kind of
  // bracket is not checked, so pairing Begin and End is up to the caller.
  if (depth_ == 0 || after_key_) {
    ok_ = false;
    return *this;
  }
  out_.push_back(close);
  --depth_;
  return *this;
}

Writer& Writer::EndObject() { return End('}'); }

Writer& Writer::BeginArray() {
  BeforeValue();
  if (depth_ >= kMaxDepth) {
    ok_ = false;
    return *this;
  }
  out_.push_back('[');
  first_[++depth_] = true;
  return *this;
}

Writer& Writer::EndArray() { return End(']'); }

Writer& Writer::Key(std::string_view key) {
  if (depth_ == 0 || after_key_) ok_ = false;
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  // Set after BeforeValue, which would otherwise clear it; the next value then follows the colon
  // without a comma.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t takes 20 characters, sign included, so to_chars cannot run out of room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  // A NaN or infinity writes nothing in the value's place, so the text is incomplete and ok_ tells
  // so.
  if (!AppendDouble(out_, v)) ok_ = false;
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

namespace {

// Reads four hex digits at the given position: "00e9" gives 0xE9. On a bad digit v may already
// hold a partial value.
bool Hex4(std::string_view s, size_t at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    v = (v << 4) | d;
  }
  return true;
}

// Replaces, inside the text members of a JSON document, every byte that is
// no valid UTF-8 by U+FFFD and every lone surrogate escape by \ufffd, as
// tolerant decoders read them; the parser then refuses neither. Returns
// false (out untouched) when there is nothing to replace.
bool RepairText(std::string_view text, std::string& out) {
  // Start of the input not yet in out. Unchanged stretches are copied when a replacement follows
  // or at the end, so text without defects costs no copy.
  size_t copied = 0;
  bool repaired = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!repaired) out.reserve(text.size() + 16);
    repaired = true;
    out.append(text.substr(copied, at - copied)).append(with);
    copied = at + len;
  };
  bool in_text = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_text) {
      // Outside strings a quote is all that matters; stray bytes there are left for the parser to
      // refuse.
      in_text = c == '"';
      ++i;
    } else if (c == '"') {
      in_text = false;
      ++i;
    } else if (c == '\\') {
      uint32_t u, low;
      if (i + 1 < text.size() && text[i + 1] == 'u' && Hex4(text, i + 2, u) && u >= 0xD800 &&
          u <= 0xDFFF) {
        if (u <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            Hex4(text, i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a valid pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        // Stepping over both characters keeps an escaped quote from ending the string. A backslash
        // at the very end moves i past the size, which ends the loop.
        i += 2;  // any other escape is the parser's to judge
      }
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = Utf8SeqLen(text, i); n > 0) {
      i += n;
    } else {
      replace(i, 1, "\xEF\xBF\xBD");
      ++i;
    }
  }
  if (repaired) out.append(text.substr(copied));
  return repaired;
}

}  // namespace

bool Parse(std::string_view text, Value& out, std::string* err) {
  // With exceptions off, a syntax error comes back as a discarded value.
  out = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!out.is_discarded()) return true;
  // The parser refuses invalid UTF-8 and lone surrogates in text, which is
  // all a repair changes: a line it accepts needs none, so only a refused
  // line is repaired and read again.
  std::string repaired;
  if (RepairText(text, repaired)) {
    // The error message below is then about the repaired text, so positions in it can differ from
    // those in the caller's.
    text = repaired;
    out = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!out.is_discarded()) return true;
  }
  if (err) {
    // Re-parse with exceptions to get a message; only on the error path.
    try {
      Value probe = Value::parse(text.begin(), text.end());
      (void)probe;
      *err = "invalid JSON";
    } catch (const std::exception& e) {
      *err = e.what();
    }
  }
  // Replaces the discarded value, so a caller that goes on after a failure holds a plain null.
  out = nullptr;
  return false;
}

namespace {

// Folds ASCII letters alone; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    default: return "null";
  }
}

}  // namespace

// Keeps a pointer, so obj must outlive the reader. Null is taken as an object without members; any
// other kind is recorded as an error, and later lookups find nothing.
ObjectReader::ObjectReader(const Value& obj) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    Fail(std::string("cannot read a JSON ") + KindName(obj) + " as an object");
  }
}

// The cast selects the const constructor; without it this one would delegate to itself. mutable_
// is what later lets Take move strings out.
ObjectReader::ObjectReader(Value& obj) : ObjectReader(static_cast<const Value&>(obj)) {
  mutable_ = obj_ != nullptr;
}

void ObjectReader::Fail(std::string msg) {
  if (error_.empty()) error_ = std::move(msg);
}

// An exact match wins; failing that, the first member in iteration order that differs just in
// letter case is taken, at the cost of a scan.
const Value* ObjectReader::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it != obj_->end()) return &*it;
  for (auto m = obj_->begin(); m != obj_->end(); ++m)
    if (EqualFold(m.key(), key)) return &*m;
  return nullptr;
}

// Declares v and returns from the calling method when the member is absent or null, so the target
// keeps its default. It expands to two statements and must stand alone in a void function.
#define POOL_JSON_LOOKUP(key)            \
  const Value* v = Find(key);            \
  if (v == nullptr || v->is_null()) return

namespace {
std::string WrongKind(std::string_view key, const Value& v, const char* want) {
  return "json: cannot read " + std::string(KindName(v)) + " into field \"" + std::string(key) +
         "\" of type " + want;
}

template <typename T>
bool ReadInteger(const Value& v, T& out) {
  // Must come first: is_number_integer is true for unsigned values too, and reading 2^63 or more
  // as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Checked before the cast, which would turn -1 into a huge positive number.
      if (i < 0) return false;
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  // Numbers with a fraction or exponent are stored as floats and end here, so even 1.0 is refused.
  return false;
}
}  // namespace

void ObjectReader::Get(std::string_view key, std::string& out) {
  POOL_JSON_LOOKUP(key);
  if (!v->is_string()) return Fail(WrongKind(key, *v, "string"));
  out = v->get_ref<const std::string&>();
}

// Moves the text out instead of copying it, which leaves the member's content unspecified, so a
// key should be taken once. A reader built on a const object falls back to copying.
void ObjectReader::Take(std::string_view key, std::string& out) {
  if (!mutable_) return Get(key, out);
  POOL_JSON_LOOKUP(key);
  if (!v->is_string()) return Fail(WrongKind(key, *v, "string"));
  // The reader was built on a mutable object, so its members are too.
  out = std::move(const_cast<Value*>(v)->get_ref<std::string&>());
}

void ObjectReader::Get(std::string_view key, double& out) {
  POOL_JSON_LOOKUP(key);
  // Integers pass as well, so 7 reads as 7.0.
  if (!v->is_number()) return Fail(WrongKind(key, *v, "float64"));
  out = v->get<double>();
}

void ObjectReader::Get(std::string_view key, float& out) {
  POOL_JSON_LOOKUP(key);
  if (!v->is_number()) return Fail(WrongKind(key, *v, "float32"));
  out = v->get<float>();
}

void ObjectReader::Get(std::string_view key, bool& out) {
  POOL_JSON_LOOKUP(key);
  if (!v->is_boolean()) return Fail(WrongKind(key, *v, "bool"));
  out = v->get<bool>();
}

void ObjectReader::Get(std::string_view key, int64_t& out) {
  POOL_JSON_LOOKUP(key);
  // ReadInteger writes out after its range checks, so a number that does not fit, such as
  // 4294967296 for 32 bits, leaves the target as it was.
  if (!ReadInteger(*v, out)) return Fail(WrongKind(key, *v, "int64"));
}

void ObjectReader::Get(std::string_view key, int32_t& out) {
  POOL_JSON_LOOKUP(key);
  if (!ReadInteger(*v, out)) return Fail(WrongKind(key, *v, "int32"));
}

void ObjectReader::Get(std::string_view key, uint64_t& out) {
  POOL_JSON_LOOKUP(key);
  if (!ReadInteger(*v, out)) return Fail(WrongKind(key, *v, "uint64"));
}

void ObjectReader::Get(std::string_view key, uint32_t& out) {
  POOL_JSON_LOOKUP(key);
  if (!ReadInteger(*v, out)) return Fail(WrongKind(key, *v, "uint32"));
}

void ObjectReader::Get(std::string_view key, std::vector<std::string>& out) {
  POOL_JSON_LOOKUP(key);
  if (!v->is_array()) return Fail(WrongKind(key, *v, "[]string"));
  // Elements keep their positions: ["a",null,7] gives "a", "" and "", with an error for the 7, and
  // out is replaced even then.
  std::vector<std::string> r;
  r.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      r.emplace_back();
    } else if (e.is_string()) {
      r.push_back(e.get<std::string>());
    } else {
      Fail(WrongKind(key, e, "string"));
      r.emplace_back();
    }
  }
  out = std::move(r);
}

// Skips the macro because null must be copied here, which lets a caller tell a null member from an
// absent one.
void ObjectReader::Get(std::string_view key, Value& out) {
  const Value* v = Find(key);
  if (v == nullptr) return;
  out = *v;
}

void ObjectReader::Object(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  POOL_JSON_LOOKUP(key);
  if (!v->is_object()) return Fail(WrongKind(key, *v, "object"));
  ObjectReader sub(*v);
  // *v is const and so picks the const constructor; passing the flag on lets Take move strings in
  // nested objects too.
  sub.mutable_ = mutable_;
  fn(sub);
  // Passes the nested error up; Fail ignores it if this reader already holds an earlier one.
  if (!sub.ok()) Fail(sub.error());
}

#undef POOL_JSON_LOOKUP

}  // namespace utility::json
