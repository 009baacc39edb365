// The row's operations live in notify.cpp (job, notify, difficulty),
// subscribe.cpp (subscribe) and submit.cpp (share check).
#include "internal/server/nexa/nexa.h"

namespace nexa {

}  // namespace nexa
