// A program started the way the browser starts a native-messaging host: its standard input and
// output are pipes of ours, and frames go through them in Chromium's framing.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The length in native byte order, then the text.
inline std::string EncodeFrame(const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text;
}

// One frame's text, read whole.
inline bool ReadFrame(int fd, std::string& text) {
  uint32_t length = 0;
  if (!ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length)) return false;
  text.resize(length);
  return ReadAll(fd, text.data(), length);
}

struct CChild {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// `environment` empty: this process's own.
inline CChild StartChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
  CChild child;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return child;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return child;
  }
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = environment;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    // A benchmark that dies leaves no program behind, also none that never reads its input.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execve(argv[0], argv.data(), env.empty() ? environ : envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Closes its standard input, as the browser does, and waits for it to end.
inline int StopChild(CChild& child) {
  if (child.pid <= 0) return -1;
  if (child.in >= 0) close(child.in);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (child.out >= 0) close(child.out);
  child = CChild();
  return status;
}

}  // namespace benchsupport
