// Deployment settings of payreg that must not live in program text: the
// database password used when -password is empty, and the alias salt.
//
// They are read from a JSON file, {"db_password": "...", "alias_salt": "..."},
// whose path is $PAYREG_SETTINGS or, when that is unset, kDefaultSettingsPath.
// The file must be a regular file that neither group nor others may access
// (mode 0600 or stricter); any other kind of file is refused without waiting. Error texts name the file and the problem, never
// a value read from it.
//
// Thread-safe (no shared state).
#pragma once

#include <string>

namespace payreg {

inline constexpr const char kDefaultSettingsPath[] = "/etc/payreg/payreg.conf";
inline constexpr const char kSettingsPathEnv[] = "PAYREG_SETTINGS";

// The alias salt has exactly this many characters; any other salt would make
// aliases that match none of those already stored.
inline constexpr size_t kAliasSaltLength = 12;

struct Settings {
  std::string db_password;  // "" when the file gives none
  std::string alias_salt;   // always kAliasSaltLength characters once loaded
};

// $PAYREG_SETTINGS when set and not empty, else kDefaultSettingsPath.
[[nodiscard]] std::string SettingsPath();

// Reads and checks the file at path. Returns false with *err set when the
// file cannot be opened, is accessible by group or others, is not a JSON
// object, has a member of the wrong kind, or lacks a well-formed alias salt.
[[nodiscard]] bool LoadSettings(const std::string& path, Settings* out, std::string* err);

}  // namespace payreg
