// Child processes started without a shell, waitable process handles, exit codes, termination,
// sessions, and the system random source.
#include <qvplatform/file.h>
#include <qvplatform/kobject.h>
#include <qvplatform/nls.h>
#include <qvplatform/process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

// CreateProcessW splits the command line, resolves the program, spawns it and hands out two
// handles to one reference-counted CProcessObject. A detached thread in WatchChild waits for the
// child, stores its exit code and wakes the waiters. The end state and the termination request in
// the object are shared between that thread and the API calls, so they are touched under the
// dispatcher lock. Functions that take a handle answer for the current process first, then look
// the object up and release it when done.
extern char** environ;

namespace qvp {

namespace {

// A process: the own one (never signalled) or a child, signalled once it has been reaped.
class CProcessObject : public CWaitableObject {
 public:
  explicit CProcessObject(pid_t pid, bool self) : m_pid(pid), m_self(self) {}
  // WatchChild sets m_ended once and nothing clears it, so the handle of an ended child stays
  // signalled. An object for the own process never gets there.
  bool IsSignaledFor(DWORD) const override { return m_ended; }
  bool Acquire(DWORD) override { return false; }

  // The watcher and the handle functions read this without the lock, which works because it no
  // longer changes once they can reach the object.
  pid_t m_pid;  // set before the handle is handed out
  const bool m_self;
  // Under the dispatcher lock.
  bool m_ended = false;
  // An object made by OpenProcess keeps this value, as no watcher runs for it.
  DWORD m_exitCode = STILL_ACTIVE;
  // Set by the first TerminateProcess call. WatchChild then reports m_terminateCode in place of
  // the status of the kill.
  bool m_terminated = false;
  DWORD m_terminateCode = 0;
};

// Reaps the child and signals its handle; holds a reference until then.
void WatchChild(CProcessObject* process) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(process->m_pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  // Stays as the exit code when waitpid fails, so the handle is still signalled and no waiter
  // hangs.
  DWORD code = 0xFFFFFFFFu;
  if (result == process->m_pid) {
    if (WIFEXITED(status)) {
      code = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // Follows the shell convention: a child ended by SIGSEGV, signal 11, gives 139.
      code = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
  }
  {
    CDispatcherLock lock;
    // The requested code is kept at full width: after TerminateProcess with 1000 the caller reads
    // 1000, not the 137 that SIGKILL would give.
    process->m_exitCode = process->m_terminated ? process->m_terminateCode : code;
    process->m_ended = true;
    process->SatisfyWaiters(lock);
  }
  // Released after the lock scope has closed; this may be the last reference if the caller has
  // already closed both handles.
  process->Release();
}

// The first call, without a buffer, only measures; the second fills a string of exactly that size.
std::string ToUtf8(const std::u16string& text) {
  std::string out(Utf16ToUtf8(text.data(), text.size(), nullptr, 0), '\0');
  Utf16ToUtf8(text.data(), text.size(), out.data(), out.size());
  return out;
}

// stat follows symbolic links, so a link to a regular file counts. Execute permission is not
// looked at; a file without it fails at the spawn.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only ASCII letters are folded, so Tool.EXE matches.
bool EndsWithExe(const std::u16string& name) {
  if (name.size() < 4) return false;
  std::u16string tail = name.substr(name.size() - 4);
  for (auto& c : tail)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return tail == u".exe";
}

// The program to run: a file-system path, or a bare name to look up in the PATH.
bool ResolveProgram(const std::u16string& name, std::string& program, bool& search) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The name without its extension is the fallback that lets a caller ask for tool.exe where the
  // file is called tool.
  std::u16string bare = EndsWithExe(name) ? name.substr(0, name.size() - 4) : name;
  // A colon also marks a path, so c:tool goes through MapPath and not through the PATH.
  if (name.find_first_of(u"\\/:") == std::u16string::npos) {
    // A bare name: try it with and without the extension through the PATH lookup of the spawn.
    program = ToUtf8(name);
    search = true;
    if (bare != name) {
      std::string withoutExe = ToUtf8(bare);
      // This is the PATH of the calling process; an environment block meant for the child is not
      // consulted.
      std::string path = getenv("PATH") ? getenv("PATH") : "";
      size_t start = 0;
      // The bound includes path.size(), so an empty last entry is visited and skipped. After the
      // last entry start becomes size + 1, which ends the loop.
      while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty() && !IsFile(dir + "/" + program) && IsFile(dir + "/" + withoutExe)) {
          program = withoutExe;
          break;
        }
        start = end + 1;
      }
    }
    return true;
  }
  search = false;
  DWORD error = 0;
  program = MapPath(name.c_str(), &error);
  if (program.empty()) {
    SetLastError(error);
    return false;
  }
  // The exact name wins if it exists. If neither file does, program keeps the first mapping and
  // the spawn reports the error.
  if (!IsFile(program) && bare != name) {
    std::string withoutExe = MapPath(bare.c_str(), &error);
    if (!withoutExe.empty() && IsFile(withoutExe)) program = withoutExe;
  }
  return true;
}

