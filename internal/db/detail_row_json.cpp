#include "internal/db/detail_row_json.h"

#include "internal/utility/json.h"

namespace db {

bool AppendDetailRowLine(std::string& out, const BlkDetail_db_msg& rec) {
  std::string line;
  utility::json::Writer w(line);
  w.BeginObject()
      .Member("Id", static_cast<long long>(rec.Id))
      .Member("Msg", rec.Msg)
      .Member("MinerType", rec.MinerType)
      .Member("Date", utility::FormatRFC3339(rec.Date))
      .Member("FromGroup", static_cast<unsigned>(rec.FromGroup))
      .Member("ToGroup", static_cast<unsigned>(rec.ToGroup))
      .Member("Height", static_cast<long long>(rec.Height))
      .Member("Hash", rec.Hash)
      .Member("User", rec.User)
      .Member("Miner", rec.Miner)
      .Member("Index", rec.Index)
      .Member("Success", static_cast<long long>(rec.Success))
      .Member("Miner_diff", rec.Miner_diff)
      .Member("Pool_diff", rec.Pool_diff)
      .Member("Nonce", rec.Nonce)
      .Member("SubIdx", static_cast<long long>(rec.SubIdx))
      .EndObject();
  if (!w.ok()) return false;
  out += line;
  out += '\n';
  return true;
}

bool ParseDetailRowLine(std::string_view line, BlkDetail_db_msg* out, std::string* err) {
  utility::json::Value v;
  if (!utility::json::Parse(line, v, err)) return false;
  if (!v.is_object()) {
    *err = "not an object";
    return false;
  }
  BlkDetail_db_msg r;
  std::string date;
  utility::json::ObjectReader rd(v);
  rd.Get("Id", r.Id);
  rd.Get("Msg", r.Msg);
  rd.Get("MinerType", r.MinerType);
  rd.Get("Date", date);
  rd.Get("FromGroup", r.FromGroup);
  rd.Get("ToGroup", r.ToGroup);
  rd.Get("Height", r.Height);
  rd.Get("Hash", r.Hash);
  rd.Get("User", r.User);
  rd.Get("Miner", r.Miner);
  rd.Get("Index", r.Index);
  rd.Get("Success", r.Success);
  rd.Get("Miner_diff", r.Miner_diff);
  rd.Get("Pool_diff", r.Pool_diff);
  rd.Get("Nonce", r.Nonce);
  rd.Get("SubIdx", r.SubIdx);
  if (!rd.ok()) {
    *err = rd.error();
    return false;
  }
  if (r.Msg != "blk_detail") {
    *err = "not a blk_detail row";
    return false;
  }
  if (!utility::ParseRFC3339(date, r.Date, err)) return false;
  *out = std::move(r);
  return true;
}

}  // namespace db
