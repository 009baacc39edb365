/*
 * Ties each coin name to the functions that serve it, so that the server can look a coin up by
 * name and call through its row.
 */
#include "internal/server/alph/alph.h"
#include "internal/server/nexa/nexa.h"
#include "internal/server/server.h"

namespace server {

// Entries are matched to CoinObj's members by position, so their order must follow its
// declaration.
const std::array<coin::CoinObj, 2> coinobjs = {
    coin::CoinObj{"nexa", nexa::Init, nexa::Start, nexa::Stop, nexa::InitMiner,
                  nexa::HandleMinerSubscribe, nexa::HandleMinerAuth, nexa::HandleMinerSubmit,
                  nexa::SetDifficulty, nexa::Notify, nexa::HandleJobMsg, nexa::IsMhsLow,
                  nexa::GetBlockInterval},
    coin::CoinObj{"alph", alph::Init, alph::Start, alph::Stop, alph::InitMiner,
                  alph::HandleMinerSubscribe, alph::HandleMinerAuth, alph::HandleMinerSubmit,
                  alph::SetDifficulty, alph::Notify, alph::HandleJobMsg, alph::IsMhsLow,
                  alph::GetBlockInterval},
};

// The match is exact and case-sensitive; an unknown name gives nullptr.
const coin::CoinObj* FindCoinObj(std::string_view coin) {
  for (const coin::CoinObj& row : coinobjs) {
    if (row.Coin == coin) return &row;
  }
  return nullptr;
}

}  // namespace server
