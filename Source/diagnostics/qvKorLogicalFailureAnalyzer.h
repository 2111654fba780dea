// The analysis of a logical failure: when, where and in which process; the module of the failure
// site and the first own module on the stack, with versions, link times and debug ids; a hash of
// the call stack.
#pragma once

#include <windows.h>
#include <atlstr.h>
#include <dbghelp.h>
#include <qvplatform/exports.h>

#include "qvCrashHandler.h"
#include "qvIValueCollection.h"
#include "qvLibrary.h"

namespace qv {

class CErrorInstanceStore;

enum class ErrorReportKey : uint64_t {
  Reserved = 0,
  Time = 1,
  ReportId = 2,
  Bucket = 3,
  ProductName = 4,
  ProductVersion = 5,
  ProcessId = 6,
  ThreadId = 7,
  ProcessImageName = 8,
  ProcessImageVersion = 9,
  ProcessImageTime = 10,
  ModuleName = 11,
  ModuleVersion = 12,
  ModuleTime = 13,
  ModuleOffset = 14,
  StackHash = 15,
  Description = 16,
  Category = 17,
  Result = 18,
  SubCode = 19,
  StackModuleName = 21,
  StackModuleVersion = 22,
  StackModuleTime = 23,
  StackModuleOffset = 24,
  OwnProcess = 25,
  ProcessImagePath = 26,
  ModulePath = 27,
  StackModulePath = 28,
  ModuleDebugId = 29,
  StackModuleDebugId = 30,
  SampleRate = 31,
  Context = 32,
  SessionId = 33,
};
inline uint64_t KeyOf(ErrorReportKey key) { return static_cast<uint64_t>(key); }

// The image-directory reader of the debugging-help library, loaded through a holder of its own.
class CImageDirectoryLibrary : public CExportTableLibrary {
 public:
  CImageDirectoryLibrary() : CExportTableLibrary(TEXT("DBGHELP.DLL"), NAMES, m_exports, 1) {}
  ~CImageDirectoryLibrary() override {
    ResolveExports(false);
    Free();
  }
  PFN_ImageDirectoryEntryToDataEx GetImageDirectoryEntryToDataEx() const {
    return reinterpret_cast<PFN_ImageDirectoryEntryToDataEx>(m_exports[0]);
  }

 private:
  static const char* const NAMES[1];
  FARPROC m_exports[1] = {};
};

// What the analysis knows of the module that holds an address.
struct CModuleFacts {
  uintptr_t base = 0;
  CStringW path;
  CStringW name;
  CStringW version;
  CStringW company;
  bool IsOwn() const;
};

class CLogicalFailureAnalyzer {
 public:
  static constexpr int MAX_FRAMES = 10;

  CLogicalFailureAnalyzer() = default;
  virtual ~CLogicalFailureAnalyzer();
  CLogicalFailureAnalyzer(const CLogicalFailureAnalyzer&) = delete;
  CLogicalFailureAnalyzer& operator=(const CLogicalFailureAnalyzer&) = delete;

  HRESULT Initialize();
  // Fills the analysis keys into the report; `context` is the captured state of the reporting
  // function, whose frames must still be live.
  HRESULT Analyze(const CONTEXT& context, const WCHAR* description, const void* codeAddress, DWORD category,
                  DWORD result, DWORD subCode, IKeyValueCollection* report);
  // A dump of the reporting thread beside the store's open file (its path and ".tmp"), taken in
  // by the store as an attachment; the temporary file is deleted in every case.
  HRESULT WriteMiniDump(CErrorInstanceStore* store, DWORD dumpType, const EXCEPTION_RECORD& record,
                        const CONTEXT& context);
  // The minidump writer itself: the reporting thread alone.
  HRESULT WriteDumpFile(const WCHAR* path, DWORD dumpType, EXCEPTION_POINTERS* pointers);

  // The pieces of the analysis, for tests and for the report engine.
  static HRESULT GetModuleBase(const void* address, uintptr_t& base);
  static DWORD64 CALLBACK ModuleBaseOf(HANDLE process, DWORD64 address);
  static HRESULT GetModuleFacts(const void* address, CModuleFacts& facts);
  static HRESULT ReadVersion(CModuleFacts& facts);
  // The PE header's link time stamp; for an image without one (the ELF images here), the file's
  // last-write time.
  static HRESULT GetLinkTime(const CModuleFacts& facts, SYSTEMTIME& time);
  static HRESULT ReadPeTimeStamp(const BYTE* base, SYSTEMTIME& time);
  static HRESULT ReadDebugId(uintptr_t base, PFN_ImageDirectoryEntryToDataEx directory, GUID& id);
  HRESULT GetDebugId(const void* address, GUID& id) const;
  static HRESULT GetFactsWithTime(const void* address, CModuleFacts& facts, SYSTEMTIME& time);

 private:
  HRESULT AnalyzeStack(const CONTEXT& context, IKeyValueCollection* report);

  CDbgHelpLibrary m_dbgHelp;
  CImageDirectoryLibrary m_imageDirectory;
  bool m_initialized = false;
  bool m_symbols = false;  // one of the users of the process's symbol record
};

// The process-wide lock around every use of the debugging-help library.
CCriticalSection& GetDbgHelpLock();

}  // namespace qv
