/*
 * Runs the migration as one pass: report a stage, look for a profile of type 1 or 3, and, when
 * there is none, ask the policy service, create the settings keys and record the end.
 * RunChromeMigration fixes this order on a single helper object. The last two steps are tied by
 * m_settings, which CreateMigrationKeys fills and SetMigrationDone needs. Both the profile search
 * and the policy request go through CSharedProfileProxy.
 */
#include "ChromeMigrationHelper.h"

#include <atlstr.h>
#include <sddl.h>

#include "ProductInfo.h"
#include "SharedProfileProxy.h"
#include "qvCompanionServices.h"
#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvTrace.h"

namespace {

constexpr WCHAR MIGRATION_KEY[] = TEXT("Dynamic\\QEL\\Settings\\ChromeMigration");
constexpr WCHAR MIGRATION_DONE[] = TEXT("ChromeLockwellMigrationDone");
// Two results that FindProfileOfType tells apart: this one earns one more request, the next one
// only adds a warning to the trace.
constexpr HRESULT E_PROFILE_RETRY = static_cast<HRESULT>(0x80047E02u);
constexpr HRESULT E_PROFILE_STOP = static_cast<HRESULT>(0x80047E13u);

// The SID text of the thread's user, or the process's when the thread has no token.
bool UserSidText(CStringW& out) {
  HANDLE token = nullptr;
  // ERROR_NO_TOKEN is the one failure that leads on to the process token. After another error,
  // such as a denied access, the process's user might not be the thread's, so the function gives
  // up.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  }
  // Receives the TOKEN_USER and, behind it, the SID its pointer refers to, so it must outlive the
  // conversion below. A SID takes at most 68 bytes, which leaves ample room.
  BYTE buffer[256] = {};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != FALSE;
  CloseHandle(token);
  if (!ok) return false;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return false;
  out = text;
  LocalFree(text);
  return true;
}

// Opens a key, or creates and commits it when it is absent.
HRESULT OpenOrCreate(qv::ISettingsManager* settings, const WCHAR* path, qv::ISettingsKey** key, bool* created) {
  *created = false;
  qv::Result result = settings->OpenKey(path, key);
  if (qv::Succeeded(result)) return S_OK;
  // Only a missing key may be created; any other failure must not pass for absence.
  if (result != qv::SettingsResult::NotFound) return E_FAIL;
  // The new key is not committed here: *created tells the caller to do that, once it has written
  // its first values.
  if (qv::Failed(settings->CreateKey(path, key))) return E_FAIL;
  *created = true;
  return S_OK;
}

}  // namespace

HRESULT CChromeMigrationHelper::ReportStage(const WCHAR* stage) {
  StatsStrings names;
  StatsStrings values;
  CUsageStatsSubmitter::AppendPair(names, values, TEXT("B"), stage);
  CStringW layout;
  CProductInfo::Instance().GetLayoutCode(layout);
  if (!layout.IsEmpty()) CUsageStatsSubmitter::AppendPair(names, values, TEXT("h"), layout.GetString());
  HRESULT hr = m_stats.SubmitPairs(11031, 0, names, values, 1, 1);
  // Freed before the result is looked at, so that a failed submission releases the strings too.
  CUsageStatsSubmitter::FreeStrings(names);
  CUsageStatsSubmitter::FreeStrings(values);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(1, TEXT("migration stage %s is not reported: 0x%08X"), stage, static_cast<uint32_t>(hr));
    return E_FAIL;
  }
  return S_OK;
}

