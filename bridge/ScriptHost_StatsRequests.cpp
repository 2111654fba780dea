// The extension's usage data: "writeStats" adds one record for the user at the statistics server,
// "sendPing" submits one event with its name/value pairs to the usage-statistics component.
// Neither answers the extension.
#include <string>
#include <vector>

#include "RequestParam.h"
#include "ScriptHost_Stats.h"
#include "StatsServerClient.h"
#include "qvTrace.h"
#include "qvWString.h"

// The record uses the SID text that CreateComponent stored but not the component itself, so a null
// m_component does not matter here. The first step that fails ends the method before the server is
// called.
HRESULT ScriptHost_Stats::WriteStats(const Json::Value& message) {
  RequestParam<qv::WString> key{"statsKey"};
  RequestParam<int32_t> value{"statsValue"};
  RequestParam<int32_t> action{"statsAction"};
  if (!ReadStringParam(key, message) || !ReadIntParam(value, message) || !ReadIntParam(action, message)) {
    QV_TRACE_ERROR(2140, TEXT("writeStats: statsKey, statsValue or statsAction missing or unreadable"));
    return E_INVALIDARG;
  }
  // Read as unsigned, so a negative action is refused with the others.
  const uint32_t actionValue = static_cast<uint32_t>(action.value);
  // A statsAction of -1 arrives here as 4294967295 and is refused by the same test as 2.
  if (actionValue > 1) {
    QV_TRACE_ERROR(2141, TEXT("writeStats: statsAction %u"), actionValue);
    return E_INVALIDARG;
  }
  uint32_t today = 0;
  HRESULT hr = StatsDataStoreHelper::GetToday(&today);
  if (FAILED(hr)) {
    QV_TRACE_INFO(2142, TEXT("writeStats: no date: 0x%08X"), hr);
    return hr;
  }
  CStringW keyText(key.value.c_str());
  // Building a CStringW from a bare pointer stops at the first null character: a key of four
  // characters with a null in third place has size 4 but copies to length 2, and is refused
  // instead of being recorded shortened.
  if (keyText.GetLength() != static_cast<int>(key.value.size())) {
    QV_TRACE_INFO(2143, TEXT("writeStats: the key could not be copied"));
    return E_FAIL;
  }
  hr = CStatsServerClient::WriteRequest(m_userSid.GetString(), keyText.GetString(), today, actionValue,
                                        static_cast<uint32_t>(value.value));
  if (FAILED(hr)) {
    QV_TRACE_INFO(2144, TEXT("writeStats: the statistics server gave 0x%08X"), hr);
    return hr;
  }
  return S_OK;
}

// The whole message is checked and copied before the component is looked at, so a malformed ping
// gives E_INVALIDARG even when there is no component.
HRESULT ScriptHost_Stats::SendPing(const Json::Value& message) {
  RequestParam<int32_t> moduleId{"pingModuleId"};
  if (!ReadIntParam(moduleId, message)) {
    QV_TRACE_ERROR(2150, TEXT("sendPing: no pingModuleId"));
    return E_INVALIDARG;
  }
  RequestParam<Json::Value> data{"pingData", Json::Value(Json::arrayValue)};
  if (!ReadJsonParam(data, message) || !data.value.isArray() || data.value.empty()) {
    QV_TRACE_ERROR(2151, TEXT("sendPing: pingData missing, not an array or empty"));
    return E_INVALIDARG;
  }
  RequestParam<int32_t> errorId{"pingErrorId"};
  // Unlike the module id, this member and pingAsync are optional: a failed read is only traced and
  // the ping goes on with the default.
  if (!ReadIntParam(errorId, message)) QV_TRACE_INFO(2152, TEXT("sendPing: no pingErrorId, 0 taken"));
  RequestParam<bool> async{"pingAsync", true};
  if (!ReadBoolParam(async, message)) QV_TRACE_INFO(2153, TEXT("sendPing: no pingAsync, true taken"));

  // Every entry keeps its own copies of its texts.
  std::vector<qv::WString> names;
  std::vector<qv::WString> values;
  for (Json::ArrayIndex i = 0; i < data.value.size(); ++i) {
    RequestParam<qv::WString> name{"pingKey"};
    RequestParam<qv::WString> text{"pingValue"};
    if (!ReadStringParam(name, data.value[i]) || !ReadStringParam(text, data.value[i])) {
      QV_TRACE_ERROR(2154, TEXT("sendPing: entry %u lacks pingKey or pingValue"), i);
      return E_INVALIDARG;
    }
    // Both lists grow in the same pass, so one index names one pair and one count serves both
    // arrays at the submission.
    names.push_back(std::move(name.value));
    values.push_back(std::move(text.value));
  }
  // The pointers are gathered only after both lists have their final size, because a growing
  // vector moves its strings and could leave earlier pointers dangling.
  std::vector<const WCHAR*> namePointers;
  std::vector<const WCHAR*> valuePointers;
  for (size_t i = 0; i < names.size(); ++i) {
    namePointers.push_back(names[i].c_str());
    valuePointers.push_back(values[i].c_str());
  }
  if (!m_component) {
    QV_TRACE_ERROR(2155, TEXT("sendPing: no statistics component"));
    return E_POINTER;
  }
  const HRESULT hr = m_component->SubmitEvent(static_cast<uint32_t>(moduleId.value), static_cast<uint32_t>(errorId.value),
                                              async.value ? 1 : 0, 1, static_cast<uint32_t>(names.size()),
                                              namePointers.data(), valuePointers.data());
  if (FAILED(hr)) {
    QV_TRACE_INFO(2156, TEXT("sendPing: the statistics component gave 0x%08X"), hr);
    return hr;
  }
  return S_OK;
}
