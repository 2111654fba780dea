/*
 * Turns a failed allocation, an unhandled exception, a pure virtual call or an invalid runtime
 * argument into a minidump that the process writes itself. Each static hook function finds the
 * installed handler through its hook's process-wide pointer and calls the matching CCrashHandler
 * method. That method writes the dump as the options ask and, unless the process was ended, goes
 * back to the hook for the replaced handler or the default reaction. An exception first starts the
 * configured callback program and waits for it. Options, installation, dump and callback share one
 * lock.
 */
#include "qvCrashHandler.h"

#include <sddl.h>
#include <qvplatform/commandline.h>
#include <qvplatform/faultthread.h>

#include <new>
#include <vector>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvPrivilege.h"
#include "qvSynchronize.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qv {

// The order must be that of the Export enum: the getters cast m_exports[e] to the type belonging
// to e, so two swapped names would call one function through the other's signature.
const char* const CDbgHelpLibrary::NAMES[EXPORT_COUNT] = {"MiniDumpWriteDump",        "StackWalk64",
                                                          "UnDecorateSymbolName",     "UnDecorateSymbolNameW",
                                                          "SymFunctionTableAccess64", "SymGetModuleBase64"};

void CDbgHelpLibrary::Unload() {
  // The pointers are cleared before the module goes, so that no getter hands out an address in
  // unloaded code.
  Resolve(false);
  Free();
}

bool CDbgHelpLibrary::WriteDump(const WCHAR* path, DWORD dumpType, EXCEPTION_POINTERS* pointers) {
  PFN_MiniDumpWriteDump write = GetMiniDumpWriteDump();
  if (path == nullptr || write == nullptr) {
    QV_TRACE_ERROR(1, TEXT("no dump: %s"), path == nullptr ? TEXT("no path") : TEXT("MiniDumpWriteDump missing"));
    return false;
  }
  // A file made anew is readable only by the user; an old one would keep its own access.
  DeleteFileW(path);
  // Share mode 0 keeps other openers away from the file while it is half written.
  CHandle file(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE || file.Get() == nullptr) {
    QV_TRACE_ERROR(2, TEXT("dump file %s not created: %u"), path, GetLastError());
    return false;
  }
  // The object lives until the function returns, which covers the write below. Without the
  // privilege the dump is still tried.
  CPrivilege privilege;
  if (!privilege.EnableForCurrentThread() || !privilege.EnableDebugPrivilege())
    QV_TRACE_WARNING(3, TEXT("debug privilege not enabled for the dump"));
  // The filter runs on the platform's crash thread: the dump names the thread that faulted.
  MINIDUMP_EXCEPTION_INFORMATION exception{qvp::GetReportingThreadId(), pointers, FALSE};
  // Without exception pointers the dump gets no exception information at all.
  if (!write(GetCurrentProcess(), GetCurrentProcessId(), file.Get(), static_cast<MINIDUMP_TYPE>(dumpType),
             pointers != nullptr ? &exception : nullptr, nullptr, nullptr)) {
    // MiniDumpWriteDump leaves an HRESULT as the last error, hence the hexadecimal form.
    QV_TRACE_ERROR(4, TEXT("MiniDumpWriteDump failed: 0x%08X"), GetLastError());
    return false;
  }
  return true;
}

// Makes up an exception at the current instruction, so that a debugger opens the dump at this
// place although nothing was raised; the exception code stays 0. The pointers refer to locals,
// which is enough because WriteDump is done with them when it returns.
bool CDbgHelpLibrary::WriteDumpHere(const WCHAR* path, DWORD dumpType) {
  CONTEXT context;
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  return WriteDump(path, dumpType, &pointers);
}

// Hooks.

int CNewHandlerHook::OnNewFailure(size_t) {
  if (m_throwOnNew) throw std::bad_alloc();
  return 0;
}

void CNewHandlerHook::HandlerFunction() {
  // A new handler is not told the size, so 0 stands in for it. The call may itself leave by
  // std::bad_alloc.
  if (CCrashHandler* handler = CurrentHandler()) handler->OnNewFailure(0);
  throw std::bad_alloc();  // a returning handler would make the allocation retry for ever
}

