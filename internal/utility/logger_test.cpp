/*
 * Compares the logger's output with exact expected text, from single formatted lines up to the
 * files and exit codes of InitLogg. What differs from run to run is checked for form and then
 * masked: MaskTs turns the time into TS and MaskStack turns the trace into ST, so that whole lines
 * can be compared. Tests of the format use a Logger without a writer, while the others write into
 * a temporary directory, usually call Sync, and read the file back. Code that ends the process, or
 * that depends on the working directory, runs in a child process whose status and output are
 * examined afterwards. The tests that change TZ put the old value back at their end.
 */
#include "internal/utility/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/json.h"
#include "internal/utility/log_mute.h"
#include "internal/utility/log_testutil.h"
#include "internal/utility/proclog.h"
#include "tests/support/child.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/testenv.h"

namespace utility {
namespace {

// True when s has the shape, where 'd' stands for any digit.
bool Shaped(std::string_view s, std::string_view shape) {
  // Equal lengths make shape[i] valid for every i below, and refuse text with anything left over.
  if (s.size() != shape.size()) return false;
  // The cast to unsigned char is needed because isdigit is undefined for negative values, which a
  // plain char above 127 may have.
  for (size_t i = 0; i < s.size(); i++)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  return true;
}

// "2026-12-16T04:05:06.789+0000", "-0530" or "Z" at the end.
bool IsTs(std::string_view ts) {
  // The base is 23 characters long, so "2026-12-16T04:05:06.789-0530" leaves "-0530" as the zone.
  // A zone written "+05:30" is refused, being one character longer than "+dddd".
  constexpr std::string_view kBase = "dddd-dd-ddTdd:dd:dd.ddd";
  if (ts.size() < kBase.size() || !Shaped(ts.substr(0, kBase.size()), kBase)) return false;
  std::string_view zone = ts.substr(kBase.size());
  return zone == "Z" || Shaped(zone, "+dddd") || Shaped(zone, "-dddd");
}

// Replaces the "ts" value by TS after checking its form.
std::string MaskTs(std::string line) {
  const std::string key = "\"ts\":\"";
  size_t at = line.find(key);
  // A line without a time comes back unchanged, so its absence shows up in the caller's
  // comparison.
  if (at == std::string::npos) return line;
  at += key.size();
  // The next quote ends the value, as a well-formed time contains no quote that would need
  // escaping.
  size_t end = line.find('"', at);
  std::string ts = line.substr(at, end - at);
  EXPECT_TRUE(IsTs(ts)) << ts;
  return line.replace(at, end - at, "TS");
}

// Replaces the "stacktrace" value by ST after checking it holds the
// callers and not the logger itself.
std::string MaskStack(std::string line) {
  const std::string key = ",\"stacktrace\":\"";
  size_t at = line.find(key);
  // Lines without a trace pass through untouched; a trace that is missing or unexpected therefore
  // fails the comparison made by the caller.
  if (at == std::string::npos) return line;
  at += key.size();
  // The trace is the last member, so its end is counted back from the end of the line instead of
  // searched for. The line must still have its newline when it gets here.
  size_t end = line.size() - 3;  // before "}\n
  EXPECT_EQ(line.substr(end), "\"}\n");
  std::string st = line.substr(at, end - at);
  // The test framework's Run frame lies above every test body, so finding it shows that the trace
  // reaches beyond the function that logged.
  EXPECT_NE(st.find("testing::Test::Run()"), std::string::npos) << st;
  EXPECT_EQ(st.find("utility::Logger"), std::string::npos) << st;
  return line.replace(at, end - at, "ST");
}

// The expected caller is the last directory, the file name and the line number, which keeps the
// result independent of where the sources were built.
std::string Caller(const std::source_location& loc) {
  return "utility/logger_test.cpp:" + std::to_string(loc.line());
}

// With no arguments, lines carry a caller, and traces begin at Error; dev lowers that to Warn. The
// "debug" level set here does not filter anything in these tests, since each Logger is given its
// minimum as a separate argument.
LoggerSettings Settings(bool dev = false, bool no_caller = false, bool no_stack = false) {
  LoggerSettings s;
  s.Level = "debug";
  s.Outputs = {"stdout"};
  s.Development = dev;
  s.DisableCaller = no_caller;
  s.DisableStacktrace = no_stack;
  return s;
}

TEST(LoggerFormat, MemberOrderAndFieldKinds) {
  // A null writer is enough, because Format builds the text without handing it on.
  Logger log(nullptr, Settings(), LogLevel::Debug);
  auto loc = std::source_location::current();
  // The integers are picked to expose a detour through double: 18446744073709551615 is the largest
  // uint64_t, and -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly.
  std::string line = log.Format(LogLevel::Info, "[server]",
                                {{"text", "a\"b\n"},
                                 {"int", -42},
                                 {"big", 18446744073709551615ull},
                                 {"long", int64_t{-9007199254740993}},
                                 {"float", 1.5e-10},
                                 {"pos", 0.1},
                                 {"huge", 1e21},
                                 {"ok", true},
                                 {"str", std::string("s")}},
                                loc);
  EXPECT_EQ(MaskTs(line),
            "{\"level\":\"info\",\"ts\":\"TS\",\"caller\":\"" + Caller(loc) +
                "\",\"msg\":\"[server]\",\"text\":\"a\\\"b\\n\",\"int\":-42,"
                "\"big\":18446744073709551615,\"long\":-9007199254740993,\"float\":1.5e-10,"
                "\"pos\":0.1,\"huge\":1e+21,\"ok\":true,\"str\":\"s\"}\n");
  // The line is one valid JSON object.
  json::Value v;
  ASSERT_TRUE(json::Parse(line, v));
  // The text must parse back to the identical double, so the short form may not lose precision.
  EXPECT_EQ(v["float"].get<double>(), 1.5e-10);
}

TEST(LoggerFormat, LevelsCallerAndStacktrace) {
  // One location serves all cases, so the same caller text is expected in each of them.
  auto loc = std::source_location::current();
  const std::string caller = ",\"caller\":\"" + Caller(loc) + "\"";
  struct Case {
    LoggerSettings settings;
    LogLevel level;
    std::string want;
  };
  const std::string head = "{\"level\":\"";
  // Warn appears with and without dev to pin down where traces start. A disabled caller or trace
  // must leave out the whole member, not write an empty one.
  const Case cases[] = {
      {Settings(), LogLevel::Debug, head + "debug\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\"}\n"},
      {Settings(), LogLevel::Warn, head + "warn\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\"}\n"},
      {Settings(), LogLevel::Error,
       head + "error\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\",\"stacktrace\":\"ST\"}\n"},
      {Settings(), LogLevel::Fatal,
       head + "fatal\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\",\"stacktrace\":\"ST\"}\n"},
      {Settings(true), LogLevel::Info, head + "info\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\"}\n"},
      {Settings(true), LogLevel::Warn,
       head + "warn\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\",\"stacktrace\":\"ST\"}\n"},
      {Settings(false, false, true), LogLevel::Error,
       head + "error\",\"ts\":\"TS\"" + caller + ",\"msg\":\"m\"}\n"},
      {Settings(false, true, false), LogLevel::Info, head + "info\",\"ts\":\"TS\",\"msg\":\"m\"}\n"},
      {Settings(false, true, true), LogLevel::Error,
       head + "error\",\"ts\":\"TS\",\"msg\":\"m\"}\n"},
  };
  for (const auto& c : cases) {
    Logger log(nullptr, c.settings, LogLevel::Debug);
    // Formatting at Fatal builds the text and returns; ending the process is left to
    // Logger::Fatal.
    EXPECT_EQ(MaskStack(MaskTs(log.Format(c.level, "m", {}, loc))), c.want);
  }
}

TEST(LoggerFormat, NonFiniteDoublesStayInTheLine) {
  Logger log(nullptr, Settings(false, true), LogLevel::Debug);
  // JSON has no number for NaN or the infinities, so they are expected as quoted strings, which
  // keeps the line parseable.
  std::string line = log.Format(LogLevel::Info, "m",
                                {{"nan", std::nan("")},
                                 {"inf", std::numeric_limits<double>::infinity()},
                                 {"ninf", -std::numeric_limits<double>::infinity()}},
                                std::source_location::current());
  EXPECT_EQ(MaskTs(line),
            "{\"level\":\"info\",\"ts\":\"TS\",\"msg\":\"m\",\"nan\":\"NaN\",\"inf\":\"+Inf\","
            "\"ninf\":\"-Inf\"}\n");
}

// The zone part of "ts" for a TZ setting. Each run uses a fresh thread, as
// the time text is cached per thread and second.
std::string ZoneOf(const char* tz) {
  std::string ts;
  // TZ is set before this thread formats its first line, so its cache cannot hold a time made
  // under an earlier zone. The join must come before ts is read, since the thread fills it by
  // reference.
  std::thread([&] {
    setenv("TZ", tz, 1);
    tzset();
    Logger log(nullptr, Settings(false, true), LogLevel::Debug);
    std::string line = log.Format(LogLevel::Info, "m", {}, std::source_location::current());
    // The 6 is the length of "ts":" with its quotes, which puts at on the first digit of the year.
    size_t at = line.find("\"ts\":\"") + 6;
    ts = line.substr(at, line.find('"', at) - at);
  }).join();
  EXPECT_TRUE(IsTs(ts)) << ts;
  // Skips the 23 characters of date and time, leaving the zone.
  return ts.substr(23);
}

TEST(LoggerFormat, ZoneOffset) {
  const char* old = getenv("TZ");
  // The value is copied now because setenv may invalidate the pointer from getenv; afterwards old
  // serves just to tell whether TZ was set at all.
  std::string saved = old ? old : "";
  EXPECT_EQ(ZoneOf("UTC0"), "Z");
  // POSIX TZ strings count hours west of UTC as positive, so XST-8 lies east and gives +0800,
  // while YST+5:30 gives -0530.
  EXPECT_EQ(ZoneOf("XST-8"), "+0800");
  EXPECT_EQ(ZoneOf("YST+5:30"), "-0530");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone, so later tests do not run under the last one
  // tried here.
  tzset();
}

// "2026-12-16T04:05:06.789Z" for t, in UTC.
std::string UtcText(std::chrono::system_clock::time_point t) {
  // The cast cuts off anything below a millisecond: 1234.9 ms becomes second 1 and ".234Z".
  // Rounding up instead could make the text taken before a line later than the line's own time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t sec = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&sec, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(buf) + frac;
}

TEST(LoggerFormat, TimeFollowsTheClockAcrossSeconds) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // The date part is kept per thread and second: lines on both sides of a
  // second's end must each carry their own second.
  int seconds_seen = 0;
  // A fresh thread starts with no cached second from another zone. A failed ASSERT inside it
  // leaves the lambda alone, so TZ is still restored below.
  std::thread([&] {
    setenv("TZ", "UTC0", 1);
    tzset();
    Logger log(nullptr, Settings(false, true, true), LogLevel::Debug);
    std::string last_second;
    // The limit uses the steady clock, so a change of the system time cannot stretch the loop.
    // Three seconds reach into at least three different clock seconds wherever the loop starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (seconds_seen < 3 && std::chrono::steady_clock::now() < until) {
      // The logger's clock reading falls between these two, so its text must lie between theirs. A
      // cached second that was kept too long would sort below before.
      const std::string before = UtcText(std::chrono::system_clock::now());
      const std::string line = log.Format(LogLevel::Info, "m", {}, std::source_location::current());
      const std::string after = UtcText(std::chrono::system_clock::now());
      const size_t at = line.find("\"ts\":\"") + 6;
      const std::string ts = line.substr(at, line.find('"', at) - at);
      ASSERT_EQ(line, "{\"level\":\"info\",\"ts\":\"" + ts + "\",\"msg\":\"m\"}\n");
      // Same fixed form on both sides, so text order is time order.
      ASSERT_LE(before, ts);
      ASSERT_LE(ts, after);
      // The first 19 characters run from the year to the seconds. last_second starts empty, so the
      // first line already counts as one second seen.
      if (ts.substr(0, 19) != last_second) {
        last_second = ts.substr(0, 19);
        seconds_seen++;
      }
      // A 7 ms pause gives up to about 140 lines a second, so some fall close to each side of a
      // second's end.
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  }).join();
  EXPECT_GE(seconds_seen, 3);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LogLevels, ParseAndName) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
  } cases[] = {{"debug", true, LogLevel::Debug}, {"INFO", true, LogLevel::Info},
               {"Warn", true, LogLevel::Warn},   {"error", true, LogLevel::Error},
               {"fatal", true, LogLevel::Fatal}, {"warning", false, LogLevel::Info},
               {"", false, LogLevel::Info},      {"trace", false, LogLevel::Info}};
  // For refused names the level in the table is a filler and is not compared.
  for (const auto& c : cases) {
    LogLevel l = LogLevel::Info;
    EXPECT_EQ(ParseLogLevel(c.text, l), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(l, c.level) << c.text;
      // Names come back in lower case whatever was parsed: "INFO" gives Info, whose name is
      // "info".
      std::string lower = c.text;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(LogLevelName(l), lower);
    }
  }
}

