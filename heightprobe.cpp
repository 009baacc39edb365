// heightprobe: asks the coin node on this machine for its block count with
// one JSON-RPC 1.0 "getblockcount" call and prints one line: the count, or
// a labelled error. The exit status is 0 in every case, so scripts read the
// line, not the status.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/utility/json.h"
#include "internal/utility/proclog.h"

namespace heightprobe {

namespace {

constexpr char kNodeUrl[] = "http://127.0.0.1:16610/";
constexpr int kMaxAttempts = 10;
constexpr long kConnectTimeoutMs = 3000;
constexpr long kAttemptTimeoutMs = 10000;
constexpr std::chrono::milliseconds kPauseStep{500};
// A block count reply is a few dozen bytes; anything near this is not one.
constexpr size_t kMaxReplyBody = 1 << 20;

constexpr char kSetupErrorLabel[] = "rpc连接错误：";
constexpr char kCallErrorLabel[] = "获取高度错误：";

// libcurl's process-wide state, set up for the lifetime of this object.
class CurlGlobal {
 public:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Owns one easy handle and the header list it points at.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { Reset(); }
  Curl(Curl&& o) noexcept
      : h_(std::exchange(o.h_, nullptr)), headers_(std::exchange(o.headers_, nullptr)) {}
  Curl& operator=(Curl&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
      headers_ = std::exchange(o.headers_, nullptr);
    }
    return *this;
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  CURL* get() const { return h_; }
  curl_slist** headers() { return &headers_; }

 private:
  void Reset() {
    if (h_) curl_easy_cleanup(h_);
    if (headers_) curl_slist_free_all(headers_);
    h_ = nullptr;
    headers_ = nullptr;
  }

  CURL* h_;
  curl_slist* headers_ = nullptr;
};

// The reply body as it arrives, refused once it passes kMaxReplyBody.
struct ReplyBody {
  std::string text;
  bool too_large = false;
};

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  const size_t len = size * n;
  if (len > kMaxReplyBody - body->text.size()) {
    body->too_large = true;
    return 0;  // anything short of len makes libcurl end the transfer
  }
  body->text.append(data, len);
  return len;
}

bool IsIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The parser keeps an integer too large for 64 bits only as a double. This
// scan finds, for each member of the top-level object, the text of such an
// integer, so that it can be told from a fraction and reported as written.
class WideIntegerScan : public nlohmann::json_sax<utility::json::Value> {
 public:
  // The text of the wide integer that the top-level member key holds in
  // text, or "" when it holds anything else.
  static std::string Find(const std::string& text, const std::string& key) {
    WideIntegerScan scan;
    if (!utility::json::Value::sax_parse(text, &scan)) return "";
    auto it = scan.texts_.find(key);
    return it == scan.texts_.end() ? std::string() : it->second;
  }

  bool null() override { return OnValue(nullptr); }
  bool boolean(bool) override { return OnValue(nullptr); }
  bool number_integer(number_integer_t) override { return OnValue(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return OnValue(nullptr); }
  bool number_float(number_float_t, const string_t& s) override {
    return OnValue(IsIntegerText(s) ? &s : nullptr);
  }
  bool string(string_t&) override { return OnValue(nullptr); }
  bool binary(binary_t&) override { return OnValue(nullptr); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A later member of the same name replaces an earlier one, as in the
  // parsed document.
  bool OnValue(const std::string* wide) {
    if (depth_ == 1) {
      if (wide)
        texts_[key_] = *wide;
      else
        texts_.erase(key_);
    }
    return true;
  }
  bool Open() {
    OnValue(nullptr);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::map<std::string, std::string> texts_;
};

// Writes text as it came, except that control characters (C0, DEL, C1) and
// the Unicode line and paragraph separators are escaped, so a node's text
// can never start a second output line.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned cp) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
      hex(next);
      i += 1;
    } else if (c == 0xe2 && next == 0x80 && i + 2 < text.size() &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {  // U+2028, U+2029
      hex(0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The "result" of an answered call. wide_integer holds the text of an
// integer result too large for 64 bits (result is then a double), else "".
struct CallResult {
  utility::json::Value result;
  std::string wide_integer;
};

// A JSON-RPC client bound to the node endpoint.
class RpcClient {
 public:
  // Returns false with *err set when the handle cannot be made or set up.
  bool Init(std::string* err) {
    if (!curl_.get()) {
      *err = "cannot create an HTTP client handle";
      return false;
    }
    CURL* h = curl_.get();
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* next = curl_slist_append(*curl_.headers(), line);
      if (!next) {
        *err = "out of memory";
        return false;
      }
      *curl_.headers() = next;
    }
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, kNodeUrl);
    set(CURLOPT_PROTOCOLS_STR, "http");
    // The node is on this machine; a proxy from the environment must not
    // carry the call elsewhere.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOSIGNAL, 1L);
    // A node that accepts but never answers must not hang the probe: each
    // attempt is bounded, and a timed-out attempt is retried like any other
    // call that got no answer.
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_TIMEOUT_MS, kAttemptTimeoutMs);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, *curl_.headers());
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERPWD, ":");
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_WRITEFUNCTION, &AppendBody);
    set(CURLOPT_WRITEDATA, &body_);
    if (rc != CURLE_OK) {
      *err = curl_easy_strerror(rc);
      return false;
    }
    return true;
  }

