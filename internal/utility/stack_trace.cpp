#include "internal/utility/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/utility/mutex.h"

namespace utility {

namespace {

constexpr int kMaxFrames = 64;

// The mangled name in a backtrace_symbols text
// "module(mangled+0x1f) [0x...]"; empty when the frame has none.
std::string_view MangledName(std::string_view s) {
  size_t open = s.find('(');
  if (open == std::string_view::npos) return {};
  size_t plus = s.find('+', open);
  if (plus == std::string_view::npos || plus <= open + 1) return {};
  return s.substr(open + 1, plus - open - 1);
}

struct Frame {
  std::string text;     // the frame's lines, no newline at the end
  bool logger = false;  // a function of the logger itself
};

Frame FrameOf(std::string_view s) {
  Frame f;
  std::string_view mangled = MangledName(s);
  if (mangled.empty()) {
    f.text = s;
    return f;
  }
  f.logger = mangled.find("7utility6Logger") != std::string_view::npos;
  std::string name(mangled);
  int status = 0;
  char* dem = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  f.text = status == 0 && dem ? dem : name;
  std::free(dem);
  size_t open = s.find('(');
  size_t plus = open + 1 + mangled.size();
  size_t close = s.find(')', plus);
  f.text.append("\n\t");
  f.text.append(s.substr(0, open));
  if (close == std::string_view::npos) {
    f.text.append(s.substr(plus));
  } else {
    f.text.append(s.substr(plus, close - plus));
    f.text.append(s.substr(close + 1));
  }
  return f;
}

// Skips up to the last frame of the logger itself and joins the rest.
std::string Join(const Frame* const* frames, int n) {
  int first = 1;
  for (int i = 0; i < n && i < 8; i++)
    if (frames[i]->logger) first = i + 1;
  std::string out;
  for (int i = first; i < n; i++) {
    if (!out.empty()) out.push_back('\n');
    out.append(frames[i]->text);
  }
  return out;
}

// Looks the frames up; false when the symbols cannot be had.
bool Symbolize(void* const* frames, int n, std::vector<Frame>& out) {
  char** syms = backtrace_symbols(frames, n);
  if (syms == nullptr) return false;
  out.clear();
  for (int i = 0; i < n; i++) out.push_back(FrameOf(syms[i]));
  std::free(syms);
  return true;
}

// Frame texts by return address. Nodes never move or go away, so a text
// found under the lock may be read after it.
struct FrameCache {
  SharedMutex mu;
  std::unordered_map<void*, Frame> frames GUARDED_BY(mu);
};

FrameCache& Cache() {
  static auto* c = new FrameCache;  // never destroyed: lines are logged during exit
  return *c;
}

}  // namespace

std::string StackTraceText(void* const* frames, int n) {
  if (n > kMaxFrames) n = kMaxFrames;
  FrameCache& c = Cache();
  const Frame* found[kMaxFrames];
  void* missing[kMaxFrames];
  int missing_at[kMaxFrames];
  int m = 0;
  {
    ReaderLock l(&c.mu);
    for (int i = 0; i < n; i++) {
      auto it = c.frames.find(frames[i]);
      found[i] = it == c.frames.end() ? nullptr : &it->second;
      if (!found[i]) {
        missing[m] = frames[i];
        missing_at[m++] = i;
      }
    }
  }
  if (m > 0) {
    // Looked up outside the lock; another thread may add the same address
    // meanwhile, with the same text.
    std::vector<Frame> looked_up;
    if (!Symbolize(missing, m, looked_up)) return "";
    WriterLock l(&c.mu);
    for (int j = 0; j < m; j++)
      found[missing_at[j]] = &c.frames.try_emplace(missing[j], std::move(looked_up[j])).first->second;
  }
  return Join(found, n);
}

std::string StackTraceTextUncached(void* const* frames, int n) {
  if (n > kMaxFrames) n = kMaxFrames;
  std::vector<Frame> looked_up;
  if (!Symbolize(frames, n, looked_up)) return "";
  const Frame* ptrs[kMaxFrames];
  for (int i = 0; i < n; i++) ptrs[i] = &looked_up[static_cast<size_t>(i)];
  return Join(ptrs, n);
}

std::string StackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return StackTraceText(frames, n);
}

}  // namespace utility
