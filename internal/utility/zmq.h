// The two sockets of the job bus (CZMQ) and the multi-part send and
// receive used on them.
//
// Endpoint lists follow zsock_attach: comma-separated; "@" binds, ">"
// connects, no prefix takes the socket's default (the publisher binds, the
// subscriber connects); an empty list attaches nothing. Sockets live in
// CZMQ's process-wide context, made with ZSYS_SIGHANDLER=false so CZMQ
// installs no signal handlers of its own.
//
// Thread-safety: a ZmqSocket is used by one thread at a time (callers serialise
// with their own lock); the free functions are reentrant.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _zsock_t zsock_t;

namespace utility {

// Owns one CZMQ socket; move-only, destroyed with the handle.
class ZmqSocket {
 public:
  ZmqSocket() = default;
  explicit ZmqSocket(zsock_t* s) : s_(s) {}
  ~ZmqSocket() { reset(); }
  ZmqSocket(ZmqSocket&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ZmqSocket& operator=(ZmqSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;

  [[nodiscard]] zsock_t* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // Destroys the socket (if any); the handle is then empty.
  void reset();

 private:
  zsock_t* s_ = nullptr;
};

// Sets ZSYS_SIGHANDLER=false once, before CZMQ starts. Called by the
// functions below; the entry may call it earlier. Idempotent.
void DisableZsysSignalHandling();

// Extended-publisher socket attached to pub_host (no prefix: bind). When it
// cannot be attached, writes the process line
// "[server] NewXPub zmq pub create failed!" and ends the process (status 1).
[[nodiscard]] ZmqSocket InitZmqPub(const std::string& pub_host);

// Subscriber socket subscribed to each comma-separated part of topic and
// attached to sub_to (no prefix: connect). When it cannot be attached,
// writes "[server] NewSub zmq sub connect failed!" and ends the process
// (status 1).
[[nodiscard]] ZmqSocket InitZmqSub(const std::string& sub_to, const std::string& topic);

// Adds a subscription (a prefix filter on the first part).
[[nodiscard]] bool ZmqSubscribe(ZmqSocket& s, std::string_view topic);

// Connects to one endpoint taken as is (no list, no prefix). False with err
// set when it cannot.
[[nodiscard]] bool ZmqConnect(ZmqSocket& s, const std::string& endpoint,
                              std::string* err = nullptr);

// Sends parts as one multi-part message. False with err set on failure (an
// empty socket included).
[[nodiscard]] bool ZmqSend(ZmqSocket& s, std::initializer_list<std::string_view> parts, std::string* err = nullptr);

enum class ZmqRecvStatus { kMessage, kTimeout, kError };

// Waits up to timeout_ms (negative: no limit) for one multi-part message
// and puts its parts into parts. kTimeout also when a signal interrupts the
// wait, so the caller can look at its exit flag; kError with err set when
// the socket failed.
[[nodiscard]] ZmqRecvStatus ZmqRecv(ZmqSocket& s, std::vector<std::string>& parts, int timeout_ms,
                      std::string* err = nullptr);

}  // namespace utility
