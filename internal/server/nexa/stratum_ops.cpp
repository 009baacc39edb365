// Share operation of the row. It does nothing yet. The job, notify,
// difficulty and subscribe operations live in notify.cpp and subscribe.cpp.
#include "internal/server/nexa/nexa.h"

namespace nexa {

coin::SubmitResult HandleMinerSubmit(coin::MinerObj&, double, std::string_view, std::string_view,
                                     std::string_view, std::string_view, std::string_view) {
  return {};
}

}  // namespace nexa
