// Stratum error codes 20 to 34 and their texts, as sent in the "error"
// member of an error reply: [code, text, null].
#pragma once

#include <cstdint>

#include "internal/stratum/messages.h"

namespace stratum {

enum ErrorCode : int64_t {
  ErrOtherUnknown = 20,
  ErrJobNotFound = 21,
  ErrDuplicateShare = 22,
  ErrLowDifficultyShare = 23,
  ErrUnauthorizedWorker = 24,
  ErrNotSubscribed = 25,
  ErrIllegalMethod = 26,
  ErrIllegalParams = 27,
  ErrIpBanned = 28,
  ErrInvalidUsername = 29,
  ErrInternalError = 30,
  ErrTimeTooOld = 31,
  ErrTimeTooNew = 32,
  ErrInvalidVersionMask = 33,
  ErrJobStaled = 34,
};

// The text of a code, or nullptr for a code outside 20..34 (sent as null).
[[nodiscard]] const char* ErrorText(int64_t code);

// The error reply for a request id and code.
[[nodiscard]] Exception_reply MakeExceptionReply(double id, int64_t code);

}  // namespace stratum