// "name=value" strings of an environment block (UTF-16 or UTF-8), ending at an empty string.
std::vector<std::string> ReadEnvironmentBlock(const void* block, bool unicode) {
  std::vector<std::string> entries;
  if (unicode) {
    // An entry is stepped over with its terminator: for A=1, p moves 4 units. Landing on another
    // zero means the end of the block.
    for (auto* p = static_cast<const WCHAR*>(block); *p != 0;) {
      std::u16string entry(p);
      entries.push_back(ToUtf8(entry));
      p += entry.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p != 0;) {
      entries.emplace_back(p);
      p += entries.back().size() + 1;
    }
  }
  return entries;
}

}  // namespace

// The first argument follows simpler quoting rules than the rest, hence two separate loops. A null
// or blank command line gives an empty list, which CreateProcessW fills with the program name.
std::vector<std::u16string> SplitCommandLine(const WCHAR* commandLine) {
  std::vector<std::u16string> arguments;
  if (commandLine == nullptr) return arguments;
  const WCHAR* p = commandLine;
  auto isBlank = [](WCHAR c) { return c == u' ' || c == u'\t'; };

  // The program name: quotes group, backslashes are plain.
  while (isBlank(*p)) ++p;
  if (*p == 0) return arguments;
  {
    std::u16string program;
    bool quoted = false;
    // A blank ends the name only outside quotes, so "C:\My Tools\a.exe" x yields C:\My
    // Tools\a.exe.
    for (; *p != 0 && (quoted || !isBlank(*p)); ++p) {
      if (*p == u'"') {
        quoted = !quoted;
      } else {
        program += *p;
      }
    }
    arguments.push_back(std::move(program));
  }

  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == 0) break;
    std::u16string argument;
    bool quoted = false;
    while (*p != 0 && (quoted || !isBlank(*p))) {
      if (*p == u'\\') {
        // Backslashes are special only in a run that ends at a quote. Three and a quote give one
        // backslash and a literal quote; two and a quote give one backslash, and the quote is left
        // for the next pass to open or close a group.
        size_t backslashes = 0;
        while (*p == u'\\') {
          ++backslashes;
          ++p;
        }
        if (*p == u'"') {
          argument.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            argument += u'"';
            ++p;
          }
        } else {
          // Elsewhere they are kept as they are, so C:\dir\file needs no doubling.
          argument.append(backslashes, u'\\');
        }
        continue;
      }
      if (*p == u'"') {
        // A doubled quote inside a group is one literal quote and the group stays open: "a""b"
        // becomes a"b. Reading p[1] is within the string, as it is at worst the terminator.
        if (quoted && p[1] == u'"') {
          argument += u'"';
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      argument += *p++;
    }
    // Pushed even when empty, so that "" on the command line reaches the child as an empty
    // argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace qvp

using qvp::CDispatcherLock;
using qvp::CProcessObject;

extern "C" {

errno_t __cdecl rand_s(unsigned int* randomValue) {
  if (randomValue == nullptr) return EINVAL;
  unsigned int value = 0;
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
  // whole value is filled.
  while (got < sizeof value) {
    ssize_t n = getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *randomValue = 0;
      return ENOMEM;
    }
    got += static_cast<size_t>(n);
  }
  *randomValue = value;
  return 0;
}

// What can be checked or allocated beforehand is done before the spawn, because after it a failure
// has a running child to deal with. On failure the function returns FALSE with the last error set
// and leaves lpProcessInformation untouched.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpProcessInformation == nullptr || lpStartupInfo == nullptr ||
      (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwCreationFlags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<std::u16string> arguments = qvp::SplitCommandLine(lpCommandLine);
  // The application name selects only the file to run; the child's argv[0] still comes from the
  // command line if there is one.
  std::u16string name = lpApplicationName != nullptr ? std::u16string(lpApplicationName)
                                                     : (arguments.empty() ? std::u16string() : arguments[0]);
  if (arguments.empty()) arguments.push_back(name);

  std::string program;
  bool search = false;
  if (!qvp::ResolveProgram(name, program, search)) return FALSE;

  std::vector<std::string> argv8;
  for (const auto& a : arguments) argv8.push_back(qvp::ToUtf8(a));
  std::vector<char*> argv;
  // These pointers lead into the strings of argv8, so they are taken only once it is complete; a
  // later push_back could move the strings. The same holds for env8 and envp below.
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env8;
  std::vector<char*> envp;
  char** env = environ;
  // A given block replaces the inherited environment completely; nothing is merged from environ.
  if (lpEnvironment != nullptr) {
    env8 = qvp::ReadEnvironmentBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    for (auto& e : env8) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string directory;
  if (lpCurrentDirectory != nullptr) {
    DWORD error = 0;
    directory = qvp::MapPath(lpCurrentDirectory, &error);
    struct stat st {};
    // Checked here so that a bad directory gives ERROR_DIRECTORY and not whatever error the spawn
    // would return.
    if (directory.empty() || stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      posix_spawn_file_actions_destroy(&actions);
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    // The change of directory happens in the child, so this process keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }

  // Allocated before the spawn, so running out of memory here leaves no child behind.
  auto* process = new (std::nothrow) CProcessObject(0, false);
  if (process == nullptr) {
    posix_spawn_file_actions_destroy(&actions);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // The console-control signals that this process takes on its control thread are not blocked in
  // the new one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask;
  // With a null set this only reads the calling thread's mask, which is the base for the child's.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGINT);
  sigdelset(&mask, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), env)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number and do not report it through errno.
  if (rc != 0) {
    process->Release();
    SetLastError(qvp::Win32ErrorFromErrno(rc));
    return FALSE;
  }
  process->m_pid = pid;

  // The object ends up with three owners: the reference from its creation goes to the process
  // handle, one to the watcher and one to the thread handle.
  process->AddRef();  // the watcher's
  try {
    std::thread(qvp::WatchChild, process).detach();
  } catch (...) {
    // The watcher never ran, so its reference is dropped here; the one from creation follows after
    // the reaping.
    process->Release();
    // Without a watcher the handle would never be signalled; reap the child here instead.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    process->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  process->AddRef();  // the thread handle's
  HANDLE hProcess = qvp::InsertHandle(process);
  HANDLE hThread = hProcess != nullptr ? qvp::InsertHandle(process) : nullptr;
  // InsertHandle takes over a reference only on success. If the first insert failed, both handle
  // references are dropped by hand; if the second did, CloseHandle drops one and Release the
  // other. The watcher still holds its own.
  if (hProcess == nullptr || hThread == nullptr) {
    if (hProcess != nullptr) {
      CloseHandle(hProcess);
    } else {
      process->Release();
    }
    process->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  lpProcessInformation->hProcess = hProcess;
  // Both handles refer to the same object, so a wait on the thread handle also ends when the
  // process does.
  lpProcessInformation->hThread = hThread;
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the main thread of a process has the process id as its thread id.
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hProcess == GetCurrentProcess()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  CProcessObject* process = qvp::ReferenceHandleAs<CProcessObject>(hProcess);
  if (process == nullptr) return FALSE;
  {
    CDispatcherLock lock;
    *lpExitCode = process->m_exitCode;
  }
  process->Release();
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  // An exit status on this platform holds 8 bits, so 258 ends the process with 2. _exit runs no
  // atexit handlers or static destructors.
  if (hProcess == GetCurrentProcess()) _exit(static_cast<int>(uExitCode & 0xFF));
  CProcessObject* process = qvp::ReferenceHandleAs<CProcessObject>(hProcess);
  if (process == nullptr) return FALSE;
  if (process->m_self) _exit(static_cast<int>(uExitCode & 0xFF));
  BOOL ok = TRUE;
  {
    CDispatcherLock lock;
    if (process->m_ended) {
      ok = FALSE;
    } else if (!process->m_terminated) {
      // Only the first request sets the code; a later call before the child is reaped still
      // succeeds but does not change it.
      process->m_terminated = true;
      process->m_terminateCode = uExitCode;
    }
  }
  // The watcher reaps it, so the pid cannot have been reused before this.
  if (ok) kill(process->m_pid, SIGKILL);
  process->Release();
  // Set after Release, so that nothing done there can overwrite the error.
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  if (dwProcessId != GetCurrentProcessId()) {
    // Signal 0 delivers nothing and only probes. EPERM means that the process exists but belongs
    // to someone else, so it counts as access denied and not as a bad id.
    SetLastError(kill(static_cast<pid_t>(dwProcessId), 0) == 0 || errno == EPERM ? ERROR_ACCESS_DENIED
                                                                                 : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The self flag makes TerminateProcess on this handle exit directly instead of going through a
  // watcher.
  auto* process = new (std::nothrow) CProcessObject(getpid(), true);
  if (process == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = qvp::InsertHandle(process);
  if (handle == nullptr) process->Release();
  return handle;
}

// The id stays available after the child has ended, as long as a handle is open.
DWORD WINAPI GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  CProcessObject* object = qvp::ReferenceHandleAs<CProcessObject>(process);
  if (object == nullptr) return 0;
  DWORD pid = static_cast<DWORD>(object->m_pid);
  object->Release();
  return pid;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  // The upper bound is the largest value of a signed 32-bit pid.
  if (pSessionId == nullptr || dwProcessId == 0 || dwProcessId > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The login session that the system records for the process is the same for every process of
  // one login, whichever process started it; without a record every process is in session 1.
  std::string base = "/proc/" + std::to_string(dwProcessId);
  struct stat info {};
  if (stat(base.c_str(), &info) != 0) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD session = 1;
  if (FILE* file = fopen((base + "/sessionid").c_str(), "r")) {
    unsigned long long recorded = 0;
    // A record of 0, or of 0xFFFFFFFF and above, is passed over and session 1 stays, so the result
    // is never 0 and the cast loses nothing.
    if (fscanf(file, "%llu", &recorded) == 1 && recorded != 0 && recorded < 0xFFFFFFFFull)
      session = static_cast<DWORD>(recorded);
    fclose(file);
  }
  *pSessionId = session;
  return TRUE;
}

}  // extern "C"
