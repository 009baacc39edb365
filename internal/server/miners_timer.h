// Start of the five-minute miner statistics task.
#pragma once

namespace coin {
struct ServerContext;
}  // namespace coin

namespace server {

// Starts the statistics task with the server and its database context.
void start_miners_timer(coin::ServerContext& server);

}  // namespace server
