// The hashrate windows: nine spans from 5 minutes to 48 hours, in the order
// of every record, field and column that carries them, and the four values
// the statistics task keeps per window.
//
// Value types, not synchronised: the owner says who writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace coin {

// Index of a window in a WindowSet, in window order.
enum Window : size_t { W5M, W15M, W30M, W1h, W3h, W6h, W12h, W24h, W48h, kWindowCount };

// Window lengths in seconds, indexed by Window.
inline constexpr std::array<int64_t, kWindowCount> kWindowSeconds = {
    300, 900, 1800, 3600, 10800, 21600, 43200, 86400, 172800};

// The values of one window.
struct WindowValues {
  double Accepts = 0;      // summed difficulties of the accepted shares
  double Rejects = 0;      // rejected shares counted
  double Mhs = 0;          // millions of hashes per second
  double RejectRatio = 0;  // rejected / (accepted + rejected) share counts

  WindowValues& operator+=(const WindowValues& o) {
    Accepts += o.Accepts;
    Rejects += o.Rejects;
    Mhs += o.Mhs;
    RejectRatio += o.RejectRatio;
    return *this;
  }
};

// The values of every window, indexed by Window.
using WindowSet = std::array<WindowValues, kWindowCount>;

}  // namespace coin