LONG CUnhandledExceptionHook::CallPrevious(EXCEPTION_POINTERS* pointers) {
  // 0 is EXCEPTION_CONTINUE_SEARCH: without a previous filter the system goes on with its own
  // handling.
  return m_previous != nullptr ? m_previous(pointers) : 0;
}

LONG WINAPI CUnhandledExceptionHook::HandlerFunction(EXCEPTION_POINTERS* pointers) {
  CCrashHandler* handler = CurrentHandler();
  return handler != nullptr ? handler->OnUnhandledException(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void CPurecallHook::OnPurecall() {
  if (m_previous != nullptr) {
    m_previous();
    return;
  }
  // The runtime's own reaction, without this hook: with it still set, _purecall would call the
  // hook again and never end.
  _set_purecall_handler(nullptr);
  _purecall();
}

void __cdecl CPurecallHook::HandlerFunction() {
  if (CCrashHandler* handler = CurrentHandler()) handler->OnPurecall();
}

void CInvalidParameterHook::OnInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file,
                                               unsigned line, uintptr_t reserved) {
  if (m_previous != nullptr) {
    m_previous(expression, function, file, line, reserved);
    return;
  }
  _set_invalid_parameter_handler(nullptr);  // as for the pure call: no way back into this hook
  _invalid_parameter_noinfo();
}

void __cdecl CInvalidParameterHook::HandlerFunction(const WCHAR* expression, const WCHAR* function, const WCHAR* file,
                                                    unsigned line, uintptr_t reserved) {
  if (CCrashHandler* handler = CurrentHandler())
    handler->OnInvalidParameter(expression, function, file, line, reserved);
}

// The handler.

CCrashHandler::~CCrashHandler() { UninstallAll(); }

void CCrashHandler::SetOptions(const CCrashHandlerOptions& options) {
  CLockGuard guard(m_lock);
  m_options = options;
  // The hook decides from its own copy of the flag, so a change of the options has to be passed on
  // to it.
  m_newHook.SetThrowOnNew(options.throwOnNew);
}

bool CCrashHandler::InstallAll() {
  CLockGuard guard(m_lock);
  // The first hook that fails would stop the chain. A hook already in place reports true and keeps
  // what it replaced, so a second call does no harm.
  m_installed = m_newHook.Install(this) && m_purecallHook.Install(this) && m_exceptionHook.Install(this) &&
                m_invalidParameterHook.Install(this);
  // Loaded now, so that a crash never waits on the loader: the fault may have come while the
  // faulting thread held the loader's lock.
  if (m_installed && !m_dbgHelp.IsLoaded()) m_dbgHelp.LoadFromSystemDirectory();
  // A library that did not load does not fail the installation; WriteCrashDump tries to load it
  // again.
  return m_installed;
}

void CCrashHandler::UninstallAll() {
  m_newHook.Uninstall();
  m_purecallHook.Uninstall();
  m_exceptionHook.Uninstall();
  m_invalidParameterHook.Uninstall();
  m_installed = false;
  // Last, because a hook still in place could ask for a dump while the function pointers are being
  // cleared.
  m_dbgHelp.Unload();
}

// An explicit dump is written whatever the options say, and ShouldTerminate never ends the process
// for it. An unknown type, such as 7, is traced and gets neither.
bool CCrashHandler::ShouldDump(DWORD crashType) const {
  switch (crashType) {
    case CrashTypeExplicit: return true;
    case CrashTypeNew: return m_options.dumpOnNew;
    case CrashTypeException: return m_options.dumpOnException;
    case CrashTypePurecall: return m_options.dumpOnPurecall;
    case CrashTypeSecurity: return m_options.dumpOnSecurity;
    case CrashTypeInvalidParameter: return m_options.dumpOnInvalidParameter;
    default: QV_TRACE_ERROR(10, TEXT("unknown crash type %u"), crashType); return false;
  }
}

bool CCrashHandler::ShouldTerminate(DWORD crashType) const {
  switch (crashType) {
    case CrashTypeExplicit: return false;
    case CrashTypeNew: return m_options.terminateOnNew;
    case CrashTypeException: return m_options.terminateOnException;
    case CrashTypePurecall: return m_options.terminateOnPurecall;
    case CrashTypeSecurity: return m_options.terminateOnSecurity;
    case CrashTypeInvalidParameter: return m_options.terminateOnInvalidParameter;
    default: QV_TRACE_ERROR(11, TEXT("unknown crash type %u"), crashType); return false;
  }
}

bool CCrashHandler::EnsureDumpService(EXCEPTION_POINTERS*) {
  // This platform has no service control manager to start the dump service through, so the
  // service never takes a dump and the handler writes it itself.
  QV_TRACE_INFO(12, TEXT("dump service \"qvDmpSvc\" not available; writing the dump here"));
  return false;
}

void CCrashHandler::TraceSecurityContext() {
  HANDLE raw = nullptr;
  // A thread that impersonates runs under another identity than the process, so its token comes
  // first. The call fails for a thread without one, and the process token is taken.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    QV_TRACE_ERROR(13, TEXT("no token to trace: %u"), GetLastError());
    return;
  }
  CHandle token(raw);
  struct {
    TOKEN_INFORMATION_CLASS kind;
    const WCHAR* name;
  } const kinds[] = {{TokenUser, TEXT("user")},
                     {TokenGroups, TEXT("groups")},
                     {TokenPrivileges, TEXT("privileges")},
                     {TokenOwner, TEXT("owner")},
                     {TokenType, TEXT("token type")}};
  for (const auto& k : kinds) {
    DWORD size = 0;
    // Called without a buffer only to learn the size; it is expected to fail. A size still 0 means
    // the information cannot be had, and the loop goes on with the next kind.
    GetTokenInformation(token.Get(), k.kind, nullptr, 0, &size);
    std::vector<BYTE> data(size);
    if (size == 0 || !GetTokenInformation(token.Get(), k.kind, data.data(), size, &size)) {
      QV_TRACE_INFO(14, TEXT("%s: not available (%u)"), k.name, GetLastError());
      continue;
    }
    if (k.kind == TokenUser) {
      LPWSTR sid = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(data.data())->User.Sid, &sid)) {
        QV_TRACE_INFO(15, TEXT("user: %s"), sid);
        LocalFree(sid);
      }
    } else if (k.kind == TokenPrivileges) {
      QV_TRACE_INFO(16, TEXT("privileges: %u"), reinterpret_cast<TOKEN_PRIVILEGES*>(data.data())->PrivilegeCount);
    } else {
      QV_TRACE_INFO(17, TEXT("%s: %u bytes"), k.name, size);
    }
  }
}

