// The server process spine: the one server state, start and stop, the
// signal tasks, the job intake, the liveness watchdog, the listener and the
// coin table.
//
// Start and Stop run in the main task, once each per process. The tasks
// they start run detached and are never joined: the process ends through
// utility::ExitProcess while they may still run, so everything they touch
// is either process-lifetime (ServerCtx, the coin table) or shared-owned.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/utility/queue.h"

namespace db {
struct DbContext;
}  // namespace db

namespace coin {
struct ServerConfig;
}  // namespace coin

namespace server {

// The one server state; made at program start and never destroyed.
extern coin::ServerContext& ServerCtx;

// The coin back-ends, in lookup order: "nexa", then "alph". Constant.
extern const std::array<coin::CoinObj, 2> coinobjs;

// The first row whose Coin equals coin byte for byte, or nullptr.
[[nodiscard]] const coin::CoinObj* FindCoinObj(std::string_view coin);

// Blocks the stop signals and SIGUSR1 in the calling thread (and so in
// every thread it starts later) and ignores SIGPIPE. The entry calls it
// first, before any thread exists, so the signal tasks alone take them.
void BlockSignals();

// Fills ServerCtx, starts the tasks and waits for one value on
// dbctx->AppExit; then returns true. Returns false at once when the Redis
// key "server" cannot be written, after writing the error to standard
// output and, with the Redis address, to standard error: the start failed.
// Ends the process (status 1) on an unusable server.conf (a listen address
// without a port 1-65535 included) or a coin that has no back-end.
[[nodiscard]] bool Start(const std::string& coin, std::shared_ptr<db::DbContext> dbctx);

// Stops the server in order and releases what Start made; copes with an
// early return of Start. Waits for no task.
void Stop();

// Reads ./server.conf. Ends the process with the error on standard error
// (status 1) when the file is missing, unreadable or not a valid config.
[[nodiscard]] std::shared_ptr<coin::ServerConfig> InitConfig();

// One pending signal at most; a signal arriving while one is pending is
// dropped.
using SignalQueue = utility::Queue<int>;

// Routes SIGHUP, SIGINT, SIGTERM and SIGQUIT to a signal queue and starts
// signal_handle on it.
void register_signal(std::shared_ptr<db::DbContext> dbctx);
// For each stop signal: true on AppExit, then the "[server]" "signal"
// "stop" error line when the server logger exists. Never returns.
void signal_handle(std::shared_ptr<SignalQueue> q, std::shared_ptr<db::DbContext> dbctx);

// Routes SIGUSR1 to a signal queue and starts user_signal_handle on it.
void register_user_signal(coin::ServerContext& server);
// Logs "[server]" "signal" "user 1" for each SIGUSR1. Never returns.
void user_signal_handle(std::shared_ptr<SignalQueue> q, coin::ServerContext& server);

// Job intake task: takes the messages of the subscribe socket until it
// finds ExitFlag set or the socket gone.
void HandleJob(coin::ServerContext& server);

// Watchdog task: once a second; ends the process through AppExit after
// more than GetBlockInterval consecutive checks without a job.
void ServerLivingHandler(coin::ServerContext& server);

// What one watchdog check decided.
enum class LivingCheck { kContinue, kExit, kExpired };
// One check of the watchdog (without its pause). count is the watchdog's
// own count of consecutive checks without a job. On kExpired the caller
// sends on AppExit.
[[nodiscard]] LivingCheck living_check(coin::ServerContext& server, int64_t& count);

// Listener task: waits up to 60 s for the first-job report, then puts
// fresh miner maps in place.
void StartServer(coin::ServerContext& server);

}  // namespace server
