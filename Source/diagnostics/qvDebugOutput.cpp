/*
 * Formats diagnostic lines and sends them to the debugger, a UTF-16 log file or both. Logs form a
 * chain through m_parent, and WriteV hands each line to the last one, whose level and flags decide
 * whether and how it is written. Missing names are filled in on first use, and the file is opened
 * only when a line is due for it. Initialization and file writes run under m_lock. One module-wide
 * instance takes its settings from stored options and receives the lines logged through
 * WriteErrorV.
 */
#include "qvDebugOutput.h"

#include "qvKorDebugOptions.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

namespace qv {

namespace {

constexpr DWORD kModulePathCapacity = 259;
constexpr size_t kPathPartCapacity = 256;
constexpr WCHAR kByteOrderMark = 0xFEFF;

// Gives null for an unknown type; WriteV then leaves the type prefix out but still writes the
// line.
const WCHAR* TypeName(LONG type) {
  switch (type) {
    case DebugOutputInformation: return TEXT("Information");
    case DebugOutputWarning: return TEXT("Warning");
    case DebugOutputError: return TEXT("Error");
    default: return nullptr;
  }
}

}  // namespace

CDebugOutput::CDebugOutput(const WCHAR* name)
    : m_level(0),
      m_name(name),
      m_outputToDebugger(0),
      m_outputToFile(0),
      m_appendProcessIdToFile(0),
      m_prependThreadId(0),
      m_prependProcessId(0),
      m_prependDateTime(0),
      m_prependModuleName(0),
      m_appendNewLine(0),
      m_prependType(0),
      m_file(INVALID_HANDLE_VALUE),
      m_lockInitialized(1),
      m_initialized(0),
      m_parent(nullptr) {}

CDebugOutput::~CDebugOutput() {
  // Cleared before the lock is deleted, because WriteString tests it before entering the lock.
  m_lockInitialized = 0;
  m_lock.Delete();
  if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

CDebugOutput* CDebugOutput::GetLast() {
  CDebugOutput* last = this;
  while (last->m_parent != nullptr) last = last->m_parent;
  return last;
}

// Only the last log's level counts, though every log on the way is initialized first. Level 0
// turns output off; otherwise the level is the lowest type let through, so level 2 admits types 2
// and 3 but not 1.
bool CDebugOutput::IsEnabled(LONG type) {
  CDebugOutput* last = this;
  for (CDebugOutput* log = this; log != nullptr; log = log->m_parent) {
    log->EnsureInitialized();
    last = log;
  }
  return last->m_level != 0 && type >= last->m_level;
}

bool CDebugOutput::EnsureInitialized() {
  if (IsInitialized()) return true;
  CLockGuard guard(m_lock);
  if (!guard.IsLocked()) return false;
  // Tested again under the lock, since another thread may have finished the work while this one
  // waited.
  if (!IsInitialized()) {
    FillDefaultNames();
    MarkInitialized();
  }
  return true;
}

// Fills only what is still empty, so names set earlier win. The null module handle means the
// process's executable: C:\Tools\app.exe gives the name "app" and the directory "C:\Tools\". On
// failure the fields stay as they were.
void CDebugOutput::FillDefaultNames() {
  if (!m_name.IsEmpty() && !m_directory.IsEmpty()) return;
  WCHAR path[kModulePathCapacity + 1] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, kModulePathCapacity);
  if (length == 0 || length >= kModulePathCapacity) return;  // failed or cut short
  WCHAR drive[3], folder[kPathPartCapacity], baseName[kPathPartCapacity], extension[kPathPartCapacity];
  if (_wsplitpath_s(path, drive, 3, folder, kPathPartCapacity, baseName, kPathPartCapacity, extension,
                    kPathPartCapacity) != 0)
    return;
  if (m_name.IsEmpty()) m_name = baseName;
  if (m_directory.IsEmpty()) m_directory.Format(TEXT("%s%s"), drive, folder);
}

void CDebugOutput::WriteRaw(LONG type, const WCHAR* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteV(type, format, arguments);
  va_end(arguments);
}

void CDebugOutput::WriteV(LONG type, const WCHAR* format, va_list arguments) {
  CDebugOutput* log = GetLast();
  if (!log->IsEnabled(type)) return;
  CStringW line;
  if (log->m_prependDateTime) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    line.AppendFormat(TEXT("%04d-%02d-%02d-%02d-%02d-%02d-%03d : "), now.wYear, now.wMonth, now.wDay, now.wHour,
                      now.wMinute, now.wSecond, now.wMilliseconds);
  }
  if (log->m_prependModuleName && !log->m_name.IsEmpty()) line.AppendFormat(TEXT("%s : "), log->m_name);
  // Four hex digits are a minimum, not a limit: id 300 gives 0x012C, id 70000 gives 0x11170.
  if (log->m_prependProcessId) line.AppendFormat(TEXT("0x%04X : "), GetCurrentProcessId());
  if (log->m_prependThreadId) line.AppendFormat(TEXT("0x%04X : "), GetCurrentThreadId());
  if (log->m_prependType && TypeName(type) != nullptr) line.AppendFormat(TEXT("%s : "), TypeName(type));
  if (format != nullptr) line.AppendFormatV(format, arguments);
  if (log->m_appendNewLine) {
    // Strips every trailing CR and LF first, so a message with its own line end gets no blank
    // line: "done\n\n" becomes "done\r\n".
    line.TrimRight(TEXT("\r\n"));
    line += TEXT("\r\n");
  }
  log->WriteString(line);
}

