// A bare hiredis connection for tests: sets up and inspects Redis state
// (TTL, EXPIRE, raw values, DEL) independently of the client under test.
// Header-only; the test must link hiredis (package utility does).
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testenv {

class RawRedis {
 public:
  struct Reply {
    bool ok = false;       // a reply came (error replies included)
    int type = 0;          // REDIS_REPLY_*
    std::string str;       // string, status or error text
    int64_t integer = 0;
    std::vector<std::string> elements;  // string elements of an array
  };

  RawRedis(const std::string& host, int port) {
    timeval tv{2, 0};
    c_ = redisConnectWithTimeout(host.c_str(), port, tv);
    if (!c_ || c_->err) ADD_FAILURE() << "raw redis connect failed";
  }
  ~RawRedis() {
    if (c_) redisFree(c_);
  }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  Reply Do(std::initializer_list<std::string> args) {
    Reply out;
    if (!c_ || c_->err) return out;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) return out;
    out.ok = true;
    out.type = r->type;
    if (r->str) out.str.assign(r->str, r->len);
    out.integer = r->integer;
    for (size_t i = 0; i < r->elements; ++i)
      if (r->element[i]->str) out.elements.emplace_back(r->element[i]->str, r->element[i]->len);
    freeReplyObject(r);
    return out;
  }

  // Value of key, or "<nil>" when missing.
  std::string Get(const std::string& key) {
    Reply r = Do({"GET", key});
    return r.type == REDIS_REPLY_NIL ? "<nil>" : r.str;
  }
  int64_t Ttl(const std::string& key) { return Do({"TTL", key}).integer; }
  bool Exists(const std::string& key) { return Do({"EXISTS", key}).integer == 1; }
  std::vector<std::string> List(const std::string& key) {
    return Do({"LRANGE", key, "0", "-1"}).elements;
  }
  // Deletes every key that matches pattern (SCAN, so only for test prefixes).
  void DeleteMatching(const std::string& pattern) {
    if (!c_) return;
    std::string cursor = "0";
    do {
      auto* r = static_cast<redisReply*>(redisCommand(c_, "SCAN %s MATCH %s COUNT 1000",
                                                      cursor.c_str(), pattern.c_str()));
      if (!r) return;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i)
        Do({"DEL", std::string(r->element[1]->element[i]->str, r->element[1]->element[i]->len)});
      freeReplyObject(r);
    } while (cursor != "0");
  }

 private:
  redisContext* c_ = nullptr;
};

}  // namespace testenv
