/*
 * Answers a miner's subscribe request in the form its software expects. HandleMinerSubscribe
 * detects the software from the raw request line and stores it in the miner, then
 * Handle_subscribe_nexa reads it back, has SubscribeReplyLine build the text and sends it. Both
 * handlers take TxLock, one after the other, so neither may be entered with it held.
 */
#include "internal/server/nexa/subscribe.h"


#include "internal/server/coin/miner_log.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/nexa/protocol.h"
#include "internal/stratum/messages.h"
#include "internal/stratum/send.h"
#include "internal/utility/json.h"
#include "internal/utility/logger.h"

namespace nexa {

bool SubscribeReplyLine(std::string_view protocol, double id, std::string_view extranonce1,
                        uint64_t job_extranonce2_size, double difficulty, std::string& out,
                        std::string* err) {
  using stratum::Value;
  bool ok;
  if (IsGpuProtocol(protocol)) {
    // Takes at most 8 characters, so "0a0b0c0d0e0f1011" gives "0a0b0c0d"; a shorter text is used
    // whole.
    std::string e(extranonce1.substr(0, 8));
    Value x = protocol == "WildRig" ? Value(e) : Value(difficulty);
    stratum::SubscribeGpu_reply r;
    r.Result = {Value::array({Value::array({"mining.set_difficulty", x}),
                              Value::array({"mining.notify", e})}),
                Value(e), Value(4)};
    r.ID = id;
    ok = stratum::Marshal(r, out, err);
  } else {
    uint64_t size = job_extranonce2_size != 0 ? job_extranonce2_size : 4;
    stratum::Subscribe_reply r;
    r.Result = {Value(nullptr), Value(std::string(extranonce1)), Value(size)};
    r.ID = id;
    ok = stratum::Marshal(r, out, err);
  }
  // The newline is added even when Marshal failed, so out may be used only after checking the
  // result.
  out += '\n';
  return ok;
}

void Handle_subscribe_nexa(coin::MinerObj& miner, double id, std::string_view extranonce1) {
  utility::MutexLock lk(&miner.TxLock);
  logg->Debug("[server]", {{"extra2", miner.JobState.Job.Extranonce2_size}});
  if (extranonce1.empty()) {
    // The lock is released before Handle_exception, whereas SendLine below runs with it held.
    lk.Unlock();
    stratum::Handle_exception(miner, id, 25);
    return;
  }
  std::string line, err;
  if (!SubscribeReplyLine(miner.Protocol, id, extranonce1, miner.JobState.Job.Extranonce2_size,
                          miner.Diff.Difficulty, line, &err)) {
    logg->Error("[server]", {{"Marshal", err}});
    return;
  }
  logg->Debug("[server]", {{"tx", line}});
  // A failed write closes the connection, which ends its task.
  (void)stratum::SendLine(miner, line);
  // Reached only once the reply was encoded; an encoding failure returns earlier and leaves the
  // status as it was.
  miner.Status = "subscribed";
  if (miner.ZlogInit && miner.Zlog) miner.Zlog->Info(line);
}

void HandleMinerSubscribe(coin::MinerObj& miner, double id, std::string_view extranonce1,
                          std::string_view line) {
  std::string_view protocol = DetectProtocol(line);
  {
    // Protocol has to be stored before the call below, which picks the reply form from it. The
    // inner block frees TxLock first, because that call locks it again.
    utility::MutexLock lk(&miner.TxLock);
    miner.Protocol = protocol;
  }
  Handle_subscribe_nexa(miner, id, extranonce1);
}

}  // namespace nexa
