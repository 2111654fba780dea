// The client of the product's statistics server: one counter write per call.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include "CompanionClient.h"

class CStatsServerClient : public CCompanionClient<CStatsServerClient> {
 public:
  // A connected client that the caller releases; 0x80047E00 when no server answers two connects.
  static HRESULT OpenCommandChannel(qv::IIpcClient** out);
  static HRESULT WriteRequest(const WCHAR* source, const WCHAR* key, uint32_t date, uint32_t action, uint32_t value);

 private:
  friend class CCompanionClient<CStatsServerClient>;
  CStatsServerClient() = default;
};

namespace StatsDataStoreHelper {

// Today's local date as the number YYYYMMDD (0, traced, when it cannot be formatted); E_FAIL when
// the clock cannot be turned into local time.
HRESULT GetToday(uint32_t* out);
HRESULT FormatDate(__time64_t time, CStringW& out);
// Test seam: the clock of GetToday (null: the C library's).
void SetClockForTest(__time64_t (*clock)());

}  // namespace StatsDataStoreHelper
