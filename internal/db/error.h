// Error value of the persistence side: empty means success. Returned by
// every database operation instead of throwing, so callers log and drop.
#pragma once

#include <string>
#include <utility>

namespace db {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// The text of a query that yielded no row.
inline constexpr const char* kErrNoRows = "sql: no rows in result set";
// The text of an operation on a closed handle.
inline constexpr const char* kErrClosed = "sql: database is closed";

}  // namespace db
