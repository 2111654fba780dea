// The companion-service stand-in as a child process of a test, on the test's private run and data
// folders.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProductTestSupport.h"

extern char** environ;

namespace producttest {

// On any fixture of a private installation (CProductFixture or one built on it).
template <class TBase>
class CCompanionFixtureOn : public TBase {
 protected:
  void SetUp() override {
    TBase::SetUp();
    if (this->HasFatalFailure()) return;
    this->CopyIn(std::string(QV_BIN_DIR) + "/qvIPC.so", "Program Files/Korvane/bin/qvIPC.so");
    std::string run = this->m_root + "/run";
    mkdir(run.c_str(), 0700);
    setenv("QV_IPC_DIR", run.c_str(), 1);
    setenv("QV_DATA_DIR", (this->m_root + "/data").c_str(), 1);
  }
  void TearDown() override {
    Stop();
    TBase::TearDown();
  }

  // Starts the stand-in with the options and waits (generously) for its "ready".
  bool Start(const std::vector<std::string>& options) {
    std::vector<std::string> command{std::string(QV_BIN_DIR) + "/qvCompanion"};
    command.insert(command.end(), options.begin(), options.end());
    std::string text;
    return SpawnUntilReady(command, &m_child, text);
  }
  // Starts `command` (the program's path first) and reads its standard output until a "ready"
  // line, at most 30 s without output, into `text`; *child is 0 when it did not start.
  static bool SpawnUntilReady(std::vector<std::string> command, pid_t* child, std::string& text) {
    *child = 0;
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      *child = 0;
      return false;
    }
    pollfd wait{out[0], POLLIN, 0};
    while (text.find("ready\n") == std::string::npos && poll(&wait, 1, 30000) > 0) {
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    return text.find("ready\n") != std::string::npos;
  }
  // SIGTERM, and the child's exit status.
  int Stop() {
    if (m_child == 0) return -1;
    kill(m_child, SIGTERM);
    int status = -1;
    waitpid(m_child, &status, 0);
    m_child = 0;
    return status;
  }
  // What "--dump" prints.
  std::string Dump() const {
    std::string command = "'" + std::string(QV_BIN_DIR) + "/qvCompanion' --dump";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
  }

  pid_t m_child = 0;
};

using CCompanionFixture = CCompanionFixtureOn<CProductFixture>;

}  // namespace producttest
