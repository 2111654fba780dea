/*
 * Sends single counter writes to the statistics server over an IPC channel and supplies the local
 * calendar day as a number. WriteRequest opens a fresh client through OpenCommandChannel on each
 * call, packs its arguments into a key-value collection and sends that under a timer. The date is
 * the caller's to pass: GetToday computes it separately, through FormatDate and a clock that tests
 * can replace.
 */
#include "StatsServerClient.h"

#include <atomic>
#include <stdexcept>

#include "UsageStats.h"
#include "qvCompanionServices.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"

namespace {

constexpr HRESULT E_NO_STATS_SERVER = static_cast<HRESULT>(0x80047E00u);

std::atomic<__time64_t (*)()> g_clock{nullptr};

}  // namespace

HRESULT CStatsServerClient::OpenCommandChannel(qv::IIpcClient** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  qv::CObjectPtr<CStatsServerClient> instance;
  instance.Attach(GetInstance(qv::GetModuleLifetimeMgr()));
  if (!instance) return E_FAIL;
  qv::CObjectPtr<qv::IIpcManager> manager;
  manager.Attach(instance->GetIPCManager());
  if (!manager) return E_FAIL;
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return E_FAIL;
  qv::CObjectPtr<qv::IIpcClient> client;
  // A failed first connect is only traced, with a milder message when the server has no channel
  // yet, and one more connect follows immediately without a pause. The result then hangs on
  // whether a client was obtained, so the second connect's own code appears only in the trace.
  HRESULT hr = manager->Connect(qv::STATS_SERVER_CHANNEL, client.Receive());
  if (FAILED(hr) || !client) {
    if (hr == qv::IPC_E_NO_SERVER)
      QV_TRACE_WARNING(1, TEXT("the statistics server does not offer its channel yet"));
    else
      QV_TRACE_ERROR(2, TEXT("the statistics server cannot be reached: 0x%08X"), static_cast<uint32_t>(hr));
    hr = manager->Connect(qv::STATS_SERVER_CHANNEL, client.Receive());
    if (!client)
      QV_TRACE_ERROR(4, TEXT("the statistics server cannot be reached on the second connect either: 0x%08X"),
                     static_cast<uint32_t>(hr));
  }
  if (!client) return E_NO_STATS_SERVER;
  *out = client.Detach();
  return S_OK;
}

HRESULT CStatsServerClient::WriteRequest(const WCHAR* source, const WCHAR* key, uint32_t date, uint32_t action,
                                         uint32_t value) {
  qv::CObjectPtr<qv::IIpcClient> client;
  HRESULT hr = OpenCommandChannel(client.Receive());
  if (FAILED(hr)) return hr;
  if (!client) return E_FAIL;
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IString> sourceText;
  // A null source or key is sent as an empty text, so both entries are present in every request.
  sourceText.Attach(qv::CStringImpl::CreateW(source != nullptr ? source : TEXT("")));
  qv::CObjectPtr<qv::IString> keyText;
  keyText.Attach(qv::CStringImpl::CreateW(key != nullptr ? key : TEXT("")));
  if (!request || !sourceText || !keyText) return E_OUTOFMEMORY;
  request->SetObject(qv::STATS_WRITE_SOURCE, sourceText);
  request->SetObject(qv::STATS_WRITE_KEY, keyText);
  request->SetDWORD(qv::STATS_WRITE_DATE, date);
  request->SetDWORD(qv::STATS_WRITE_ACTION, action);
  request->SetDWORD(qv::STATS_WRITE_VALUE, value);
  {
    // The inner block ends the timer right after the send, so opening the channel and building the
    // request do not count towards the 100 ms.
    CScopedTimer timer(TEXT("CMDID_STATSSERVER_WRITEREQUEST"), 100);
    hr = client->Send(qv::CMDID_STATSSERVER_WRITEREQUEST, request, nullptr);
  }
  if (FAILED(hr)) QV_TRACE_ERROR(3, TEXT("the statistics write failed: 0x%08X"), static_cast<uint32_t>(hr));
  return hr;
}

namespace StatsDataStoreHelper {

void SetClockForTest(__time64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

// Throws std::invalid_argument when the time has no local form, so a direct caller must be ready
// for an exception as well as a result code.
HRESULT FormatDate(__time64_t time, CStringW& out) {
  struct tm local {};
  if (_localtime64_s(&local, &time) != 0) throw std::invalid_argument("E_INVALIDARG");
  WCHAR buffer[128] = {};
  // wcsftime leaves the buffer undefined when it returns 0; the text is emptied so that GetToday
  // reads it as 0.
  if (wcsftime(buffer, 128, TEXT("%Y%m%d"), &local) == 0) buffer[0] = 0;
  out = buffer;
  return S_OK;
}

HRESULT GetToday(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  qv::CExceptionInfo info;
  try {
    __time64_t (*clock)() = g_clock.load(std::memory_order_acquire);
    __time64_t now = clock != nullptr ? clock() : _time64(nullptr);
    CStringW text;
    FormatDate(now, text);
    *out = static_cast<uint32_t>(_wtoi(text.GetString()));
    if (*out == 0) QV_TRACE_WARNING(10, TEXT("today's date cannot be formatted"));
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

}  // namespace StatsDataStoreHelper