TEST(Logger, WritesOnlyLinesAtOrAboveTheMinimum) {
  testenv::TempDir dir;
  auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
  std::string err;
  ASSERT_TRUE(w->Open(&err)) << err;
  // The minimum passed here is Warn although the settings say "debug"; the argument is what
  // decides.
  Logger log(w, Settings(false, true, true), LogLevel::Warn);
  EXPECT_FALSE(log.Enabled(LogLevel::Info));
  EXPECT_TRUE(log.Enabled(LogLevel::Warn));
  log.Debug("d");
  log.Info("i", {{"k", 1}});
  log.Warn("w", {{"k", 2}});
  log.Error("e", {{"k", "v"}});
  // The writer's thread writes in batches, so the file may lack these lines until Sync returns.
  log.Sync();
  std::string text = dir.Read("m.log");
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(MaskTs(text.substr(0, nl + 1)),
            "{\"level\":\"warn\",\"ts\":\"TS\",\"msg\":\"w\",\"k\":2}\n");
  // Everything after the first newline must equal this one line, so an extra line would fail here
  // as well.
  EXPECT_EQ(MaskTs(text.substr(nl + 1)),
            "{\"level\":\"error\",\"ts\":\"TS\",\"msg\":\"e\",\"k\":\"v\"}\n");
  // A closed writer drops later lines without a fault.
  w->Close();
  log.Error("after close");
  EXPECT_EQ(dir.Read("m.log"), text);
}

