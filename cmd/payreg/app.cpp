/*
 * Turns one command line into one registered mining address. Flags are parsed first, empty values
 * then take defaults, and the settings supply the alias salt and a fallback password. Only after
 * the coin name passes its check is the database opened, the alias computed and the address
 * registered. Failures after parsing end the process through ProcessLineFatal, so each step may
 * rely on the ones before it.
 */
#include "cmd/payreg/app.h"

#include <unistd.h>

#include <span>
#include <string>

#include "cmd/payreg/flags.h"
#include "cmd/payreg/mysql_conn.h"
#include "cmd/payreg/registration.h"
#include "cmd/payreg/settings.h"
#include "internal/utility/proclog.h"

namespace payreg {

namespace {

constexpr const char kDefaultServer[] = "127.0.0.1:3306";
constexpr const char kDefaultCoin[] = "nexa";
constexpr const char kDefaultUser[] = "kavrin";
constexpr const char kDefaultDb[] = "divozari";

// Loops because write may accept only part of the text. An error or a zero return drops the rest
// silently.
void WriteStderr(const std::string& text) {
  std::string_view s = text;
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Tests the value, not whether the flag was given, so "-coin=" also ends up with the default.
void DefaultIfEmpty(std::string& value, const char* def) {
  if (value.empty()) value = def;
}

}  // namespace

int Main(int argc, const char* const* argv) {
  std::string addr, server, coin, user, password, db;
  FlagSet flags("payreg");
  flags.String("addr", "The mining address (string)", &addr);
  flags.String("server", "The db host and port (string)", &server);
  flags.String("coin", "The coin name (string)", &coin);
  flags.String("user", "The db user (string)", &user);
  flags.String("password", "The db user's password (string)", &password);
  flags.String("db", "The db name (string)", &db);

  std::span<const char* const> args;
  // Without this guard an argc of 0 would turn argc - 1 into a huge size_t.
  if (argc > 1) args = std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1));
  switch (flags.Parse(args)) {
    case FlagSet::Result::kOk:
      break;
    case FlagSet::Result::kHelp:
      WriteStderr(flags.Usage());
      return 0;
    case FlagSet::Result::kError:
      WriteStderr(flags.error() + "\n" + flags.Usage());
      return 2;
  }

  if (addr.empty()) utility::ProcessLineFatal("Failed to param");

  DefaultIfEmpty(server, kDefaultServer);
  DefaultIfEmpty(coin, kDefaultCoin);
  DefaultIfEmpty(user, kDefaultUser);
  DefaultIfEmpty(db, kDefaultDb);
  // The salt is needed on every run, so the settings are always read.
  const std::string settings_path = SettingsPath();
  Settings settings;
  std::string err;
  if (!LoadSettings(settings_path, &settings, &err)) utility::ProcessLineFatal(err);
  // A password on the command line wins over the one in the settings.
  if (password.empty()) password = settings.db_password;
  if (password.empty())
    utility::ProcessLineFatal(
        "No database password: give -password or set \"db_password\" in settings file " +
        settings_path);

  // Runs after the defaults are filled in and before connecting, so a bad name ends the run
  // without touching the database.
  if (!IsValidCoinName(coin))
    utility::ProcessLineFatal(
        "Invalid coin name: only letters, digits and underscores are allowed");

  std::optional<MysqlConn> conn =
      MysqlConn::Open(ConnectParams{server, user, password, db}, &err);
  if (!conn) utility::ProcessLineFatal("Error opening database: " + err);

  // An empty alias signals failure and stops the run before any row is written with it.
  const std::string alias = Alias(addr, settings.alias_salt);
  if (alias.empty()) utility::ProcessLineFatal("Error computing alias: MD5 unavailable");

  // The three failure cases need no break because ProcessLineFatal does not return.
  switch (RegisterAddress(*conn, coin, addr, alias, &err)) {
    case RegisterOutcome::kCheckFailed:
      utility::ProcessLineFatal("Error checking if address exists: " + err);
    case RegisterOutcome::kInsertFailed:
      utility::ProcessLineFatal("Error inserting address: " + err);
    case RegisterOutcome::kUpdateFailed:
      utility::ProcessLineFatal("Error updating address: " + err);
    case RegisterOutcome::kInserted:
      utility::StdoutLine("Address inserted: " + addr);
      break;
    case RegisterOutcome::kUpdated:
      utility::StdoutLine("Address updated: " + addr);
      break;
  }
  conn->Close();
  return 0;
}

}  // namespace payreg
