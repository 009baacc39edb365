/*
 * Keeps a per-thread count of live mutes, so the outermost ends the muting.
 */
#include "internal/utility/log_mute.h"

namespace utility {

namespace {
thread_local int t_mutes = 0;
}  // namespace

LogMute::LogMute() { ++t_mutes; }
LogMute::~LogMute() { --t_mutes; }
bool LogMute::Active() { return t_mutes > 0; }

}  // namespace utility