TEST(Logger, LinesOfAnyLengthComeOutWhole) {
  testenv::TempDir dir;
  auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
  ASSERT_TRUE(w->Open(nullptr));
  Logger log(w, Settings(false, true, true), LogLevel::Debug);
  // Lines of very different sizes in a row: each comes out whole and alone,
  // a short one after a long one carrying nothing of it.
  const size_t lengths[] = {12, 3000, 5, 20000, 1, 0, 200};
  std::string want;
  char fill = 'a';
  for (size_t n : lengths) {
    // Each length gets its own letter (12 of 'a', 3000 of 'b', 5 of 'c'), so bytes left from an
    // earlier line would be recognised.
    const std::string text(n, fill++);
    log.Info("[server]", {{"tx", text}});
    want += "{\"level\":\"info\",\"ts\":\"TS\",\"msg\":\"[server]\",\"tx\":\"" + text + "\"}\n";
  }
  log.Sync();
  const std::string got = dir.Read("m.log");
  std::string masked;
  // The file is walked line by line because MaskTs replaces just the first time in the text it is
  // given.
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    masked += MaskTs(got.substr(start, nl + 1 - start));
  }
  EXPECT_EQ(masked, want);
}

// A prepared line writes what Log writes for the same arguments: every
// level (stack traces included), with and without the caller, a long
// line, and nothing below the minimum level.
TEST(Logger, PreparedLinesWriteWhatLogWrites) {
  const std::string long_text(700, 'x');
  struct Case {
    LoggerSettings settings;
    LogLevel level;
    std::string text;
  };
  // The logger below has Info as its minimum, so the Debug case covers a line that was disabled
  // when prepared. The 700-character text covers a long line, and "a\"b" one that needs escaping.
  const Case cases[] = {
      {Settings(), LogLevel::Info, "start"},       {Settings(), LogLevel::Warn, "a\"b"},
      {Settings(), LogLevel::Error, "e"},          {Settings(true), LogLevel::Warn, "w"},
      {Settings(false, true), LogLevel::Info, ""}, {Settings(), LogLevel::Info, long_text},
      {Settings(), LogLevel::Debug, "below"},
  };
  for (const auto& c : cases) {
    // Ten characters are enough to name the case and keep the long text out of failure messages.
    SCOPED_TRACE(c.text.substr(0, 10));
    testenv::TempDir dir;
    auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
    ASSERT_TRUE(w->Open(nullptr));
    Logger log(w, c.settings, LogLevel::Info);
    auto loc = std::source_location::current();
    // The location is passed explicitly so that Format, called further down, can be given the same
    // one and yield the same caller.
    const PreparedLine p = log.Prepare(c.level, "[server]", {{"lock", c.text}, {"n", 7}}, loc);
    log.Write(p);
    // A default line between two real ones must add nothing, so the file should hold exactly two
    // copies.
    log.Write(PreparedLine{});
    log.Write(p);
    log.Sync();
    std::string want;
    // want stays empty for a disabled level, which makes any output at all a failure.
    if (log.Enabled(c.level)) {
      const std::string line =
          MaskStack(MaskTs(log.Format(c.level, "[server]", {{"lock", c.text}, {"n", 7}}, loc)));
      want = line + line;
    }
    std::string got;
    const std::string text = dir.Read("m.log");
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Both sides are masked, so traces are compared by presence and form, not by their frames.
      got += MaskStack(MaskTs(text.substr(start, nl + 1 - start)));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Logger, CallerIsTheCallSite) {
  testenv::TempDir dir;
  auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
  ASSERT_TRUE(w->Open(nullptr));
  Logger log(w, Settings(), LogLevel::Debug);
  // The logging call must stay on the line directly after this one, because the expected caller is
  // this line's number plus one.
  auto loc = std::source_location::current();
  log.Info("[server]", {{"HandleJob", "x"}});  // one line below loc
  log.Sync();
  EXPECT_EQ(MaskTs(dir.Read("m.log")),
            "{\"level\":\"info\",\"ts\":\"TS\",\"caller\":\"utility/logger_test.cpp:" +
                std::to_string(loc.line() + 1) +
                "\",\"msg\":\"[server]\",\"HandleJob\":\"x\"}\n");
}

TEST(Logger, FatalWritesTheLineAndExitsWithOne) {
  testenv::TempDir dir;
  // Fatal does not return, so it runs in a child. No Sync is called there, so finding the line
  // afterwards shows that Fatal gets it to the file before the process ends.
  auto r = testenv::RunInChild([&] {
    auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
    ASSERT_TRUE(w->Open(nullptr));
    Logger log(w, Settings(false, true, true), LogLevel::Info);
    log.Fatal("[server]", {{"why", "test"}});
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTs(dir.Read("m.log")),
            "{\"level\":\"fatal\",\"ts\":\"TS\",\"msg\":\"[server]\",\"why\":\"test\"}\n");
}

// A muted thread writes no line, logged or prepared, and no process line,
// while other threads go on; a fatal line still comes out, and the process
// still ends.
TEST(Logger, MuteDropsTheLinesOfItsThreadAlone) {
  testenv::TempDir dir;
  auto w = std::make_shared<RotatingWriter>(dir.File("m.log"), LogRotateConfig{});
  ASSERT_TRUE(w->Open(nullptr));
  Logger log(w, Settings(false, true, true), LogLevel::Info);
  // Prepared before any mute exists, so the mute has to take effect when the line is written.
  const PreparedLine p = log.Prepare(LogLevel::Warn, "prepared");
  testenv::StderrCapture err;
  {
    LogMute mute;
    {
      // The end of the inner mute must not lift the outer one: the three calls that follow are
      // still expected to be silent.
      LogMute nested;
    }
    log.Error("muted");
    log.Write(p);
    ProcessLine("muted");
    // A new thread starts unmuted even when its creator is muted. Joining it inside the scope also
    // fixes the order, "other thread" before "after".
    std::thread([&] {
      log.Info("other thread");
      ProcessLine("other thread");
    }).join();
  }
  log.Info("after");
  ProcessLine("after");
  log.Sync();
  std::vector<std::string> lines;
  // The split lines have no newline, which is why the expected strings lack one too.
  for (const std::string& l : testutil::SplitLines(dir.Read("m.log"))) lines.push_back(MaskTs(l));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"level\":\"info\",\"ts\":\"TS\",\"msg\":\"other thread\"}",
                       "{\"level\":\"info\",\"ts\":\"TS\",\"msg\":\"after\"}"}));
  EXPECT_EQ(err.Take(), (std::vector<std::string>{"other thread", "after"}));

  auto r = testenv::RunInChild([&] {
    auto fw = std::make_shared<RotatingWriter>(dir.File("f.log"), LogRotateConfig{});
    ASSERT_TRUE(fw->Open(nullptr));
    Logger flog(fw, Settings(false, true, true), LogLevel::Info);
    LogMute mute;
    flog.Fatal("[server]", {{"why", "muted"}});
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTs(dir.Read("f.log")),
            "{\"level\":\"fatal\",\"ts\":\"TS\",\"msg\":\"[server]\",\"why\":\"muted\"}\n");
  // The process line has a fatal form of its own, which must also get through a mute and end with
  // status 1.
  r = testenv::RunInChild([] {
    LogMute mute;
    ProcessLineFatal("fatal while muted");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testenv::StripProcessPrefixes(r.err), "fatal while muted\n");
}

// --- InitLogg ---

LoggerSettings Section(std::string level, std::vector<std::string> outputs) {
  LoggerSettings s;
  s.Level = std::move(level);
  s.Outputs = std::move(outputs);
  return s;
}

TEST(InitLogg, LinesGoOnlyToTheModuleFile) {
  testenv::TempDir dir;
  // The child runs in the temporary directory, so the relative ./logs path is created there.
  auto r = testenv::RunInChild(
      [] {
        LoggerSettings s = Section("info", {"stdout", "second.log"});
        s.ErrorOutputs = {"stderr"};
        LoggInit li = InitLogg(s, LogRotateConfig{}, "nexa", "server");
        // Separate exit codes tell a missing logger or writer (3) from a wrong path (4) when the
        // status check fails in the parent.
        if (!li.logger || !li.writer) std::_Exit(3);
        if (li.writer->path() != "./logs/nexa/server.log") std::_Exit(4);
        li.logger->Debug("[server]", {{"skip", 1}});
        li.logger->Info("[server]", {{"HandleJob", "ok"}});
        li.logger->Sync();
      },
      dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::string text = MaskTs(dir.Read("logs/nexa/server.log"));
  const std::string head = "{\"level\":\"info\",\"ts\":\"TS\",\"caller\":\"utility/logger_test.cpp:";
  const std::string tail = "\",\"msg\":\"[server]\",\"HandleJob\":\"ok\"}\n";
  // Must hold before the subtraction for line_no, which would wrap around if the text were shorter
  // than head and tail together.
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The caller's line number is the one part not fixed in advance, so it is cut out from between
  // head and tail and tested for being digits.
  std::string line_no = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_TRUE(!line_no.empty() && line_no.find_first_not_of("0123456789") == std::string::npos)
      << text;
  // Only the first configured output is kept (and opened): no "second.log".
  struct stat st;
  EXPECT_NE(stat(dir.File("second.log").c_str(), &st), 0);
  ASSERT_EQ(stat(dir.File("logs/nexa").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the expected mode is 0777 & ~022 = 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~[] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }());
}

TEST(InitLogg, FileOutputIsCreatedButNeverWritten) {
  testenv::TempDir dir;
  auto r = testenv::RunInChild(
      [] {
        // A bare file name opens in the child's working directory, where the parent then looks for
        // it.
        LoggInit li = InitLogg(Section("debug", {"first.log"}), LogRotateConfig{}, "alph", "db");
        li.logger->Error("[db]", {{"k", "v"}});
      },
      dir.path());
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.File("first.log").c_str(), &st), 0);
  // The Error line went to the module file, so the configured output must exist with no bytes in
  // it.
  EXPECT_EQ(st.st_size, 0);
  std::string text = dir.Read("logs/alph/db.log");
  // A search is used instead of a full comparison because the time, the caller's line and the
  // trace vary.
  EXPECT_NE(text.find("\"msg\":\"[db]\",\"k\":\"v\",\"stacktrace\":\""), std::string::npos) << text;
}