CStringW CCrashHandler::MakeDumpFileName() const {
  CStringW path = m_options.dumpFile;
  const int slash = path.ReverseFind(TEXT('\\'));
  int dot = path.ReverseFind(TEXT('.'));
  // A dot before the last backslash belongs to a folder: in "C:\dumps.d\app" the dot is at 8 and
  // the backslash at 10, so the text goes to the end, at 14. The same happens with neither, as
  // both are then -1.
  if (dot <= slash) dot = path.GetLength();
  CStringW inserted;
  if (m_options.appendVersionToFile) inserted.AppendFormat(TEXT("-%s"), m_options.versionText.GetString());
  // Without the time and process id the name stays the same from one dump to the next, and
  // WriteDump deletes the earlier file.
  if (m_options.appendDateTimeToFile) {
    SYSTEMTIME local;
    GetLocalTime(&local);
    inserted.AppendFormat(TEXT("-%04d-%02d-%02d-%02d-%02d-%02d-%03d"), local.wYear, local.wMonth, local.wDay,
                          local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    inserted.AppendFormat(TEXT("-%u"), GetCurrentProcessId());
  }
  // With version "1.2", "C:\dumps\app.dmp" is split at 12 and becomes "C:\dumps\app-1.2.dmp".
  return path.Left(dot) + inserted + path.Mid(dot);
}

void CCrashHandler::WriteCrashDump(DWORD crashType, EXCEPTION_POINTERS* pointers) {
  // Held to the end, so that two failing threads write their dumps one after the other.
  CLockGuard guard(m_lock);
  // This return skips the termination too: a terminate option takes effect only together with the
  // dump option of the same type.
  if (!ShouldDump(crashType)) return;
  if (!EnsureDumpService(pointers)) {
    if (!m_dbgHelp.IsLoaded()) m_dbgHelp.LoadFromSystemDirectory();
    TraceSecurityContext();
    const CStringW path = MakeDumpFileName();
    const bool written = pointers != nullptr ? m_dbgHelp.WriteDump(path.GetString(), m_options.dumpType, pointers)
                                             : m_dbgHelp.WriteDumpHere(path.GetString(), m_options.dumpType);
    if (!written) QV_TRACE_ERROR(18, TEXT("crash dump %s not written"), path.GetString());
  }
  // Reached whether or not the dump was written.
  if (ShouldTerminate(crashType)) TerminateOwnProcess();
}

CStringW CCrashHandler::MakeCallbackCommandLine(DWORD crashType, EXCEPTION_POINTERS* pointers) const {
  qv::WString line;
  // Quoted, so that a path with spaces stays one argument.
  qvp::AppendQuotedArgument(line, m_options.callbackPath.GetString());
  CStringW text(line.c_str());
  text.AppendFormat(TEXT(" /pid %u /tid %u /crashtype %u"), GetCurrentProcessId(), qvp::GetReportingThreadId(),
                    crashType);
  if (pointers != nullptr) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // The numbers are decimal: an access violation, 0xC0000005, is passed as 3221225477. The
    // exception pointer is an address in this process, of use to the callback only together with
    // /pid.
    text.AppendFormat(
        TEXT(" /exceptioncode %u /crashaddress %I64u /exceptionpointer %I64u"),
        record != nullptr ? record->ExceptionCode : 0u,
        static_cast<ULONGLONG>(record != nullptr ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0),
        static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(pointers)));
  }
  return text;
}

