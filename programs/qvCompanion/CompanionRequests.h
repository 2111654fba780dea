// The checks of the requests that the companion services take: a request is accepted whole or
// refused whole (E_INVALIDARG for a missing or unknown key, a value of another type or a text over
// 1024 characters); nothing of a refused request is stored.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "qvIValueCollection.h"
#include "qvWString.h"

namespace companion {

inline constexpr size_t MAX_TEXT = 1024;

struct StatsWrite {
  qv::WString source;
  qv::WString key;
  uint32_t date = 0;
  uint32_t action = 0;
  uint32_t value = 0;
};

struct UsageEvent {
  uint32_t eventId = 0;
  uint32_t subId = 0;
  bool flag1 = false;
  bool flag2 = false;
  std::vector<std::pair<qv::WString, qv::WString>> pairs;
};

HRESULT CheckStatsWrite(qv::IKeyValueCollection* request, StatsWrite& out);
HRESULT CheckUsageEvent(qv::IKeyValueCollection* request, UsageEvent& out);
// Key 0 the command (GUID); key 2 a GUID when present; key 5 a DWORD or a bool; other keys are
// the caller's own parameters and pass unchecked but for their texts' length.
HRESULT CheckUiCommand(qv::IKeyValueCollection* request, GUID& command);
// DWORD key 0 = 2 and nothing else.
HRESULT CheckPolicyWhitelist(qv::IKeyValueCollection* request);

}  // namespace companion
