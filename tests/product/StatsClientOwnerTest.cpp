// The statistics server's companion stand-in ends with the process that started it (the Linux
// form: a shell that is killed; on Windows the stand-in watches its parent's process handle).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CompanionTestSupport.h"

namespace {

class StatsClientOwnerTest : public producttest::CCompanionFixture {};

// A companion ends with the process that started it, also when that one is killed and never
// stops it: here a shell that starts it in the background and is then killed.
TEST_F(StatsClientOwnerTest, ACompanionEndsWhenTheProcessThatStartedItEnds) {
  // The shell says the companion's number, then the companion says "ready".
  std::unique_ptr<programs::CChild> owner =
      StartOnFolders("/bin/sh", {"-c", "\"$0\" --stats & echo $!; wait", std::string(QV_BIN_DIR) + "/qvCompanion"});
  std::string text;
  EXPECT_TRUE(ReadUntil(*owner, "ready\n", text)) << text;
  ASSERT_TRUE(owner->Started());
  const pid_t companion = static_cast<pid_t>(atoi(text.c_str()));
  const int ended = companion > 0 ? static_cast<int>(syscall(SYS_pidfd_open, companion, 0)) : -1;
  owner.reset();  // killed
  ASSERT_GE(ended, 0) << text;
  pollfd gone{ended, POLLIN, 0};
  EXPECT_EQ(poll(&gone, 1, 30000), 1) << "the companion outlived the process that started it";
  kill(companion, SIGKILL);  // when it did: not left behind by this test
  close(ended);
}

}  // namespace