void CDebugOutput::WriteErrorV(const WCHAR* format, va_list arguments) {
  CDebugOutput& log = GetModuleDebugOutput();
  if (log.IsEnabled(DebugOutputError)) log.WriteV(DebugOutputError, format, arguments);
}

void CDebugOutput::WriteString(const WCHAR* line) {
  if (line == nullptr) return;
  if (m_outputToDebugger) OutputDebugStringW(line);
  if (!m_outputToFile || !m_lockInitialized) return;
  CLockGuard guard(m_lock);
  if (!guard.IsLocked()) return;
  if (m_file == INVALID_HANDLE_VALUE) OpenFile();  // a failed open is tried again at the next line
  if (m_file == INVALID_HANDLE_VALUE) return;
  // Bytes, not characters, and without the terminator: a line of 4 characters writes 8 bytes.
  const DWORD bytes = static_cast<DWORD>(std::char_traits<WCHAR>::length(line) * sizeof(WCHAR));
  DWORD written = 0;
  WriteFile(m_file, line, bytes, &written, nullptr);  // a lost line is not reported
}

// The caller holds m_lock. The old handle is closed first because it shares only reading: if the
// path came out the same, a second open for writing would fail while it lived. After a failure
// m_file stays invalid, so the old file is not written to any more.
bool CDebugOutput::OpenFile() {
  if (m_file != INVALID_HANDLE_VALUE) {
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
  }
  CStringW path = m_directory;
  // Trimmed and added back, so the directory may come with or without a trailing backslash.
  // "C:\Logs\", name "app" and process id 300 give C:\Logs\app-0x012C.log when the id is appended.
  path.TrimRight(TEXT('\\'));
  path += TEXT("\\");
  path += m_name;
  if (m_appendProcessIdToFile) path.AppendFormat(TEXT("-0x%04X"), GetCurrentProcessId());
  path += TEXT(".log");
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    QV_TRACE_WARNING(1, TEXT("the debug log %s cannot be opened: %u"), path, ::GetLastError());
    return false;
  }
  if (::GetLastError() == 0) {  // created now: a new file starts with its byte-order mark
    DWORD written = 0;
    WriteFile(file, &kByteOrderMark, sizeof(kByteOrderMark), &written, nullptr);
  }
  // OPEN_ALWAYS leaves the position at the start of an existing file; without this move new lines
  // would overwrite the old ones.
  LARGE_INTEGER zero{};
  SetFilePointerEx(file, zero, nullptr, FILE_END);
  m_file = file;
  return true;
}

// With no file open there is nothing to do, as the next line written to file builds the path from
// the new settings.
bool CDebugOutput::ReopenIfOpen() { return m_file == INVALID_HANDLE_VALUE ? true : OpenFile(); }

bool CDebugOutput::SetDirectory(const WCHAR* path) {
  EnsureInitialized();
  CLockGuard guard(m_lock);
  CStringW directory(path);
  if (directory == m_directory) return true;
  m_directory = directory;
  return ReopenIfOpen();
}

