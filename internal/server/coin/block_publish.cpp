#include "internal/server/coin/block_publish.h"

#include <memory>
#include <string>

#include "internal/server/coin/config.h"
#include "internal/utility/logger.h"
#include "internal/utility/zmq.h"

namespace coin {

bool PublishBlock(ServerContext& server, std::string_view topic, std::string_view payload) {
  std::string err;
  bool sent;
  {
    utility::MutexLock lk(&server.SLock);
    if (!server.PubCh) {
      std::string endpoints = server.Config ? server.Config->Zmq.Pub : std::string();
      server.PubCh = std::make_shared<utility::ZmqSocket>(utility::InitZmqPub(endpoints));
    }
    sent = utility::ZmqSend(*server.PubCh, {topic, payload}, &err);
    if (!sent) {
      server.PubCh->reset();
      server.PubCh.reset();
    }
  }
  // Logged after SLock is released: nothing else is taken while it is held.
  if (server.Logg) server.Logg->Info("[server]", {{"blk", sent ? std::string("sent") : err}});
  return sent;
}

}  // namespace coin
