// Pieces of the error-report engine: the failure site of a call, the 1-in-N sampling of reports
// and the bucket id that groups reports of one site.
#pragma once

#include <windows.h>

#include <atlstr.h>

#include "qvIndexValueCollection.h"
#include "qvIValueCollection.h"
#include "qvKorErrorClientOptions.h"
#include "qvKorErrorInstanceStore.h"
#include "qvKorLogicalFailureAnalyzer.h"

namespace qv {

// The address that follows this function's call, an address inside the calling function.
void CaptureCodeAddress(void** out);

// The source of the sampling's random numbers; rand_s unless a test sets its own. A non-zero
// answer falls back to the runtime's generator, seeded once per process.
typedef errno_t (*ReportRandomSource)(unsigned int* value);
void SetReportRandomSource(ReportRandomSource source);

// Steps of the sampling that come before the options: E_INVALIDARG for rate 0 (no number is
// drawn), 0x8007050C when the draw does not choose the report, else S_OK.
HRESULT DrawReportSample(uint32_t rate);

// Key 3 of the report: the CRC-32 of the lower-cased text of key 11 (when present) followed by
// the 8 little-endian bytes of key 14. E_INVALIDARG without key 14.
HRESULT SetBucketId(IKeyValueCollection* report);

// The trust check of a code address through the code-signature verifier: S_OK trusted, S_FALSE
// not trusted, a failure when the check could not be made.
HRESULT CheckCodeTrust(const void* address);

// The engine of one report front: samples, files the analysed report as a report file, and
// finishes it (callback, deletion of a temporary file, termination) when the next report starts
// or the engine goes.
class CErrorInstanceImpl {
 public:
  static constexpr DWORD TERMINATE_EXIT_CODE = 0x40010004u;

  CErrorInstanceImpl() = default;
  virtual ~CErrorInstanceImpl();
  CErrorInstanceImpl(const CErrorInstanceImpl&) = delete;
  CErrorInstanceImpl& operator=(const CErrorInstanceImpl&) = delete;

  HRESULT Sample(uint32_t rate);
  HRESULT File(const EXCEPTION_RECORD& record, const CONTEXT& context, const WCHAR* description,
               const void* codeAddress, DWORD category, DWORD result, DWORD subCode, bool terminateOwnProcess,
               bool dumpOnLogicalFailure, uint32_t sampleRate, const WCHAR* contextText);
  HRESULT AttachKeyToLastReport(const WCHAR* name);
  HRESULT FinishReport();

  // Loads the options once (a failed load is tried again by the next call) and copies them out.
  HRESULT LoadOptions(CErrorClientOptions* out = nullptr);
  HRESULT RunCallback(const CStringW& reportPath);
  bool IsReportInTemporaryFolder() const { return m_inTemporaryFolder; }
  CErrorInstanceStore& GetStore() { return m_store; }

 protected:
  // Ends the own process; a seam for tests.
  virtual HRESULT TerminateOwnProcess();
  // Whether the process runs in a browser's protected mode; decided once per process.
  virtual bool IsProtectedModeProcess();

 private:
  HRESULT OpenReportFile(const CStringW& directory, IKeyValueCollection* report, const WCHAR* target);

  CLogicalFailureAnalyzer m_analyzer;
  CErrorClientOptions m_options;
  CErrorInstanceStore m_store;
  IIndexValueCollection* m_lastInstance = nullptr;
  bool m_optionsLoaded = false;
  bool m_reportPending = false;
  bool m_terminatePending = false;
  bool m_inTemporaryFolder = false;
};

// The front through which code reports a logical failure: built on the stack, Report once (or
// more), destroyed, which finishes the report.
class CErrorInstance {
 public:
  CErrorInstance();
  virtual ~CErrorInstance();
  CErrorInstance(const CErrorInstance&) = delete;
  CErrorInstance& operator=(const CErrorInstance&) = delete;

  HRESULT Report(const WCHAR* description, const void* codeAddress, DWORD category, DWORD result, DWORD subCode,
                 bool terminateOwnProcess, bool dumpOnLogicalFailure, uint32_t sampleRate, const WCHAR* context);
  CErrorInstanceImpl* GetEngine() const { return m_engine; }

 protected:
  // Takes the engine over; for tests that give their own.
  void SetEngine(CErrorInstanceImpl* engine);

 private:
  CErrorInstanceImpl* m_engine = nullptr;
};

}  // namespace qv