// A success code does not mean a match: when no profile has the type, *out stays as it was and the
// list's result is returned. Callers must test the pointer. Type 1 asks for one list, every other
// type for the other.
HRESULT CChromeMigrationHelper::FindProfileOfType(qv::IKeyValueCollection** out, uint32_t type) {
  auto request = [type](qv::IIndexValueCollection** list) {
    return type == 1 ? CSharedProfileProxy::GetProfileInfoFlag1(list) : CSharedProfileProxy::GetProfileInfoFlag0(list);
  };
  qv::CObjectPtr<qv::IIndexValueCollection> list;
  HRESULT hr = request(list.Receive());
  if (hr == E_PROFILE_RETRY) {
    QV_TRACE_INFO(10, TEXT("the profile server asks for the request again"));
    // Asked again once only; a second retry answer falls into the failure branch below.
    hr = request(list.Receive());
  }
  if (FAILED(hr) || !list) {
    if (hr == E_PROFILE_STOP) QV_TRACE_WARNING(11, TEXT("the profile server ends the search"));
    if (FAILED(hr)) QV_TRACE_ERROR(12, TEXT("no profile list: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  for (uint64_t i = 0; i < list->GetCount(); ++i) {
    qv::CObjectPtr<qv::IObject> item;
    qv::CObjectPtr<qv::IKeyValueCollection> profile;
    if (!list->GetObject(i, item.Receive()) || qv::Failed(profile.QueryFrom(item, qv::IID_IKeyValueCollection)))
      return E_FAIL;
    // Stays 0 when the type is absent or not a DWORD, so such an entry matches neither 1 nor 3.
    uint32_t found = 0;
    if (profile->GetType(qv::PROFILE_TYPE_KEY) == qv::ValueType::DWord) profile->GetDWORD(qv::PROFILE_TYPE_KEY, &found);
    if (found == type) {
      *out = profile.Detach();
      break;
    }
  }
  return hr;
}

// Judges by the pointer and drops both results, so a search that fails counts as no profile and
// the migration goes on.
bool CChromeMigrationHelper::HasProfile() {
  qv::CObjectPtr<qv::IKeyValueCollection> profile;
  FindProfileOfType(profile.Receive(), 1);
  if (!profile) FindProfileOfType(profile.Receive(), 3);
  return static_cast<bool>(profile);
}

HRESULT CChromeMigrationHelper::RequestPolicyWhitelist() {
  qv::CObjectPtr<CSharedProfileProxy> proxy;
  proxy.Attach(CSharedProfileProxy::GetInstance(qv::GetModuleLifetimeMgr()));
  if (!proxy) return E_FAIL;
  qv::CObjectPtr<qv::IIpcManager> manager;
  manager.Attach(proxy->GetIPCManager());
  if (!manager) return E_FAIL;
  qv::CObjectPtr<qv::IIpcClient> client;
  HRESULT hr = manager->Connect(qv::POLICY_WHITELIST_CHANNEL, client.Receive());
  if (FAILED(hr) || !client) {
    QV_TRACE_ERROR(20, TEXT("the policy service cannot be reached: 0x%08X"), static_cast<uint32_t>(hr));
    // A success code without a client becomes E_FAIL; otherwise the caller's FAILED test would let
    // the migration continue.
    return FAILED(hr) ? hr : E_FAIL;
  }
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!request || !request->SetDWORD(0, 2)) return E_OUTOFMEMORY;
  qv::CObjectPtr<qv::IObject> answer;
  hr = client->Send(qv::CMDID_POLICY_WHITELIST, request, answer.Receive());
  if (FAILED(hr)) QV_TRACE_ERROR(21, TEXT("the policy request failed: 0x%08X"), static_cast<uint32_t>(hr));
  return hr;
}

HRESULT CChromeMigrationHelper::CreateMigrationKeys() {
  qv::CExceptionInfo info;
  try {
    if (qv::Failed(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), m_settings.Receive())) || !m_settings)
      return E_FAIL;
    qv::CObjectPtr<qv::ISettingsKey> key;
    bool created = false;
    if (FAILED(OpenOrCreate(m_settings, MIGRATION_KEY, key.Receive(), &created))) return E_FAIL;
    if (created) {
      // Written only into a new key, so a 1 left by an earlier run survives. Failing to set it is
      // traced and tolerated, while a failed commit ends the step.
      if (qv::Failed(key->SetDWORD(MIGRATION_DONE, 0))) QV_TRACE_ERROR(30, TEXT("the migration flag cannot be set"));
      if (qv::Failed(m_settings->CommitKey(key))) return E_FAIL;
    }
    CStringW sid;
    if (!UserSidText(sid)) return E_FAIL;
    CStringW path;
    // Each user gets a key of their own below the shared one, named by the SID text.
    path.Format(TEXT("%s\\%s"), MIGRATION_KEY, sid.GetString());
    if (FAILED(OpenOrCreate(m_settings, path.GetString(), m_userKey.Receive(), &created))) return E_FAIL;
    if (created && qv::Failed(m_settings->CommitKey(m_userKey))) return E_FAIL;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  // Reached only after a caught exception, as each path through the try block returns.
  return E_OUTOFMEMORY;
}

HRESULT CChromeMigrationHelper::SetMigrationDone() {
  // Without a successful CreateMigrationKeys before it there is no settings manager to write
  // through.
  if (!m_settings) return E_POINTER;
  qv::CObjectPtr<qv::ISettingsKey> key;
  if (qv::Failed(m_settings->OpenKey(MIGRATION_KEY, key.Receive())) || !key ||
      qv::Failed(key->SetDWORD(MIGRATION_DONE, 1)) || qv::Failed(m_settings->CommitKey(key)))
    return E_FAIL;
  return S_OK;
}

// The results of ReportStage are ignored, so lost statistics never stop the migration. A profile
// that is found ends the run with S_OK before a key is touched, and stage 2 is sent only after the
// done flag is committed.
HRESULT RunChromeMigration() {
  CChromeMigrationHelper helper;
  helper.ReportStage(TEXT("1"));
  if (helper.HasProfile()) return S_OK;
  HRESULT hr = helper.RequestPolicyWhitelist();
  if (FAILED(hr)) {
    QV_TRACE_ERROR(40, TEXT("the migration stops at the policy request: 0x%08X"), static_cast<uint32_t>(hr));
    return hr;
  }
  hr = helper.CreateMigrationKeys();
  if (FAILED(hr)) return hr;
  hr = helper.SetMigrationDone();
  if (FAILED(hr)) return hr;
  helper.ReportStage(TEXT("2"));
  return hr;
}