  // Posts one call and returns its result. Transport failures are retried up
  // to kMaxAttempts times with growing pauses; an HTTP error status, a
  // JSON-RPC error or a reply body over kMaxReplyBody is final at once.
  bool Call(const std::string& request, CallResult* result, std::string* err) {
    CURL* h = curl_.get();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    for (int attempt = 1;; ++attempt) {
      body_ = ReplyBody();
      errbuf_[0] = '\0';
      CURLcode rc = curl_easy_perform(h);
      if (rc == CURLE_OK) break;
      if (body_.too_large) {
        *err = "reply body larger than " + std::to_string(kMaxReplyBody) + " bytes";
        return false;
      }
      if (attempt == kMaxAttempts) {
        *err = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
        return false;
      }
      std::this_thread::sleep_for(kPauseStep * attempt);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return ReadReply(status, result, err);
  }

 private:
  // A node may send its JSON-RPC error with an HTTP error status, so the
  // body is read first.
  bool ReadReply(long status, CallResult* result, std::string* err) {
    utility::json::Value reply;
    std::string parse_err;
    bool parsed = utility::json::Parse(body_.text, reply, &parse_err) && reply.is_object();
    if (parsed) {
      utility::json::ObjectReader r(reply);
      const utility::json::Value* e = r.Find("error");
      if (e && !e->is_null()) {
        *err = RpcErrorText(*e);
        return false;
      }
    }
    if (status < 200 || status > 299) {
      *err = "HTTP status " + std::to_string(status);
      return false;
    }
    if (!parsed) {
      *err = "invalid JSON-RPC reply: " + (parse_err.empty() ? "not an object" : parse_err);
      return false;
    }
    utility::json::ObjectReader r(reply);
    const utility::json::Value* res = r.Find("result");
    *result = CallResult();
    if (!res) return true;
    result->result = *res;
    if (res->is_number_float()) {
      for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (&*it == res) result->wide_integer = WideIntegerScan::Find(body_.text, it.key());
      }
    }
    return true;
  }

  static std::string RpcErrorText(const utility::json::Value& e) {
    if (e.is_object()) {
      utility::json::ObjectReader r(e);
      const utility::json::Value* code = r.Find("code");
      const utility::json::Value* message = r.Find("message");
      if (message && message->is_string()) {
        std::string text = message->get<std::string>();
        if (code && code->is_number_integer()) text = code->dump() + ": " + text;
        return text;
      }
    }
    if (e.is_string()) return e.get<std::string>();
    return e.dump();
  }

  Curl curl_;
  ReplyBody body_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

std::string GetBlockCountRequest() {
  std::string out;
  utility::json::Writer w(out);
  w.BeginObject()
      .Member("jsonrpc", "1.0")
      .Member("method", "getblockcount")
      .Key("params")
      .BeginArray()
      .EndArray()
      .Member("id", 1)
      .EndObject();
  return out;
}

// label, a blank and the error text; the text may come from the node.
std::string ErrorLine(const char* label, std::string_view err) {
  return std::string(label) + " " + OneLine(err);
}

std::string Run() {
  CurlGlobal global;
  if (!global.ok()) return ErrorLine(kSetupErrorLabel, "cannot initialise libcurl");
  RpcClient client;
  std::string err;
  if (!client.Init(&err)) return ErrorLine(kSetupErrorLabel, err);

  CallResult call;
  if (!client.Call(GetBlockCountRequest(), &call, &err)) return ErrorLine(kCallErrorLabel, err);
  const utility::json::Value& result = call.result;
  if (!call.wide_integer.empty())
    return ErrorLine(kCallErrorLabel, "block count out of range: " + call.wide_integer);
  if (result.is_number_integer()) {
    if (result.is_number_unsigned() && result.get<uint64_t>() > INT64_MAX)
      return ErrorLine(kCallErrorLabel, "block count out of range: " + result.dump());
    return std::to_string(result.get<int64_t>());
  }
  return ErrorLine(kCallErrorLabel, "result is not an integer: " + result.dump());
}

}  // namespace

}  // namespace heightprobe

int main() {
  utility::StdoutLine(heightprobe::Run());
  return 0;
}
