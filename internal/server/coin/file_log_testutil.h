// Test helper: an info-level server-style logger whose lines go to a file
// in a fresh temporary directory, read back whole.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/utility/config.h"
#include "internal/utility/logger.h"
#include "internal/utility/rotating_writer.h"
#include "tests/support/testenv.h"

namespace coin::testutil {

struct FileLog {
  testenv::TempDir dir;
  std::shared_ptr<utility::RotatingWriter> writer =
      std::make_shared<utility::RotatingWriter>(dir.File("m.log"), utility::LogRotateConfig{});
  std::unique_ptr<utility::Logger> log;

  FileLog() {
    EXPECT_TRUE(writer->Open(nullptr));
    utility::LoggerSettings settings;
    settings.Level = "info";
    log = std::make_unique<utility::Logger>(writer, settings, utility::LogLevel::Info);
  }
  // Everything written so far.
  std::string Read() {
    writer->Flush();
    return dir.Read("m.log");
  }
};

}  // namespace coin::testutil
