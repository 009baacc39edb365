// heightprobe: asks the coin node on this machine for its block count with
// one JSON-RPC 1.0 "getblockcount" call and prints one line: the count, or
// a labelled error. The exit status is 0 in every case, so scripts read the
// line, not the status.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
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

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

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
  // to kMaxAttempts times with growing pauses; an HTTP error status or a
  // JSON-RPC error is final at once.
  bool Call(const std::string& request, utility::json::Value* result, std::string* err) {
    CURL* h = curl_.get();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    for (int attempt = 1;; ++attempt) {
      body_.clear();
      errbuf_[0] = '\0';
      CURLcode rc = curl_easy_perform(h);
      if (rc == CURLE_OK) break;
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
  bool ReadReply(long status, utility::json::Value* result, std::string* err) {
    utility::json::Value reply;
    std::string parse_err;
    bool parsed = utility::json::Parse(body_, reply, &parse_err) && reply.is_object();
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
    *result = res ? *res : utility::json::Value();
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
  std::string body_;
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

std::string Run() {
  CurlGlobal global;
  if (!global.ok()) return std::string(kSetupErrorLabel) + " cannot initialise libcurl";
  RpcClient client;
  std::string err;
  if (!client.Init(&err)) return std::string(kSetupErrorLabel) + " " + err;

  utility::json::Value result;
  if (!client.Call(GetBlockCountRequest(), &result, &err))
    return std::string(kCallErrorLabel) + " " + err;
  if (result.is_number_integer()) {
    if (result.is_number_unsigned() && result.get<uint64_t>() > INT64_MAX)
      return std::string(kCallErrorLabel) + " block count out of range: " + result.dump();
    return std::to_string(result.get<int64_t>());
  }
  return std::string(kCallErrorLabel) + " result is not an integer: " + result.dump();
}

}  // namespace

}  // namespace heightprobe

int main() {
  utility::StdoutLine(heightprobe::Run());
  return 0;
}
