#include <csignal>
#include <pthread.h>
#include <thread>

#include "internal/db/context.h"
#include "internal/server/server.h"
#include "internal/utility/logger.h"

namespace server {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

sigset_t UserSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

bool IsStopSignal(int sig) {
  return sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGQUIT;
}

// Takes the signals of set (blocked in every thread) as they arrive and
// offers each to q; one already pending there makes the new one drop.
void route(sigset_t set, std::shared_ptr<SignalQueue> q) {
  std::thread([set, q] {
    for (;;) {
      int sig = 0;
      // A full queue already holds enough signals to act on.
      if (sigwait(&set, &sig) == 0) (void)q->TrySend(sig);
    }
  }).detach();
}

}  // namespace

void BlockSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void register_signal(std::shared_ptr<db::DbContext> dbctx) {
  auto q = std::make_shared<SignalQueue>(1);
  route(StopSignals(), q);
  std::thread(signal_handle, q, std::move(dbctx)).detach();
}

void signal_handle(std::shared_ptr<SignalQueue> q, std::shared_ptr<db::DbContext> dbctx) {
  for (;;) {
    int sig = q->Receive();
    if (!IsStopSignal(sig)) continue;
    (void)dbctx->AppExit->Send(true);  // AppExit is never closed
    if (auto logg = ServerCtx.Logg) logg->Error("[server]", {{"signal", "stop"}});
  }
}

void register_user_signal(coin::ServerContext& server) {
  auto q = std::make_shared<SignalQueue>(1);
  route(UserSignals(), q);
  std::thread(user_signal_handle, q, std::ref(server)).detach();
}

void user_signal_handle(std::shared_ptr<SignalQueue> q, coin::ServerContext& server) {
  for (;;) {
    int sig = q->Receive();
    if (sig != SIGUSR1) continue;
    if (auto logg = server.Logg) logg->Error("[server]", {{"signal", "user 1"}});
  }
}

}  // namespace server
