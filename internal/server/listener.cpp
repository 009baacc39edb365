/*
 * Brings the server up and then accepts miners for as long as it runs. StartServer waits for the
 * first job signal, opens the listener, starts the keepalive and statistics tasks and enters the
 * accept loop. Each accepted connection gets a record that is filled, stored in the miners map and
 * only then given its connection task, so the task starts with its miner already in the map. A
 * failed start undoes those steps.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/server/coin/config.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"
#include "internal/server/connection.h"
#include "internal/server/keepalive.h"
#include "internal/server/listener.h"
#include "internal/server/miner_init.h"
#include "internal/server/miners_timer.h"
#include "internal/server/server.h"
#include "internal/server/task.h"
#include "internal/utility/host_port.h"
#include "internal/utility/logger.h"
#include "internal/utility/proclog.h"
#include "internal/utility/tcp_conn.h"
#include "internal/utility/tcp_listener.h"

namespace server {

bool CheckListenAddress(std::string_view addr, std::string* err) {
  std::string host, port;
  const char* why = nullptr;
  int number = 0;
  if (!utility::SplitHostPort(addr, host, port) || port.empty()) {
    why = "missing port";
  } else if (!utility::ParsePort(port, number) || number == 0) {
    why = "port out of range 1-65535";
  }
  if (why == nullptr) return true;
  if (err) *err = "listen address \"" + std::string(addr) + "\": " + why;
  return false;
}

bool RaiseOpenFileLimit(std::string* err) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  if (rl.rlim_cur == rl.rlim_max) return true;
  // A process may raise its soft limit up to the hard limit without special rights.
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    if (err) *err = std::strerror(errno);
    return false;
  }
  return true;
}

// The accept error arrives as text, so it is compared with strerror's wording for each code.
// Anything added to that text would prevent the match, and with it the back-off.
bool IsResourceShortage(const std::string& accept_error) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (accept_error == std::strerror(e)) return true;
  }
  return false;
}

void StartServer(coin::ServerContext& server) {
  std::shared_ptr<utility::Logger> logg = server.Logg;
  std::string err;
  if (!RaiseOpenFileLimit(&err) && logg) logg->Error("[server]", {{"RLIMIT_NOFILE", err}});

  std::optional<bool> v = server.SyncJobChan->ReceiveFor(std::chrono::seconds(60));
  if (v.has_value() || server.SyncJobChan->closed()) {
    // A received false and a channel closed without a value both return here. A timeout on an open
    // channel takes the else branch and goes on to listen, with Synced left as it was.
    if (!v.value_or(false)) return;  // closed during the wait: stop before listening
    server.Synced.store(true);
    utility::ProcessLine("StartServer receive job! start");
  } else {
    utility::ProcessLine("StartServer not receive job! exited");
    if (logg) logg->Error("[server]", {{"StartServer not receive job", "exited"}});
  }

  // Emptied before the listener exists, so no record stored by the loop below is lost.
  server.Miners.Clear();
  server.MMhs.Clear();

  std::shared_ptr<utility::TcpListener> listener =
      utility::TcpListener::Listen(server.Config->Host.Listen, &err);
  if (!listener) {
    // Standard error first: the fatal log line ends the process.
    utility::ProcessLine("[server] Listen " + err);
    if (logg) logg->Fatal("[server]", {{"Listen", err}});
    // Reached when there is no logger to end the process.
    utility::ExitProcess(1);
  }
  {
    // The loop keeps its own share of the listener, so the object stays alive even if the server's
    // pointer is reset.
    utility::MutexLock lk(&server.ListenerLock);
    server.Listener = listener;
  }

  // The detached thread holds only a reference: server must outlive it.
  std::thread(do_keepalive_ping, std::ref(server)).detach();
  start_miners_timer(server);

  // Doubling zero gives zero, which the clamp lifts to 5 ms; further shortages wait 10, 20 and so
  // on up to 640, then 1000 ms.
  std::chrono::milliseconds pause{0};
  uint64_t conn_seq = 0;  // connections accepted so far
  for (;;) {
    std::shared_ptr<utility::TcpConn> conn = listener->Accept(&err);
    if (!conn) {
      // ExitFlag is looked at only after a failed accept, so setting it does not by itself wake a
      // waiting loop.
      if (server.ExitFlag.load()) return;
      if (logg) logg->Error("[server]", {{"Accept", err}});
      if (IsResourceShortage(err)) {
        // Retrying at once would fail again at once: back off instead of
        // spinning and flooding the log.
        pause = std::clamp(pause * 2, kAcceptPauseMin, kAcceptPauseMax);
        std::this_thread::sleep_for(pause);
      }
      continue;
    }
    pause = std::chrono::milliseconds{0};
    // Replies are small lines; send each at once.
    int one = 1;
    ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto miner = std::make_shared<coin::MinerObj>();
    miner->ConnSeq = ++conn_seq;
    init_miner(*miner, conn, server);
    if (miner->MinerId.empty()) {
      // Without an id the miner cannot be found in the map, so it would
      // get no jobs; refuse it rather than serve it half.
      if (logg) logg->Error("[server]", {{"Guid", "random source failed"}, {"from", miner->FromIP}});
      conn->Close();
      continue;
    }
    (void)server.Miners.StoreIfAbsent(miner->MinerId, miner);  // a fresh random id: never taken
    if (!StartMinerConnection(miner, &err)) {
      if (logg) logg->Error("[server]", {{"handle_miner_connection", err}});
      conn->Close();
      // Deletes only while the map still holds this very record, so a different one under the same
      // id stays.
      if (auto cur = server.Miners.Load(miner->MinerId); cur && cur->get() == miner.get()) {
        server.Miners.Delete(miner->MinerId);
      }
    }
  }
}

}  // namespace server