void CCrashHandler::RunCrashCallback(DWORD crashType, EXCEPTION_POINTERS* pointers) {
  CLockGuard guard(m_lock);
  if (crashType != CrashTypeException || !m_options.callbackEnabled || m_options.callbackPath.IsEmpty()) return;
  CStringW line = MakeCallbackCommandLine(crashType, pointers);
  // CreateProcessW may write into its command line, so it gets a buffer of its own.
  qv::WString buffer(line.GetString());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // With no application name given, the program is taken from the quoted first argument.
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    QV_TRACE_ERROR(19, TEXT("crash callback %s not started: %u"), m_options.callbackPath.GetString(), GetLastError());
    return;
  }
  CHandle process(info.hProcess), thread(info.hThread);
  // This process must stay as it is while the callback looks at it through the pointer. There is
  // no time limit, so the callback has to end by itself.
  WaitForSingleObject(process.Get(), INFINITE);
}

int CCrashHandler::OnNewFailure(size_t size) {
  if (!m_inNewFailure.exchange(true)) {  // an allocation that fails inside the dump does not recurse
    try {
      WriteCrashDump(CrashTypeNew, nullptr);
    } catch (...) {
      // Cleared on this way out as well; left set, it would suppress the dump of every later
      // failed allocation.
      m_inNewFailure.store(false);
      throw;
    }
    m_inNewFailure.store(false);
  }
  return m_newHook.OnNewFailure(size);
}

LONG CCrashHandler::OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  // The callback runs before the dump because WriteCrashDump may end the process. In that case the
  // previous filter is not reached either.
  RunCrashCallback(CrashTypeException, pointers);
  WriteCrashDump(CrashTypeException, pointers);
  return m_exceptionHook.CallPrevious(pointers);
}

void CCrashHandler::OnPurecall() {
  WriteCrashDump(CrashTypePurecall, nullptr);
  m_purecallHook.OnPurecall();
}

void CCrashHandler::OnInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned line,
                                       uintptr_t reserved) {
  WriteCrashDump(CrashTypeInvalidParameter, nullptr);
  m_invalidParameterHook.OnInvalidParameter(expression, function, file, line, reserved);
}

// TerminateProcess runs no destructors or exit functions, which might depend on the state that has
// just failed.
void CCrashHandler::TerminateOwnProcess() { TerminateProcess(GetCurrentProcess(), 0xFFFFFFFFu); }

}  // namespace qv
