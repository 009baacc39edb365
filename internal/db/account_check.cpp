/*
 * Posts one small JSON question to an HTTPS service and turns the outcome into yes or no.
 * CheckUserIsPermitted builds the body and URL, sets up a new handle and runs the transfer, during
 * which libcurl hands the reply to OnBody. Afterwards the transfer result and the HTTP status
 * together decide the answer and which line, if any, is logged.
 */
#include "internal/db/account_check.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "internal/utility/json.h"
#include "internal/utility/proclog.h"

namespace db {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHeaders = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's process-wide set-up, once, before the first handle; never torn
// down (checks may run until the process exits).
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  CURL* h = nullptr;
  std::string body;
  bool not_ok = false;  // the status was not 200: the body is not read
};

// libcurl may call this several times for one reply, so the pieces are appended. Returning 0 for a
// non-empty piece makes the transfer fail with a write error; not_ok tells the caller that this
// was a refusal by status.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  long status = 0;
  curl_easy_getinfo(r->h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    r->not_ok = true;
    return 0;  // stop the transfer
  }
  r->body.append(data, size * n);
  return size * n;
}

std::string Endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += kCheckAccountPath;
  return url;
}

}  // namespace

std::string CheckAccountBody(std::string_view user) {
  std::string body;
  utility::json::Writer w(body);
  w.BeginObject().Member("coin", "alph").Member("ma", user).EndObject();
  return body;
}

bool CheckUserIsPermitted(const AccountCheckConfig& svc, std::string_view user) {
  CurlGlobalInit();
  // CURLOPT_POSTFIELDS keeps a pointer and makes no copy, so body must live until the transfer
  // ends.
  const std::string body = CheckAccountBody(user);
  const std::string url = Endpoint(svc.BaseUrl);

  CurlHandle h(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // Owns the list through its head. Appending to a non-empty list keeps the same head, so the
  // append below needs no new owner, even if it fails.
  CurlHeaders headers(list);
  // "Expect:" keeps curl from waiting for a 100-continue before the body.
  if (!h || !list || curl_slist_append(list, "Expect:") == nullptr) {
    utility::ProcessLine("Error making POST request: out of memory");
    return false;
  }

  Reply reply;
  reply.h = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  const long timeout_ms = static_cast<long>(svc.Timeout.count());
  CURLcode rc = CURLE_OK;
  // Keeps the first error and skips the later options, so the transfer does not start with a
  // setting that failed. Numeric options must be passed as long, hence the 0L and 1L.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!svc.CaFile.empty()) set(CURLOPT_CAINFO, svc.CaFile.c_str());
  set(CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for resolver timeouts
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  // For zero or less, libcurl's own default limits stay in force.
  if (timeout_ms > 0) {
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  }
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_POSTFIELDS, body.c_str());
  set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &reply);
  if (rc == CURLE_OK) rc = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A refusal by status is an answer, not a fault, so it returns without a log line. Otherwise
    // status 0 means that no response arrived, and 200 that the body broke off.
    if (reply.not_ok || (status != 0 && status != 200)) return false;
    const std::string what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (status == 0) {
      utility::ProcessLine("Error making POST request: " + what);
    } else {
      utility::ProcessLine("Error reading response body: " + what);
    }
    return false;
  }
  // Still needed after a successful transfer: a reply with an empty body gives OnBody nothing to
  // reject.
  if (status != 200) return false;
  utility::ProcessLine("CheckUserIsPermitted " + reply.body);
  return reply.body == "true";
}

}  // namespace db
