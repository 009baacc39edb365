// LogMute: while one lives, the lines its thread logs are dropped (logger
// lines below fatal, and process lines but those that end the process).
// For a task that retries a step whose failure it has logged already: the
// step's own lines would repeat it at every retry, many times a second,
// so the task mutes them and logs the failure itself, at its own pace.
//
// Thread-safety: affects the calling thread only; scoped, neither copied
// nor moved. Mutes nest.
#pragma once

namespace utility {

class LogMute {
 public:
  LogMute();
  ~LogMute();
  LogMute(const LogMute&) = delete;
  LogMute& operator=(const LogMute&) = delete;

  // Whether the calling thread's lines are dropped now.
  [[nodiscard]] static bool Active();
};

}  // namespace utility
