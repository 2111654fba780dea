// Usage-statistics events, the scoped timer of slow commands, the search geography and host-name
// resolution.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <vector>

#include "qvCriticalSection.h"
#include "qvHostResolver.h"
#include "qvObject.h"
#include "qvUsageStats.h"

// Two parallel lists of heap copies of texts.
using StatsStrings = std::vector<WCHAR*>;

class CUsageStatsSubmitter {
 public:
  CUsageStatsSubmitter() = default;
  virtual ~CUsageStatsSubmitter();
  CUsageStatsSubmitter(const CUsageStatsSubmitter&) = delete;
  CUsageStatsSubmitter& operator=(const CUsageStatsSubmitter&) = delete;

  virtual HRESULT Submit(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2);
  // The value as "%X".
  virtual HRESULT SubmitNumber(uint32_t eventId, uint32_t subId, const WCHAR* name, DWORD value, uint8_t flag1,
                               uint8_t flag2);
  // Refused when the first name is the start of the second.
  virtual HRESULT SubmitTwoPairs(uint32_t eventId, uint32_t subId, const WCHAR* name1, DWORD value1,
                                 const WCHAR* name2, DWORD value2, uint8_t flag1, uint8_t flag2);
  virtual HRESULT SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2, uint32_t count,
                              const WCHAR* const* names, const WCHAR* const* values);

  HRESULT SubmitPairs(uint32_t eventId, uint32_t subId, const StatsStrings& names, const StatsStrings& values,
                      uint8_t flag1, uint8_t flag2);
  static bool AppendPair(StatsStrings& names, StatsStrings& values, const WCHAR* name, const WCHAR* value);
  static void FreeStrings(StatsStrings& strings);

 private:
  qv::CObjectPtr<qv::IUsageStats> m_component;
  qv::CCriticalSection m_lock;
};

class CScopedTimer {
 public:
  CScopedTimer(const WCHAR* name, DWORD thresholdMs);
  virtual ~CScopedTimer();
  CScopedTimer(const CScopedTimer&) = delete;
  CScopedTimer& operator=(const CScopedTimer&) = delete;

  // Test seam: the tick source (null: GetTickCount).
  static void SetTickSourceForTest(DWORD (*source)());

 private:
  DWORD m_start;
  DWORD m_threshold;
  const WCHAR* m_name;
};

// The user's nation when both the UI language and the nation are of the known lists, else 0.
uint32_t GetSearchGeoId();

HRESULT ResolveHostWithResolver(qv::IHostResolver* resolver, const WCHAR* hostName, CStringW& ipv4, CStringW& ipv6);
HRESULT ResolveHostWithGetAddrInfo(const WCHAR* hostName, CStringW& ipv4, CStringW& ipv6);
