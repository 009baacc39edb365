// Writing lines to a miner: the framing primitive Conn_tx and the send
// helpers shared by the core and both coin back-ends.
//
// Locking: every write to a miner's connection happens with the miner's
// TxLock held. Conn_tx and AlphSetExtranonce take no lock (their callers
// hold TxLock around the write); every other helper here takes TxLock
// itself, so a caller must not hold it (it is not re-entrant).
//
// Failures: writes never wait. What the socket cannot take at once waits
// in the connection's own output (utility::TcpConn) and goes out as the
// socket drains. A write that fails, or that the bounds on waiting output
// refuse, closes the connection; so does a line that has waited too long.
// The miner's connection task then sees its read fail and ends, and writes
// SendCloseText to the per-miner log. Only Conn_tx, SendLine and
// Send_reconnect_msg report a result; the others log to the server log
// ("[server]") and return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utility/decimal.h"
#include "internal/server/coin/miner_obj.h"

namespace utility {
class TcpConn;
}  // namespace utility

namespace stratum {

// Writes all of data to conn, queueing what the socket does not take now.
// When the write fails or the bounds refuse it, closes conn and returns
// false with *err set to the write error; a null conn fails the same way.
[[nodiscard]] bool Conn_tx(utility::TcpConn* conn, std::string_view data, std::string* err = nullptr);

// Conn_tx of line on the miner's connection.
[[nodiscard]] bool SendLine(coin::MinerObj& miner, std::string_view line, std::string* err = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(miner.TxLock);

// The per-miner line's text for a connection the send side closed, to be
// followed by " <user>.<miner>"; empty for any other close.
[[nodiscard]] std::string_view SendCloseText(const utility::TcpConn& conn);

// Error reply [code, text of the code or null, null] for the request id.
void Handle_exception(coin::MinerObj& miner, double id, int64_t code)
    LOCKS_EXCLUDED(miner.TxLock);

// "mining.set_difficulty" with the miner's Difficulty, plain form.
void Set_difficulty(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

// "mining.set_difficulty" with the miner's Difficulty, jsonrpc form.
void Set_difficulty_nexa(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

// Answers "mining.extranonce.subscribe".
void Handle_extranonce(coin::MinerObj& miner, double id) LOCKS_EXCLUDED(miner.TxLock);

// "client.reconnect". True when the line was written.
[[nodiscard]] bool Send_reconnect_msg(coin::MinerObj& miner) LOCKS_EXCLUDED(miner.TxLock);

// The "mining.set_extranonce" line, "\n" included, with a pseudo-random
// four-hex-digit extranonce; "" when it cannot be built. Sends nothing.
std::string AlphSetExtranonce();
// The same line for a given draw (0..65535).
[[nodiscard]] std::string AlphExtranonceLine(uint16_t draw);

// "alph_submitHashrate": takes the difficulty from text and makes it the
// miner's Difficulty when it lies in [diff_min, diff_max]. Replies nothing.
void Handle_submitHashrate(coin::MinerObj& miner, std::string_view text)
    LOCKS_EXCLUDED(miner.TxLock);

// The difficulty carried by an "alph_submitHashrate" text: the first 32
// bytes of the text itself (not hex-decoded) read as a little-endian
// 256-bit number. None for "0" and for texts shorter than 32 bytes.
[[nodiscard]] std::optional<double> alphExtractAndConvertDiff(std::string_view text);

// A double in its default text form for status lines.
using utility::DefaultText;

}  // namespace stratum