bool CDebugOutput::SetAppendProcessIdToFile(DWORD flag) {
  EnsureInitialized();
  CLockGuard guard(m_lock);
  if (flag == m_appendProcessIdToFile) return true;
  m_appendProcessIdToFile = flag;
  return ReopenIfOpen();
}

// These settings play no part in the file's path, so no reopening is needed. Turning file output
// off stops the writing but leaves the handle open.
#define QV_DEBUG_OUTPUT_SETTER(Name, type, field) \
  void CDebugOutput::Set##Name(type value) {      \
    EnsureInitialized();                          \
    field = value;                                \
  }
QV_DEBUG_OUTPUT_SETTER(Level, LONG, m_level)
QV_DEBUG_OUTPUT_SETTER(OutputToDebugger, DWORD, m_outputToDebugger)
QV_DEBUG_OUTPUT_SETTER(OutputToFile, DWORD, m_outputToFile)
QV_DEBUG_OUTPUT_SETTER(PrependThreadId, DWORD, m_prependThreadId)
QV_DEBUG_OUTPUT_SETTER(PrependProcessId, DWORD, m_prependProcessId)
QV_DEBUG_OUTPUT_SETTER(PrependDateTime, DWORD, m_prependDateTime)
QV_DEBUG_OUTPUT_SETTER(PrependModuleName, DWORD, m_prependModuleName)
QV_DEBUG_OUTPUT_SETTER(AppendNewLine, DWORD, m_appendNewLine)
QV_DEBUG_OUTPUT_SETTER(PrependType, DWORD, m_prependType)
#undef QV_DEBUG_OUTPUT_SETTER

CStringW CDebugOutput::GetName() {
  EnsureInitialized();
  return m_name;
}

CStringW CDebugOutput::GetDirectory() {
  EnsureInitialized();
  // Held while the string is copied, because SetDirectory may replace it from another thread.
  CLockGuard guard(m_lock);
  return m_directory;
}

// Only the call that does the configuring reports whether it worked; later calls give true even
// after a failure.
bool CConfiguredDebugOutput::EnsureConfigured() {
  if (IsInitialized()) return true;
  CLockGuard guard(m_lock);
  if (!guard.IsLocked()) return false;
  // A line written by the configuration itself is judged by what has been applied so far.
  if (m_configuring || IsInitialized()) return true;
  // Set and cleared under the lock, so only the configuring thread, re-entering, can find it set.
  m_configuring = 1;
  CDebugOptions options;
  const bool loaded = options.LoadFromRegistry();
  const bool applied = loaded && options.ApplyTo(this);
  // Runs after the options are applied, so defaults fill only what those left empty.
  FillDefaultNames();
  const bool named = !m_name.IsEmpty() && !m_directory.IsEmpty();
  m_configuring = 0;
  MarkInitialized();  // the registry is read once per process, whatever came of it
  return loaded && applied && named;
}

// Puts the settings back to their initial values but keeps m_name. With the initialized mark
// cleared, the next EnsureConfigured loads the options again.
void CConfiguredDebugOutput::ResetForTest() {
  CLockGuard guard(m_lock);
  if (m_file != INVALID_HANDLE_VALUE) {
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
  }
  m_level = 0;
  m_directory.Empty();
  m_outputToDebugger = m_outputToFile = m_appendProcessIdToFile = 0;
  m_prependThreadId = m_prependProcessId = m_prependDateTime = m_prependModuleName = 0;
  m_appendNewLine = m_prependType = 0;
  m_configuring = 0;
  m_initialized.store(0, std::memory_order_release);
}

CConfiguredDebugOutput& GetModuleDebugOutput() {
  // A function-local static is built at the first call, so static objects in other files can log
  // before this file's own statics are set up.
  static CConfiguredDebugOutput instance(TEXT("qvSvcChromiumPlugin_QV"));
  return instance;
}

namespace {
// Built while the library loads, as the module's other static objects are.
[[maybe_unused]] CConfiguredDebugOutput& g_moduleDebugOutput = GetModuleDebugOutput();
}  // namespace

void LogDebugErrorRaw(const WCHAR* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CDebugOutput::WriteErrorV(format, arguments);
  va_end(arguments);
}

}  // namespace qv
