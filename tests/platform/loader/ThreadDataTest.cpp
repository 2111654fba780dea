// Modules with thread-local data: a process that loaded many of them ends cleanly, also in a
// sanitized build whose leak checker scans every thread's data at the end.
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace {

// Each block of thread-local data that the C library allocates is placed anew: enough of them
// that some start at any given place in a page.
constexpr int COPIES = 400;

TEST(LoaderThreadData, AProcessThatLoadedManyModulesWithThreadDataEndsCleanly) {
  char pattern[] = "/tmp/qvthreaddata-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  for (int i = 0; i < COPIES; ++i)
    std::filesystem::copy_file(TestModulePath("QvThreadData.so"), folder + "/ThreadData" + std::to_string(i) + ".so");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string program = QV_THREAD_DATA_CHILD, count = std::to_string(COPIES);
  std::string where = folder;
  char* argv[] = {program.data(), where.data(), count.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(out[0]);
  ASSERT_EQ(spawned, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
  std::filesystem::remove_all(folder);
}

}  // namespace
