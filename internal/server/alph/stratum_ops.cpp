// Subscribe and share operations of the row. An "alph" miner's subscribe
// gets no answer; the share check does nothing yet. The job, notify and
// difficulty operations live in notify.cpp.
#include "internal/server/alph/alph.h"

namespace alph {

void HandleMinerSubscribe(coin::MinerObj&, double, std::string_view, std::string_view) {}

coin::SubmitResult HandleMinerSubmit(coin::MinerObj&, double, std::string_view, std::string_view,
                                     std::string_view, std::string_view, std::string_view) {
  return {};
}

}  // namespace alph
