// Construction of the record of one accepted miner connection.
#pragma once

#include <memory>

namespace coin {
struct MinerObj;
struct ServerContext;
}  // namespace coin

namespace utility {
class TcpConn;
}  // namespace utility

namespace server {

// Fills a freshly made miner for conn, then lets the coin row's InitMiner
// complete it. Runs in the listener task before the record is shared;
// takes the server's SLock to copy the generic job and nothing else.
void init_miner(coin::MinerObj& miner, std::shared_ptr<utility::TcpConn> conn,
                coin::ServerContext& server);

}  // namespace server
