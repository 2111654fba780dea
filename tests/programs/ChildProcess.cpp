// Child processes started with fork and execve, the pipes read with poll.
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Starts a program with fork and execve, joined to the test by a pipe each way, and keeps waits
// for its output and its exit within a time bound. The constructor fills the shared state with the
// pid and the parent's pipe ends, and the other methods work on that. If it cannot make the pipes
// or fork, no pid above 0 is stored and Started() is false. The destructor ends and collects a
// child that WaitForExit has not.
extern char** environ;

namespace programs {

namespace fs = std::filesystem;

namespace {

// The environment of this process without the platform's folder variables (and without the
// in-memory registry that CTest sets), plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QV_", 3) != 0) env.emplace_back(*entry);
  }
  // Added after the filter, so QV_ entries given on purpose, such as QV_TRACE, still reach the
  // child.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

struct CChild::CState {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  // Set once waitpid has collected the child. From then on the system may give the pid to another
  // process, so the destructor must not kill it.
  bool reaped = false;
};

CChild::CChild(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& traceFile,
               std::vector<std::string> extraEnv)
    : m_state(new CState) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the started program. If it inherited the
  // write end of its own input, it would never see that input end. The dup2 copies on 0 and 1 do
  // not carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  extraEnv.push_back("QV_TRACE=information");
  extraEnv.push_back("QV_TRACE_FILE=" + traceFile.string());
  std::vector<std::string> env = ChildEnvironment(extraEnv);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  m_state->pid = fork();
  if (m_state->pid == 0) {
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
    // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test. Started() is still true then, and WaitForExit gives 127.
    _exit(127);
  }
  close(in[0]);
  // As long as this process held the write end, the child's output would never end for the reader.
  close(out[1]);
  m_state->in = in[1];
  m_state->out = out[0];
}

CChild::~CChild() {
  CloseInput();
  if (m_state->out >= 0) close(m_state->out);
  if (m_state->pid > 0 && !m_state->reaped) {
    kill(m_state->pid, SIGKILL);
    waitpid(m_state->pid, nullptr, 0);
  }
}

bool CChild::Started() const { return m_state->pid > 0; }

unsigned long CChild::ProcessId() const { return m_state->pid > 0 ? static_cast<unsigned long>(m_state->pid) : 0; }

bool CChild::WriteRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(m_state->in, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CChild::CloseInput() {
  if (m_state->in >= 0) close(m_state->in);
  // The -1 makes a second call, such as the destructor's, do nothing.
  m_state->in = -1;
}

bool CChild::ReadExactly(char* buffer, size_t size, int boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  size_t done = 0;
  while (done < size) {
    // One deadline covers the whole read: with a bound of 20000 ms and a first byte after 15000,
    // the rest has 5000 left.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{m_state->out, POLLIN, 0};
    if (poll(&p, 1, left) != 1) continue;
    ssize_t n = read(m_state->out, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CChild::OutputEnds(int boundMs) {
  char byte;
  pollfd p{m_state->out, POLLIN, 0};
  // poll reports a hang-up even when only POLLIN is asked for, and read then returns 0. A byte
  // that arrives instead is consumed and gives false.
  return poll(&p, 1, boundMs) == 1 && read(m_state->out, &byte, 1) == 0;
}

int CChild::WaitForExit(int boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(m_state->pid, &status, WNOHANG);
    if (done == m_state->pid) {
      m_state->reaped = true;
      // A child ended by SIGINT, signal 2, gives 130.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(5000);
  }
}

void CChild::Signal(int signal) { kill(m_state->pid, signal); }

void SetTestVariable(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

}  // namespace programs
