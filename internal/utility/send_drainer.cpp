/*
 * Sends output that waits on connections, from one thread that learns through epoll which sockets
 * can be written. Add registers a connection under a new id, Run looks up the id of an event and
 * calls SendWaiting, and Remove ends the registration. Once per tick CloseStale passes the
 * connections a cutoff time for output that has waited too long. Take and Give keep a separate
 * count of bytes against the process limit.
 */
#include "internal/utility/send_drainer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/utility/tcp_conn.h"

namespace utility {

namespace {

constexpr uint64_t kWakeId = 0;  // registrations count from 1

}  // namespace

SendDrainer::SendDrainer(Limits limits) : limits_(limits) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without them no output could ever be drained: nothing to go on with.
  if (ep_ < 0 || wake_ < 0) std::abort();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) std::abort();
  thread_ = std::thread([this] { Run(); });
}

SendDrainer::~SendDrainer() {
  // Set before the write that wakes epoll_wait, so the thread sees it when it returns to its loop
  // test.
  stop_.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  {
    MutexLock lk(&mu_);
    conns_.clear();
  }
  ::close(wake_);
  ::close(ep_);
}

SendDrainer& SendDrainer::Process() {
  static SendDrainer* d = new SendDrainer(Limits{});  // never destroyed: tasks outlive exit
  return *d;
}

bool SendDrainer::Take(size_t n) {
  // Adds first and takes back on refusal: with a limit of 100 and 90 used, Take(20) sees 110,
  // restores 90 and returns false.
  size_t before = used_.fetch_add(n, std::memory_order_relaxed);
  if (before + n <= limits_.process_bytes) return true;
  used_.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void SendDrainer::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

size_t SendDrainer::registered() const {
  MutexLock lk(&mu_);
  return conns_.size();
}

uint64_t SendDrainer::Add(std::shared_ptr<TcpConn> conn, int fd) {
  // Held across both steps: an event may arrive before the entry is in the map, and Find then
  // waits for it.
  MutexLock lk(&mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  // Level-triggered: a socket that stays writable while output waits is
  // reported again.
  ev.events = EPOLLOUT;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  conns_.emplace(id, std::move(conn));
  return id;
}

void SendDrainer::Remove(uint64_t id, int fd) {
  MutexLock lk(&mu_);
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  conns_.erase(id);
}

std::shared_ptr<TcpConn> SendDrainer::Find(uint64_t id) const {
  MutexLock lk(&mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void SendDrainer::Run() {
  std::vector<epoll_event> evs(256);
  auto next_check = std::chrono::steady_clock::now() + limits_.tick;
  while (!stop_.load(std::memory_order_acquire)) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_check - std::chrono::steady_clock::now());
    int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()),
                         wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
    for (int i = 0; i < n; i++) {
      // An id that has left in the meantime finds nothing.
      if (evs[i].data.u64 == kWakeId) continue;
      // The shared_ptr keeps the connection alive through the call even if it is removed
      // meanwhile.
      if (std::shared_ptr<TcpConn> c = Find(evs[i].data.u64)) c->SendWaiting();
    }
    if (std::chrono::steady_clock::now() >= next_check) {
      CloseStale();
      next_check = std::chrono::steady_clock::now() + limits_.tick;
    }
  }
}

void SendDrainer::CloseStale() {
  // Copied so that mu_ is free during the calls below, and a connection may call Remove from
  // there.
  std::vector<std::shared_ptr<TcpConn>> all;
  {
    MutexLock lk(&mu_);
    all.reserve(conns_.size());
    for (auto& [id, c] : conns_) all.push_back(c);
  }
  const auto cutoff = std::chrono::steady_clock::now() - limits_.time_limit;
  for (auto& c : all) c->CloseIfWaitingSince(cutoff);
}

}  // namespace utility
