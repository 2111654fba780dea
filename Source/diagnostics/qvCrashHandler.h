// The debugging-help library with the functions the diagnostics use, and a process crash handler
// with its four hooks. The module loads the library for its failure analysis; it never creates,
// configures or installs a crash handler.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <dbghelp.h>
#include <qvplatform/exports.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "qvCriticalSection.h"
#include "qvLibrary.h"

namespace qv {

class CDbgHelpLibrary : public CExportTableLibrary {
 public:
  enum Export {
    MiniDumpWriteDump,
    StackWalk64,
    UnDecorateSymbolName,
    UnDecorateSymbolNameW,
    SymFunctionTableAccess64,
    SymGetModuleBase64,
    EXPORT_COUNT
  };
  CDbgHelpLibrary() : CExportTableLibrary(TEXT("DBGHELP.DLL"), NAMES, m_exports, EXPORT_COUNT) {}
  ~CDbgHelpLibrary() override { Unload(); }

  // The library at `path`; true only when all six functions were found.
  bool Load(const WCHAR* path) { return LoadFrom(path); }
  // load: the six functions from the loaded library (false at once without one); else all null.
  bool Resolve(bool load) { return ResolveExports(load); }
  void Unload();

  // A dump of the own process into a new file, readable only by the user, with the debug
  // privilege switched on while it is written. Without exception pointers, WriteDumpHere takes
  // the calling thread's context.
  bool WriteDump(const WCHAR* path, DWORD dumpType, EXCEPTION_POINTERS* pointers);
  bool WriteDumpHere(const WCHAR* path, DWORD dumpType);

  PFN_MiniDumpWriteDump GetMiniDumpWriteDump() const { return Get<PFN_MiniDumpWriteDump>(MiniDumpWriteDump); }
  PFN_StackWalk64 GetStackWalk64() const { return Get<PFN_StackWalk64>(StackWalk64); }
  PFN_UnDecorateSymbolName GetUnDecorateSymbolName() const {
    return Get<PFN_UnDecorateSymbolName>(UnDecorateSymbolName);
  }
  PFN_UnDecorateSymbolNameW GetUnDecorateSymbolNameW() const {
    return Get<PFN_UnDecorateSymbolNameW>(UnDecorateSymbolNameW);
  }
  PFN_SymFunctionTableAccess64 GetSymFunctionTableAccess64() const {
    return Get<PFN_SymFunctionTableAccess64>(SymFunctionTableAccess64);
  }
  PFN_SymGetModuleBase64 GetSymGetModuleBase64() const { return Get<PFN_SymGetModuleBase64>(SymGetModuleBase64); }

 private:
  template <class T>
  T Get(Export e) const {
    return reinterpret_cast<T>(m_exports[e]);
  }
  static const char* const NAMES[EXPORT_COUNT];
  FARPROC m_exports[EXPORT_COUNT] = {};
};

enum CrashType : DWORD {
  CrashTypeExplicit = 1,
  CrashTypeNew = 2,
  CrashTypeException = 3,
  CrashTypePurecall = 4,
  CrashTypeSecurity = 5,
  CrashTypeInvalidParameter = 6,
};

// The CrashHandler options of the debug options.
struct CCrashHandlerOptions {
  bool dumpOnNew = false;
  bool terminateOnNew = false;
  bool dumpOnException = false;
  bool terminateOnException = false;
  bool dumpOnPurecall = false;
  bool terminateOnPurecall = false;
  bool dumpOnSecurity = false;
  bool terminateOnSecurity = false;
  bool dumpOnInvalidParameter = false;
  bool terminateOnInvalidParameter = false;
  CStringW dumpFile;
  CStringW versionText;
  bool appendDateTimeToFile = false;
  bool appendVersionToFile = false;
  DWORD dumpType = 0x22;
  bool callbackEnabled = false;
  CStringW callbackPath;
  bool throwOnNew = true;
};

class CCrashHandler;

// Each hook keeps what it replaced; while installed, a process-wide pointer names it so that the
// plain handler function can reach it. Uninstalling (also by the destructor) puts the replaced
// handler back and clears the pointer only when it still names this hook.
template <class THook, class TFunction, TFunction (*Set)(TFunction)>
class CHandlerHook {
 public:
  CHandlerHook() = default;
  ~CHandlerHook() { Uninstall(); }
  CHandlerHook(const CHandlerHook&) = delete;
  CHandlerHook& operator=(const CHandlerHook&) = delete;

  bool Install(CCrashHandler* handler) {
    if (m_installed) return true;
    m_handler = handler;
    m_previous = Set(THook::HandlerFunction);
    s_current.store(static_cast<THook*>(this));
    m_installed = true;
    return true;
  }
  void Uninstall() {
    if (!m_installed) return;
    Set(m_previous);
    THook* expected = static_cast<THook*>(this);
    s_current.compare_exchange_strong(expected, nullptr);
    m_installed = false;
  }
  bool IsInstalled() const { return m_installed; }
  static THook* Current() { return s_current.load(); }

