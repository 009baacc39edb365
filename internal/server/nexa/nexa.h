// The "nexa" coin back-end: the operations of its row in the coin table.
#pragma once

#include "internal/server/coin/backend.h"

namespace nexa {
#include "internal/server/coin/backend_ops.inc"
}  // namespace nexa
