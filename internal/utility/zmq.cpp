/*
 * Wraps CZMQ sockets for publishing and subscribing. CZMQ creates and attaches them, while
 * subscribing, single connects, sending and receiving go to libzmq through the raw handle from
 * zsock_resolve. The Init functions end the process on failure; the others report it to the
 * caller. Signal handling is switched off before a socket is created here, because CZMQ reads that
 * setting only at its start.
 */
#include "internal/utility/zmq.h"

#include <czmq.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/utility/proclog.h"

namespace utility {

namespace {

std::string ZmqError() { return zmq_strerror(zmq_errno()); }

}  // namespace

void ZmqSocket::reset() {
  if (s_ != nullptr) zsock_destroy(&s_);
  s_ = nullptr;
}

void DisableZsysSignalHandling() {
  static std::once_flag once;
  // CZMQ reads the variable once, when its first socket starts it.
  std::call_once(once, [] { setenv("ZSYS_SIGHANDLER", "false", 1); });
}

ZmqSocket InitZmqPub(const std::string& pub_host) {
  DisableZsysSignalHandling();
  ZmqSocket s(zsock_new(ZMQ_XPUB));
  // The true argument makes endpoints without a prefix bind; InitZmqSub passes false so that they
  // connect.
  if (!s || zsock_attach(s.get(), pub_host.c_str(), true) != 0)
    ProcessLineFatal("[server] NewXPub zmq pub create failed!");
  return s;
}

ZmqSocket InitZmqSub(const std::string& sub_to, const std::string& topic) {
  DisableZsysSignalHandling();
  ZmqSocket s(zsock_new(ZMQ_SUB));
  if (!s) ProcessLineFatal("[server] NewSub zmq sub connect failed!");
  size_t start = 0;
  for (;;) {
    // "jobnexa,jobalph" yields two filters. For the last part comma is npos, and substr cuts the
    // oversized count at the end of the string. An empty part is a filter that matches every
    // message.
    size_t comma = topic.find(',', start);
    // s was checked above; a refused topic shows as no jobs arriving.
    (void)ZmqSubscribe(s, std::string_view(topic).substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Attaching comes after subscribing, so the filters are already set when a connection comes up.
  if (zsock_attach(s.get(), sub_to.c_str(), false) != 0)
    ProcessLineFatal("[server] NewSub zmq sub connect failed!");
  return s;
}

bool ZmqSubscribe(ZmqSocket& s, std::string_view topic) {
  if (!s) return false;
  return zmq_setsockopt(zsock_resolve(s.get()), ZMQ_SUBSCRIBE, topic.data(), topic.size()) == 0;
}

bool ZmqConnect(ZmqSocket& s, const std::string& endpoint, std::string* err) {
  if (!s) {
    if (err) *err = "no socket";
    return false;
  }
  // The connection is made in the background, so success means the endpoint was accepted, not that
  // a peer answered.
  if (zmq_connect(zsock_resolve(s.get()), endpoint.c_str()) != 0) {
    if (err) *err = ZmqError();
    return false;
  }
  return true;
}

bool ZmqSend(ZmqSocket& s, std::initializer_list<std::string_view> parts, std::string* err) {
  if (!s) {
    if (err) *err = "no socket";
    return false;
  }
  void* h = zsock_resolve(s.get());
  size_t i = 0;
  for (std::string_view p : parts) {
    // i is raised before the comparison: of two parts, the first gets ZMQ_SNDMORE and the second
    // 0, which completes the message.
    int flags = ++i < parts.size() ? ZMQ_SNDMORE : 0;
    while (zmq_send(h, p.data(), p.size(), flags) < 0) {
      // An interrupted call queued nothing, so the same part is sent again with the same flags.
      if (zmq_errno() == EINTR) continue;
      if (err) *err = ZmqError();
      return false;
    }
  }
  return true;
}

ZmqRecvStatus ZmqRecv(ZmqSocket& s, std::vector<std::string>& parts, int timeout_ms,
                      std::string* err) {
  parts.clear();
  if (!s) {
    if (err) *err = "no socket";
    return ZmqRecvStatus::kError;
  }
  void* h = zsock_resolve(s.get());
  zmq_pollitem_t item = {h, 0, ZMQ_POLLIN, 0};
  int rc = zmq_poll(&item, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc < 0) {
    if (zmq_errno() == EINTR) return ZmqRecvStatus::kTimeout;
    if (err) *err = ZmqError();
    return ZmqRecvStatus::kError;
  }
  if (rc == 0 || (item.revents & ZMQ_POLLIN) == 0) return ZmqRecvStatus::kTimeout;
  // The parts of a message arrive together, so none of these waits.
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    int n;
    while ((n = zmq_msg_recv(&m, h, ZMQ_DONTWAIT)) < 0 && zmq_errno() == EINTR) {
    }
    if (n < 0) {
      if (err) *err = ZmqError();
      zmq_msg_close(&m);
      // The parts read so far are dropped, so a caller does not see a cut message.
      parts.clear();
      return ZmqRecvStatus::kError;
    }
    parts.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    // The flag is read before the close, which releases the message it belongs to.
    bool more = zmq_msg_more(&m);
    zmq_msg_close(&m);
    if (!more) return ZmqRecvStatus::kMessage;
  }
}

}  // namespace utility
