// Child processes started with CreateProcessW from a quoted command line, with anonymous pipes on
// their standard input and output, an environment block and a console of their own (without a
// window), which is where Ctrl+C reaches them.
#include "ChildProcess.h"

#include <windows.h>

#include <qvplatform/commandline.h>

#include <chrono>
#include <cwchar>
#include <mutex>

#include "qvWString.h"

namespace programs {

namespace fs = std::filesystem;

namespace {

qv::WString Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  qv::WString wide(static_cast<size_t>(length), TEXT('\0'));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// This process's environment without the folder variables (QV_*), plus `extra`, as a block.
qv::WString ChildEnvironment(const std::vector<std::string>& extra) {
  qv::WString block;
  LPWCH strings = GetEnvironmentStringsW();
  for (const WCHAR* entry = strings; entry != nullptr && *entry != 0; entry += std::wcslen(entry) + 1) {
    if (std::wcsncmp(entry, TEXT("QV_"), 3) != 0) block.append(entry).push_back(TEXT('\0'));
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const std::string& variable : extra) block.append(Wide(variable)).push_back(TEXT('\0'));
  block.push_back(TEXT('\0'));
  return block;
}

// Ctrl+C reaches every process of the console it is sent to, the sender among them: this process
// ignores it from the first one it sends.
BOOL WINAPI IgnoreCtrlC(DWORD type) { return type == CTRL_C_EVENT; }

}  // namespace

struct CChild::CState {
  PROCESS_INFORMATION process{};
  HANDLE in = nullptr;   // our end of its standard input
  HANDLE out = nullptr;  // our end of its standard output
};

CChild::CChild(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& traceFile,
               std::vector<std::string> extraEnv)
    : m_state(new CState) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr;
  if (!CreatePipe(&childIn, &m_state->in, &inherit, 0)) return;
  if (!CreatePipe(&m_state->out, &childOut, &inherit, 0)) {
    CloseHandle(childIn);
    return;
  }
  // Our ends stay here.
  SetHandleInformation(m_state->in, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(m_state->out, HANDLE_FLAG_INHERIT, 0);
  extraEnv.push_back("QV_TRACE=information");
  extraEnv.push_back("QV_TRACE_FILE=" + traceFile.string());
  qv::WString environment = ChildEnvironment(extraEnv);
  qv::WString line;
  qvp::AppendQuotedArgument(line, program.wstring().c_str());
  for (const std::string& argument : arguments) {
    line += TEXT(' ');
    qvp::AppendQuotedArgument(line, Wide(argument).c_str());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &startup,
                      &m_state->process))
    m_state->process = PROCESS_INFORMATION{};
  CloseHandle(childIn);
  CloseHandle(childOut);
}

CChild::~CChild() {
  CloseInput();
  if (m_state->out != nullptr) CloseHandle(m_state->out);
  if (m_state->process.hProcess != nullptr) {
    if (WaitForSingleObject(m_state->process.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(m_state->process.hProcess, 1);
      WaitForSingleObject(m_state->process.hProcess, INFINITE);
    }
    CloseHandle(m_state->process.hThread);
    CloseHandle(m_state->process.hProcess);
  }
}

bool CChild::Started() const { return m_state->process.hProcess != nullptr; }

unsigned long CChild::ProcessId() const { return m_state->process.dwProcessId; }

bool CChild::WriteRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(m_state->in, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

void CChild::CloseInput() {
  if (m_state->in != nullptr) CloseHandle(m_state->in);
  m_state->in = nullptr;
}

bool CChild::ReadExactly(char* buffer, size_t size, int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  size_t done = 0;
  while (done < size) {
    // An anonymous pipe has no waitable readiness: look, and wait a little while it is empty.
    DWORD available = 0;
    if (!PeekNamedPipe(m_state->out, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Sleep(5);
      continue;
    }
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(size - done) < available ? static_cast<DWORD>(size - done) : available;
    if (!ReadFile(m_state->out, buffer + done, want, &read, nullptr) || read == 0) return false;
    done += read;
  }
  return true;
}

bool CChild::OutputEnds(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(m_state->out, nullptr, 0, nullptr, &available, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE;
    if (available != 0 || std::chrono::steady_clock::now() > deadline) return false;
    Sleep(5);
  }
}

int CChild::WaitForExit(int boundMs) {
  if (m_state->process.hProcess == nullptr) return -1;
  if (WaitForSingleObject(m_state->process.hProcess, static_cast<DWORD>(boundMs)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(m_state->process.hProcess, &code);
  return static_cast<int>(code);
}

// Windows has no signals: either is Ctrl+C on the child's console, as a user stops a console program.
void CChild::Signal(int) {
  // A process is attached to one console at a time.
  static std::mutex s_console;
  std::lock_guard<std::mutex> guard(s_console);
  static const BOOL s_ignoring = SetConsoleCtrlHandler(&IgnoreCtrlC, TRUE);
  if (!Started() || !s_ignoring) return;
  FreeConsole();
  if (AttachConsole(m_state->process.dwProcessId)) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
}

void SetTestVariable(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

}  // namespace programs
