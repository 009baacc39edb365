// What a coin back-end's header needs to declare the operations of its row
// in the coin table. Each back-end declares them in its own namespace by
// including backend_ops.inc there:
//
//   #include "internal/server/coin/backend.h"
//   namespace alph {
//   #include "internal/server/coin/backend_ops.inc"
//   }  // namespace alph
//
// Init, Start and Stop run in the main task; InitMiner in the listener
// task; the others in the tasks the core calls them from. logg is set once
// by Init, before any other task starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/server/coin/coin_obj.h"
#include "internal/server/coin/miner_obj.h"
#include "internal/server/coin/server_context.h"

namespace utility {
class Logger;
}  // namespace utility
