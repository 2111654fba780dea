// What the program tests share: a private folder, a fresh installation made by qvInstall (and a
// copy of it elsewhere), and child processes of the installation's programs with pipes for their
// standard input and output. The children get no folder variable (QV_*) at all, so they run on
// the platform's defaults.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SiblingLibrary.h"

extern char** environ;

namespace programs {

namespace fs = std::filesystem;

inline constexpr int kBoundMs = 20000;  // generous: the machine is shared

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A folder of its own below /tmp, removed with everything in it.
class CFolder : public qvtest::CTempFolder {
 public:
  fs::path Path() const { return fs::path(qvtest::CTempFolder::Path()); }
};

// The environment of this process without the platform's folder variables (and without the
// in-memory registry that CTest sets), plus `extra`.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QV_", 3) != 0) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One child process with pipes on its standard input and output; its traces go to a file.
class CChild {
 public:
  CChild(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& traceFile,
         std::vector<std::string> extraEnv = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    extraEnv.push_back("QV_TRACE=information");
    extraEnv.push_back("QV_TRACE_FILE=" + traceFile.string());
    std::vector<std::string> env = ChildEnvironment(extraEnv);
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    m_pid = fork();
    if (m_pid == 0) {
      // As from a terminal, whatever started the tests: Ctrl+C is not ignored.
      signal(SIGINT, SIG_DFL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv, envp;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~CChild() {
    CloseInput();
    if (m_out >= 0) close(m_out);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  bool WriteRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static std::string Frame(const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
  }
  bool WriteFrame(const std::string& text) { return WriteRaw(Frame(text)); }
  void CloseInput() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
  }

  // Reads exactly `size` bytes of standard output within the bound.
  bool ReadExactly(char* buffer, size_t size, int boundMs = kBoundMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    size_t done = 0;
    while (done < size) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, left) != 1) continue;
      ssize_t n = read(m_out, buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame on standard output; false when none came within the bound.
  bool ReadFrame(std::string& text, int boundMs = kBoundMs) {
    uint32_t length = 0;
    if (!ReadExactly(reinterpret_cast<char*>(&length), sizeof length, boundMs)) return false;
    text.assign(length, '\0');
    return ReadExactly(text.data(), length, boundMs);
  }
  // True when standard output ends (the child closed it or ended) within the bound.
  bool OutputEnds(int boundMs = kBoundMs) {
    char byte;
    pollfd p{m_out, POLLIN, 0};
    return poll(&p, 1, boundMs) == 1 && read(m_out, &byte, 1) == 0;
  }

  // The exit code, 128 + the signal that ended it, or -1 when it still ran after the bound.
  int WaitForExit(int boundMs = kBoundMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      int status = 0;
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(5000);
    }
  }
  void Signal(int signal) { kill(m_pid, signal); }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_reaped = false;
};

// qvInstall of the build run into `target` with `arguments`; its exit code.
inline int RunInstall(const fs::path& target, std::vector<std::string> arguments = {},
                      const fs::path& program = fs::path(QV_BIN_DIR) / "qvInstall") {
  CFolder traces;
  arguments.push_back(target.string());
  CChild child(program, arguments, traces.Path() / "trace.txt");
  if (!child.Started()) return -2;
  child.CloseInput();
  return child.WaitForExit(60000);
}

}  // namespace programs
