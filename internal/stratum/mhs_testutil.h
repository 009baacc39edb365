// Test fixture pieces for the hashrate bookkeeping and the share
// accounting: a server context of the test's own, wired to a Redis client,
// with a coin name unique to the test so that its keys meet no other
// test's; and miner records attached to it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/cache/cache.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/redis.h"
#include "tests/support/raw_redis.h"
#include "tests/support/testenv.h"

namespace mhstest {

class Bench {
 public:
  // Against the shared Redis of the test services.
  Bench() : Bench(testenv::Redis().addr) {}
  explicit Bench(const std::string& addr,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    utility::RedisOptions o;
    o.addr = addr;
    o.connect_timeout = timeout;
    o.command_timeout = timeout;
    o.connect_backoff = std::chrono::milliseconds(0);
    client = std::make_shared<utility::RedisClient>(o);
    server.RedisClient = client;
    server.MinerType = testenv::UniqueName("mhstest");
    const auto colon = addr.rfind(':');
    raw = std::make_unique<testenv::RawRedis>(addr.substr(0, colon),
                                              std::stoi(addr.substr(colon + 1)));
  }
  ~Bench() {
    raw->DeleteMatching("pool_" + server.MinerType + "_*");
    raw->DeleteMatching("mhs_" + server.MinerType + "_*");
  }

  // A miner record of this server, registered in Miners.
  std::shared_ptr<coin::MinerObj> Miner(const std::string& user, const std::string& miner,
                                        const std::string& id, const std::string& status) {
    auto m = std::make_shared<coin::MinerObj>();
    m->Server = &server;
    m->Name = server.MinerType;
    m->MinerId = id;
    m->User = user;
    m->Miner = miner;
    m->Status = status;
    server.Miners.Store(id, m);
    return m;
  }

  std::string PoolKey(const std::string& user, const std::string& miner, const std::string& name) {
    return cache::MinerKey(server.MinerType, user, miner, "0", name);
  }
  std::string ListKey(const std::string& user, const std::string& miner, const std::string& name) {
    return cache::MhsKey(server.MinerType, user, miner, "0", name);
  }

  coin::ServerContext server;
  std::shared_ptr<utility::RedisClient> client;
  std::unique_ptr<testenv::RawRedis> raw;
};

}  // namespace mhstest
