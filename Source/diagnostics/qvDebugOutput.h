// The debug-output log: time-stamped text lines to the debugger and, when configured, to a UTF-16
// log file, beside event tracing. The module has one process-wide instance that configures itself
// from the debug options the first time it is asked whether it is enabled.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include <atomic>
#include <cstdarg>

#include "qvCriticalSection.h"

namespace qv {

enum DebugOutputType : LONG {
  DebugOutputInformation = 1,
  DebugOutputWarning = 2,
  DebugOutputError = 3,
};

class CDebugOutput {
 public:
  // Level 0 (off), every flag off, no file; the name may be null (it then defaults).
  explicit CDebugOutput(const WCHAR* name = nullptr);
  virtual ~CDebugOutput();
  CDebugOutput(const CDebugOutput&) = delete;
  CDebugOutput& operator=(const CDebugOutput&) = delete;

  // The output step of one finished line.
  virtual void WriteString(const WCHAR* line);
  // Once: an empty name or directory takes the host executable's base name or folder.
  virtual bool EnsureInitialized();

  // Runs the one-time initialisation of every log of the parent chain; then, on the last log, a
  // type passes when the level is not 0 and type >= level (signed, so a negative level passes all).
  bool IsEnabled(LONG type);
  void WriteV(LONG type, const WCHAR* format, va_list arguments);
  void WriteRaw(LONG type, const WCHAR* format, ...);
  // String objects among the arguments pass as their text.
  template <typename... Args>
  void Write(LONG type, const WCHAR* format, const Args&... args) {
    WriteRaw(type, format, qvp::VarArg(args)...);
  }
  // An Error line on the module's instance, when it is enabled for errors.
  static void WriteErrorV(const WCHAR* format, va_list arguments);

  // Each setter runs the one-time initialisation first. A changed directory or process-id flag
  // reopens an open log file under its new name.
  bool SetDirectory(const WCHAR* path);
  bool SetAppendProcessIdToFile(DWORD flag);
  void SetLevel(LONG level);
  void SetOutputToDebugger(DWORD flag);
  void SetOutputToFile(DWORD flag);
  void SetPrependThreadId(DWORD flag);
  void SetPrependProcessId(DWORD flag);
  void SetPrependDateTime(DWORD flag);
  void SetPrependModuleName(DWORD flag);
  void SetAppendNewLine(DWORD flag);
  void SetPrependType(DWORD flag);
  CStringW GetName();
  CStringW GetDirectory();
  LONG GetLevel() const { return m_level; }

  void SetParent(CDebugOutput* parent) { m_parent = parent; }
  void ClearParent() { m_parent = nullptr; }
  // The log lines of this one go to: itself at the end of its parent chain.
  CDebugOutput* GetLast();

 protected:
  void FillDefaultNames();
  bool OpenFile();
  bool ReopenIfOpen();
  // Set once the one-time initialisation has run; read without the lock by later callers.
  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire) != 0; }
  void MarkInitialized() { m_initialized.store(1, std::memory_order_release); }

  LONG m_level;
  CStringW m_name;
  CStringW m_directory;
  DWORD m_outputToDebugger;
  DWORD m_outputToFile;
  DWORD m_appendProcessIdToFile;
  DWORD m_prependThreadId;
  DWORD m_prependProcessId;
  DWORD m_prependDateTime;
  DWORD m_prependModuleName;
  DWORD m_appendNewLine;
  DWORD m_prependType;
  HANDLE m_file;
  CCriticalSection m_lock;
  DWORD m_lockInitialized;
  std::atomic<LONG> m_initialized;
  CDebugOutput* m_parent;
};

// The module's log: its one-time initialisation reads and applies the registry's debug options.
class CConfiguredDebugOutput : public CDebugOutput {
 public:
  explicit CConfiguredDebugOutput(const WCHAR* name) : CDebugOutput(name), m_configuring(0) {}

  bool EnsureInitialized() override { return EnsureConfigured(); }
  bool EnsureConfigured();

  // Back to the state after construction, so that a test can configure it again.
  void ResetForTest();

 private:
  DWORD m_configuring;  // guarded by the lock: a line written by the configuration itself
};

// Sets a log's parent while it lives and clears it afterwards.
class CDebugOutputLink {
 public:
  CDebugOutputLink(CDebugOutput* log, CDebugOutput* parent) : m_log(log) {
    if (m_log) m_log->SetParent(parent);
  }
  virtual ~CDebugOutputLink() {
    if (m_log) m_log->ClearParent();
  }
  CDebugOutputLink(const CDebugOutputLink&) = delete;
  CDebugOutputLink& operator=(const CDebugOutputLink&) = delete;

 private:
  CDebugOutput* m_log;
};

// The module's process-wide log, "qvSvcChromiumPlugin_QV".
CConfiguredDebugOutput& GetModuleDebugOutput();

// The module's writer: one Error line on the module's log.
void LogDebugErrorRaw(const WCHAR* format, ...);
template <typename... Args>
void LogDebugError(const WCHAR* format, const Args&... args) {
  LogDebugErrorRaw(format, qvp::VarArg(args)...);
}

}  // namespace qv