 protected:
  // The handler of the hook that is current, or null.
  static CCrashHandler* CurrentHandler() {
    THook* hook = s_current.load();
    return hook != nullptr ? hook->m_handler : nullptr;
  }
  CCrashHandler* m_handler = nullptr;
  TFunction m_previous = nullptr;

 private:
  static inline std::atomic<THook*> s_current{nullptr};
  bool m_installed = false;
};

class CNewHandlerHook : public CHandlerHook<CNewHandlerHook, std::new_handler, std::set_new_handler> {
 public:
  // Throws std::bad_alloc when ThrowOnNew is set, else 0. The standard library's allocation
  // retries while the handler returns, so the installed handler ends a failed allocation with
  // std::bad_alloc either way.
  int OnNewFailure(size_t size);
  void SetThrowOnNew(bool value) { m_throwOnNew = value; }
  static void HandlerFunction();

 private:
  bool m_throwOnNew = true;
};

class CUnhandledExceptionHook
    : public CHandlerHook<CUnhandledExceptionHook, LPTOP_LEVEL_EXCEPTION_FILTER, SetUnhandledExceptionFilter> {
 public:
  // The previous filter's result, 0 when there was none.
  LONG CallPrevious(EXCEPTION_POINTERS* pointers);
  static LONG WINAPI HandlerFunction(EXCEPTION_POINTERS* pointers);
};

class CPurecallHook : public CHandlerHook<CPurecallHook, _purecall_handler, _set_purecall_handler> {
 public:
  // The previous handler, or the runtime's own _purecall when there was none.
  void OnPurecall();
  static void __cdecl HandlerFunction();
};

class CInvalidParameterHook
    : public CHandlerHook<CInvalidParameterHook, _invalid_parameter_handler, _set_invalid_parameter_handler> {
 public:
  // The previous handler, or _invalid_parameter_noinfo when there was none.
  void OnInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned line,
                          uintptr_t reserved);
  static void __cdecl HandlerFunction(const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned line,
                                      uintptr_t reserved);
};

class CCrashHandler {
 public:
  CCrashHandler() = default;
  virtual ~CCrashHandler();
  CCrashHandler(const CCrashHandler&) = delete;
  CCrashHandler& operator=(const CCrashHandler&) = delete;

  void SetOptions(const CCrashHandlerOptions& options);
  // Installs the four hooks.
  bool InstallAll();
  // The new-handler, purecall, unhandled-exception and invalid-parameter hooks, in this order,
  // then the library.
  void UninstallAll();

  virtual void WriteCrashDump(DWORD crashType, EXCEPTION_POINTERS* pointers);
  virtual void RunCrashCallback(DWORD crashType, EXCEPTION_POINTERS* pointers);

  bool ShouldDump(DWORD crashType) const;
  bool ShouldTerminate(DWORD crashType) const;
  // Asks the product's dump service to write the dump; false when it did not take it.
  bool EnsureDumpService(EXCEPTION_POINTERS* pointers);
  void TraceSecurityContext();
  // The configured dump path with the version, local time and process id inserted before the
  // extension as the options ask.
  CStringW MakeDumpFileName() const;
  // The callback's command line.
  CStringW MakeCallbackCommandLine(DWORD crashType, EXCEPTION_POINTERS* pointers) const;

  // The hooks' callbacks.
  int OnNewFailure(size_t size);
  LONG OnUnhandledException(EXCEPTION_POINTERS* pointers);
  void OnPurecall();
  void OnInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned line,
                          uintptr_t reserved);

  CNewHandlerHook& GetNewHandlerHook() { return m_newHook; }
  CUnhandledExceptionHook& GetUnhandledExceptionHook() { return m_exceptionHook; }
  CPurecallHook& GetPurecallHook() { return m_purecallHook; }
  CInvalidParameterHook& GetInvalidParameterHook() { return m_invalidParameterHook; }

 protected:
  // Ends the process with exit code 0xFFFFFFFF; a seam for tests.
  virtual void TerminateOwnProcess();

 private:
  CNewHandlerHook m_newHook;
  CUnhandledExceptionHook m_exceptionHook;
  CPurecallHook m_purecallHook;
  CInvalidParameterHook m_invalidParameterHook;
  bool m_installed = false;
  CCrashHandlerOptions m_options;
  CDbgHelpLibrary m_dbgHelp;
  CCriticalSection m_lock;
  std::atomic<bool> m_inNewFailure{false};
};

}  // namespace qv
