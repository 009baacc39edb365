#include "internal/db/folder_claim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace db {
namespace {

std::string InUse(const testenv::TempDir& dir, const std::string& holder) {
  return "[db] folder " + dir.path() + " is in use: " + dir.File(kFolderClaimFile) + " is held" +
         holder;
}

TEST(FolderClaimTest, SecondClaimIsRefusedUntilTheFirstEnds) {
  testenv::TempDir dir;
  Error err;
  std::optional<FolderClaim> first = FolderClaim::Take(dir.path(), &err);
  ASSERT_TRUE(first) << err.text();
  EXPECT_EQ(dir.Read(kFolderClaimFile), std::to_string(::getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.File(kFolderClaimFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<FolderClaim> second = FolderClaim::Take(dir.path(), &err);
  EXPECT_FALSE(second);
  EXPECT_EQ(err.text(), InUse(dir, " by pid " + std::to_string(::getpid())));
  // The refused claim left the holder's pid in place.
  EXPECT_EQ(dir.Read(kFolderClaimFile), std::to_string(::getpid()) + "\n");

  // A move hands the claim on; the moved-from object releases nothing.
  FolderClaim moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));

  {
    FolderClaim gone = std::move(moved);
  }
  Error none;
  EXPECT_TRUE(FolderClaim::Take(dir.path(), &none)) << none.text();
  EXPECT_FALSE(none);
}

// The claim is on the folder, not on the lock file's name: deleting the
// file, or putting another in its place, lets no second claim through.
TEST(FolderClaimTest, DeletedOrReplacedLockFileLetsNoSecondClaimThrough) {
  testenv::TempDir dir;
  Error err;
  std::optional<FolderClaim> first = FolderClaim::Take(dir.path(), &err);
  ASSERT_TRUE(first) << err.text();

  ASSERT_EQ(::unlink(dir.File(kFolderClaimFile).c_str()), 0);
  EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));
  EXPECT_EQ(err.text(), InUse(dir, ""));
  // The refused claim made no new lock file.
  struct stat st;
  EXPECT_NE(::stat(dir.File(kFolderClaimFile).c_str(), &st), 0);

  dir.Write(kFolderClaimFile, "4242\n");
  EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));
  EXPECT_EQ(err.text(), InUse(dir, " by pid 4242"));

  first.reset();
  EXPECT_TRUE(FolderClaim::Take(dir.path(), &err)) << err.text();
}

// What a refused start says about a holder that wrote no usable pid.
TEST(FolderClaimTest, HolderWithoutAReadablePid) {
  struct Case {
    std::string content;
    std::string holder;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"4242\n", " by pid 4242"},
      {"4242", ""},  // still being written
      {"12ab\n", ""},
      {"0\n", ""},
      {"-7\n", ""},
      {"99999999999999999999999\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\"");
    testenv::TempDir dir;
    dir.Write(kFolderClaimFile, c.content);
    const int fd = ::open(dir.File(kFolderClaimFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Error err;
    EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));
    EXPECT_EQ(err.text(), InUse(dir, c.holder));
    ::close(fd);
  }
}

TEST(FolderClaimTest, LockFileThatCannotBeOpened) {
  testenv::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File(kFolderClaimFile).c_str(), 0700), 0);
  Error err;
  EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));
  EXPECT_EQ(err.text(), "[db] folder " + dir.path() + " cannot be claimed: " +
                            dir.File(kFolderClaimFile) + ": Is a directory");

  const std::string missing = dir.File("no-such-folder");
  EXPECT_FALSE(FolderClaim::Take(missing, &err));
  EXPECT_EQ(err.text(), "[db] folder " + missing + " cannot be claimed: " + missing + "/" +
                            kFolderClaimFile + ": No such file or directory");
}

// A holder process killed outright leaves no claim behind.
TEST(FolderClaimTest, KilledHolderLeavesNoClaim) {
  testenv::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Error err;
    std::optional<FolderClaim> claim = FolderClaim::Take(dir.path(), &err);
    const char ok = claim ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');

  Error err;
  EXPECT_FALSE(FolderClaim::Take(dir.path(), &err));
  EXPECT_EQ(err.text(), InUse(dir, " by pid " + std::to_string(child)));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(FolderClaim::Take(dir.path(), &err)) << err.text();
}

// A program the holder starts does not inherit the claim: it ends with the
// holder even while the program runs on.
TEST(FolderClaimTest, ProgramStartedByTheHolderDoesNotKeepTheClaim) {
  testenv::TempDir dir;
  Error err;
  std::optional<FolderClaim> claim = FolderClaim::Take(dir.path(), &err);
  ASSERT_TRUE(claim) << err.text();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the exec: the child's command line is sleep's once it ran.
  for (int i = 0; i < 500; i++) {
    std::string cmd;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/cmdline"), cmd);
    if (cmd.rfind("sleep", 0) == 0) break;
    ::usleep(10000);
  }
  claim.reset();
  EXPECT_TRUE(FolderClaim::Take(dir.path(), &err)) << err.text();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace db
