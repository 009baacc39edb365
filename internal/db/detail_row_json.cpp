/*
 * Turns block-detail rows into JSON lines and reads them back. Both append functions share one
 * builder and differ only in how it treats a difficulty that is not finite. The parser takes the
 * same keys the builder writes, so a key renamed on one side must be renamed on the other.
 */
#include "internal/db/detail_row_json.h"

#include <cmath>

#include "internal/utility/json.h"

namespace db {

namespace {

// The row's line; a difficulty that is not a finite number fails the
// writer, or is null when given up.
bool AppendLine(std::string& out, const BlkDetail_db_msg& rec, bool given_up) {
  // Built apart from out, so a row that fails leaves no partial line among those already there.
  std::string line;
  utility::json::Writer w(line);
  const auto difficulty = [&](std::string_view key, double v) {
    w.Key(key);
    // With a NaN Miner_diff, a given-up row gets "Miner_diff":null; otherwise the NaN reaches
    // Double and the check of w.ok() below rejects the row.
    if (given_up && !std::isfinite(v))
      w.Null();
    else
      w.Double(v);
  };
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
      .Member("Success", static_cast<long long>(rec.Success));
  difficulty("Miner_diff", rec.Miner_diff);
  difficulty("Pool_diff", rec.Pool_diff);
  w.Member("Nonce", rec.Nonce).Member("SubIdx", static_cast<long long>(rec.SubIdx)).EndObject();
  if (!w.ok()) return false;
  out += line;
  out += '\n';
  return true;
}

}  // namespace

bool AppendDetailRowLine(std::string& out, const BlkDetail_db_msg& rec) {
  return AppendLine(out, rec, false);
}

void AppendGivenUpRowLine(std::string& out, const BlkDetail_db_msg& rec) {
  (void)AppendLine(out, rec, true);
}

// err must not be null: the failure paths write through it unchecked.
bool ParseDetailRowLine(std::string_view line, BlkDetail_db_msg* out, std::string* err) {
  utility::json::Value v;
  if (!utility::json::Parse(line, v, err)) return false;
  if (!v.is_object()) {
    *err = "not an object";
    return false;
  }
  // Filled locally and moved out at the end, so *out keeps its old value on failure.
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
  // One check covers all the reads above; r is not used before it.
  if (!rd.ok()) {
    *err = rd.error();
    return false;
  }
  if (r.Msg != "blk_detail") {
    *err = "not a blk_detail row";
    return false;
  }
  // Converted last, from the text read under "Date".
  if (!utility::ParseRFC3339(date, r.Date, err)) return false;
  *out = std::move(r);
  return true;
}

}  // namespace db
