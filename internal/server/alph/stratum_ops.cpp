// Subscribe and share operations of the row. An "alph" miner's subscribe
// gets no answer. The job, notify and difficulty operations live in
// notify.cpp, the share check in submit.cpp.
#include "internal/server/alph/alph.h"

namespace alph {

void HandleMinerSubscribe(coin::MinerObj&, double, std::string_view, std::string_view) {}

}  // namespace alph
