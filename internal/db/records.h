// Row records of the statistics tables. Each travels by value from its
// producer to its writer; the writer owns what it takes from a queue.
//
// Every record starts with Id (0: the database numbers the row), Msg (the
// table kind), MinerType (the coin name, first part of the table name) and
// Date (written as the wall-clock text of the zone it carries). The other
// fields follow in column order; FromGroup and ToGroup are not stored.
// Online, Offline and Last_submit are written as UTC date-times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "internal/utility/zonedtime.h"

namespace db {

using utility::ZonedTime;

struct Miners_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  std::string Fromip;
  std::string State;
  ZonedTime Online;
  ZonedTime Offline;
  int64_t Retry = 0;
  double Duration = 0;
  std::string Protocol;
  std::string User;
  std::string Miner;
  std::string Index;
  double Diff = 0;
  uint32_t Height = 0;
  double Accepts = 0;
  double Rejects = 0;
  double Ratio = 0;
  double Staleds = 0;
  double Lows = 0;
  double Duplicates = 0;
  double Formats = 0;
  double Others = 0;
  bool Disabled = false;
  ZonedTime Last_submit;
  int64_t Submits = 0;
  int64_t Blocks = 0;
  int64_t Orphans = 0;
  double Orphan_ratio = 0;
};

struct MinersStats_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  std::string User;
  std::string Miner;
  std::string Index;
  double Shares5m = 0, Shares15m = 0, Shares30m = 0, Shares1h = 0, Shares3h = 0, Shares6h = 0,
         Shares12h = 0, Shares24h = 0, Shares48h = 0;
  double Rejects5m = 0, Rejects15m = 0, Rejects30m = 0, Rejects1h = 0, Rejects3h = 0,
         Rejects6h = 0, Rejects12h = 0, Rejects24h = 0, Rejects48h = 0;
  double Mhs5m = 0, Mhs15m = 0, Mhs30m = 0, Mhs1h = 0, Mhs3h = 0, Mhs6h = 0, Mhs12h = 0,
         Mhs24h = 0, Mhs48h = 0;
  double Ratio5m = 0, Ratio15m = 0, Ratio30m = 0, Ratio1h = 0, Ratio3h = 0, Ratio6h = 0,
         Ratio12h = 0, Ratio24h = 0, Ratio48h = 0;
};

struct PoolBlkStats_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  uint32_t FromGroup = 0;
  uint32_t ToGroup = 0;
  int64_t Height = 0;
  std::string Hash;
  std::string Pow;
  std::string Net_target;
  std::string Submit;
  int64_t Success = 0;
  double Accepts = 0;
  double Rejects = 0;
  double Reward = 0;
  double Fee = 0;
  std::string Nonce;
  int64_t SubIdx = 0;
};

struct BlkDetail_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  uint32_t FromGroup = 0;
  uint32_t ToGroup = 0;
  int64_t Height = 0;
  std::string Hash;
  std::string User;
  std::string Miner;
  std::string Index;
  int64_t Success = 0;
  double Miner_diff = 0;
  double Pool_diff = 0;
  std::string Nonce;
  int64_t SubIdx = 0;
};

struct BlkNew_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  uint32_t FromGroup = 0;
  uint32_t ToGroup = 0;
  int64_t Height = 0;
  std::string Hash;
  int64_t Success = 0;
  std::string Nonce;
  int64_t SubIdx = 0;
};

struct Address_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  std::string Addr;
  std::string Sum;  // column `alias`
  bool Valid = false;
};

struct BlkHeightDetail_db_msg {
  int64_t Id = 0;
  std::string Msg;
  std::string MinerType;
  ZonedTime Date;
  int64_t From = 0;
  int64_t To = 0;
};

// Any one record, as InsertPoolDb takes it.
using DbRecord = std::variant<Miners_db_msg, MinersStats_db_msg, PoolBlkStats_db_msg,
                              BlkDetail_db_msg, BlkNew_db_msg, Address_db_msg,
                              BlkHeightDetail_db_msg>;

}  // namespace db
