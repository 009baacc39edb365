/*
 * Maps stratum error codes to their texts and builds the error reply from them.
 */
#include "internal/stratum/errors.h"

namespace stratum {

const char* ErrorText(int64_t code) {
  static constexpr const char* kTexts[] = {
      "Other/Unknown",        // 20
      "Job not found",        // 21
      "Duplicate share",      // 22
      "Low difficulty share",  // 23
      "Unauthorized worker",  // 24
      "Not subscribed",       // 25
      "Illegal method",       // 26
      "Illegal params",       // 27
      "Ip banned",            // 28
      "Invalid username",     // 29
      "Internal error",       // 30
      "Time too old",         // 31
      "Time too new",         // 32
      "Invalid version mask",  // 33
      "Job staled",           // 34
  };
  // This range check keeps the index inside kTexts, whose order must follow the codes: 29 gives
  // index 9, "Invalid username".
  if (code < ErrOtherUnknown || code > ErrJobStaled) return nullptr;
  return kTexts[code - ErrOtherUnknown];
}

Exception_reply MakeExceptionReply(double id, int64_t code) {
  Exception_reply r;
  r.ID = id;
  r.Error[0] = code;
  // For a code without a text, Error[1] keeps the value it was constructed with.
  if (const char* text = ErrorText(code)) r.Error[1] = text;
  return r;
}

}  // namespace stratum