TEST(InitLogg, RefusesWhatCannotBeBuilt) {
  // Opening an output creates a missing file but not its missing directories, hence the
  // "no/such/dir" case.
  struct Case {
    const char* name;
    LoggerSettings settings;
    const char* want_err;  // the whole standard error, process prefix removed
    bool block_logs_dir;
  } cases[] = {
      {"no outputs", Section("info", {}),
       "[gbt]no log outputs configured: at least one is required\n", false},
      {"no level", Section("", {"stdout"}), "[gbt]missing level\n", false},
      {"unknown level", Section("verbose", {"stdout"}), "[gbt]unrecognized level: \"verbose\"\n",
       false},
      {"output cannot be opened", Section("info", {"no/such/dir/x.log"}),
       "[gbt]couldn't open sink \"no/such/dir/x.log\": No such file or directory\n", false},
      {"log dir cannot be made", Section("info", {"stdout"}),
       "[gbt]couldn't open sink \"./logs/nexa/server.log\": Not a directory\n", true},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    // A plain file named logs cannot hold the nexa directory, which leads to "Not a directory".
    if (c.block_logs_dir) dir.Write("logs", "a file where the directory should be");
    // If InitLogg returned, the child would end with status 0, so the 1 expected below shows that
    // it ended the process itself.
    auto r = testenv::RunInChild([&] { InitLogg(c.settings, LogRotateConfig{}, "nexa", "server"); },
                                 dir.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(testenv::StripProcessPrefixes(r.err), c.want_err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace utility
