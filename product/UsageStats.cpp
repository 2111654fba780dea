/*
 * Submits usage events with optional name and value texts, times scopes, picks a search geography
 * and resolves host names to IPv4 and IPv6 texts. The submitter's convenience methods all end in
 * the virtual SubmitEvent, which creates the statistics component on first use and calls it under
 * the object's lock. Pairs travel as two parallel lists of heap texts that AppendPair fills and
 * FreeStrings releases. The timer, the geography lookup and the two resolvers are independent of
 * the submitter.
 */
#include "UsageStats.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <new>

#include "TLK_FeatureManager.h"
#include "qvExceptionInfo.h"
#include "TLK_ErrorReport.h"
#include "qvLockGuard.h"
#include "qvMemoryObject.h"
#include "qvTrace.h"

namespace {

// `text` must not be null. The result includes the terminator, is null when memory runs out, and
// is released with delete[].
WCHAR* CopyText(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  WCHAR* copy = new (std::nothrow) WCHAR[length + 1];
  if (copy != nullptr) memcpy(copy, text, (length + 1) * sizeof(WCHAR));
  return copy;
}

std::atomic<DWORD (*)()> g_tickSource{nullptr};

DWORD Now() {
  DWORD (*source)() = g_tickSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : GetTickCount();
}

}  // namespace

CUsageStatsSubmitter::~CUsageStatsSubmitter() = default;

// Adds both texts or neither, so the lists stay equally long and index i of one belongs to index i
// of the other. The lists own the copies until FreeStrings.
bool CUsageStatsSubmitter::AppendPair(StatsStrings& names, StatsStrings& values, const WCHAR* name,
                                      const WCHAR* value) {
  if (name == nullptr || value == nullptr || name[0] == 0) {
    QV_TRACE_ERROR(1, TEXT("a statistics pair without a name or value"));
    return false;
  }
  WCHAR* nameCopy = CopyText(name);
  WCHAR* valueCopy = CopyText(value);
  bool ok = nameCopy != nullptr && valueCopy != nullptr;
  qv::CExceptionInfo info;
  if (ok) {
    try {
      names.push_back(nameCopy);
      try {
        values.push_back(valueCopy);
      } catch (...) {
        // The name was already stored when storing the value threw. Without this removal the list
        // would keep a pointer that is deleted below, and FreeStrings would delete it again.
        names.pop_back();
        throw;
      }
      return true;
    }
    QV_CATCH_COMMON(info)
    QV_TRACE_EXCEPTION(info);
  }
  // Reached when a copy or a push failed. One of the two may be null, which delete[] accepts.
  delete[] nameCopy;
  delete[] valueCopy;
  return false;
}

void CUsageStatsSubmitter::FreeStrings(StatsStrings& strings) {
  for (WCHAR* text : strings) delete[] text;
  // Clearing drops the dangling pointers, so freeing the same list twice does no harm.
  strings.clear();
}

HRESULT CUsageStatsSubmitter::Submit(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2) {
  return SubmitEvent(eventId, subId, flag1, flag2, 0, nullptr, nullptr);
}

HRESULT CUsageStatsSubmitter::SubmitNumber(uint32_t eventId, uint32_t subId, const WCHAR* name, DWORD value,
                                           uint8_t flag1, uint8_t flag2) {
  return SubmitTwoPairs(eventId, subId, name, value, nullptr, 0, flag1, flag2);
}

// Values go out as upper-case hexadecimal without a prefix: 255 becomes "FF". A null `name2` means
// a single pair, and `value2` is then ignored.
HRESULT CUsageStatsSubmitter::SubmitTwoPairs(uint32_t eventId, uint32_t subId, const WCHAR* name1, DWORD value1,
                                             const WCHAR* name2, DWORD value2, uint8_t flag1, uint8_t flag2) {
  if (name1 == nullptr) return E_INVALIDARG;
  // SubmitNumber comes here without a second pair.
  if (name2 != nullptr) {
    size_t length = 0;
    while (name1[length] != 0) ++length;
    // Compares only as far as `name1` reaches. "ab" with "abc" is refused, as are equal names and
    // an empty first name; "abc" with "ab" passes, because the terminator of "ab" differs from "c"
    // and ends the loop inside both texts.
    size_t i = 0;
    while (i < length && name2[i] == name1[i]) ++i;
    if (i == length) return E_INVALIDARG;
  }
  StatsStrings names;
  StatsStrings values;
  HRESULT hr = S_OK;
  qv::CExceptionInfo info;
  try {
    CStringW text;
    text.Format(TEXT("%X"), value1);
    if (!AppendPair(names, values, name1, text)) hr = E_FAIL;
    if (SUCCEEDED(hr) && name2 != nullptr) {
      text.Format(TEXT("%X"), value2);
      if (!AppendPair(names, values, name2, text)) hr = E_FAIL;
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    // Turns an exception into a failure, so a partly built list is not submitted.
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = SubmitPairs(eventId, subId, names, values, flag1, flag2);
  // The submission works on pointers into these lists, so they are freed only after it, and on
  // failure too.
  FreeStrings(names);
  FreeStrings(values);
  return hr;
}

HRESULT CUsageStatsSubmitter::SubmitPairs(uint32_t eventId, uint32_t subId, const StatsStrings& names,
                                          const StatsStrings& values, uint8_t flag1, uint8_t flag2) {
  // SubmitEvent takes one count for both arrays; unequal lists would make it read past the shorter
  // one.
  if (names.size() != values.size()) {
    QV_TRACE_ERROR(2, TEXT("statistics pairs of %Iu names and %Iu values"), names.size(), values.size());
    return E_INVALIDARG;
  }
  return SubmitEvent(eventId, subId, flag1, flag2, static_cast<uint32_t>(names.size()), names.data(),
                     values.data());
}

HRESULT CUsageStatsSubmitter::SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2,
                                          uint32_t count, const WCHAR* const* names, const WCHAR* const* values) {
  // Held across creation and submission, so threads sharing this object create one component and
  // submit one after the other. A slow submission holds up the others.
  qv::CLockGuard guard(m_lock);
  if (!m_component) {
    HRESULT hr = tlk::CreateProductObject(qv::CLSID_UsageStats, qv::IID_IUsageStats, m_component.ReceiveVoid());
    if (FAILED(hr) || !m_component) {
      QV_TRACE_ERROR(3, TEXT("the statistics component cannot be made: 0x%08X"), static_cast<uint32_t>(hr));
      tlk::ReportLogicalFailure(FAILED(hr) ? static_cast<DWORD>(hr) : GetLastError());
      // Leaves the member empty, so the next event tries the creation again.
      m_component.Release();
      return E_FAIL;
    }
  }
  // A missing array does not fail the call: the event goes out without pairs.
  if (count == 0 || names == nullptr || values == nullptr)
    return m_component->SubmitEvent(eventId, subId, flag1, flag2, 0, nullptr, nullptr);
  return m_component->SubmitEvent(eventId, subId, flag1, flag2, count, names, values);
}

// Keeps the pointer and not a copy, so the name must outlive the timer; a literal does.
CScopedTimer::CScopedTimer(const WCHAR* name, DWORD thresholdMs)
    : m_start(Now()), m_threshold(thresholdMs), m_name(name) {}

CScopedTimer::~CScopedTimer() {
  // Unsigned subtraction survives the wrap of the tick counter: a start of 0xFFFFFFF0 and an end
  // of 0x10 give 0x20, or 32 ms.
  DWORD elapsed = Now() - m_start;
  // The threshold itself already counts as slow, so a threshold of 0 traces every scope.
  if (elapsed >= m_threshold)
    QV_TRACE_WARNING(10, TEXT("%s took %u ms"), m_name != nullptr ? m_name : TEXT(""), elapsed);
}

void CScopedTimer::SetTickSourceForTest(DWORD (*source)()) { g_tickSource.store(source, std::memory_order_release); }

uint32_t GetSearchGeoId() {
  static const WORD kLanguages[] = {6, 7, 9, 10, 11, 12, 16, 17, 19, 20, 22, 29};
  static const uint32_t kNations[] = {12, 21, 32, 39, 61, 77, 84, 94, 118, 122, 176, 177, 217, 221, 223, 242, 244};
  // Dropping the sublanguage makes regional variants of a language match the same entry.
  WORD primary = PRIMARYLANGID(GetUserDefaultUILanguage());
  bool known = false;
  for (WORD language : kLanguages) known = known || language == primary;
  if (!known) return 0;
  GEOID nation = GetUserGeoID(GEOCLASS_NATION);
  if (nation == GEOID_NOT_AVAILABLE) {
    QV_TRACE_INFO(20, TEXT("the user's nation is not available"));
    return 0;
  }
  // The nation is returned unchanged when listed: with a listed language, 244 gives 244, while 243
  // gives 0.
  for (uint32_t id : kNations) {
    if (static_cast<GEOID>(id) == nation) return id;
  }
  return 0;
}

// Each address overwrites the earlier one of its kind, so the last of each remains. A text whose
// kind does not occur keeps what the caller had in it, and an empty list still gives S_OK.
HRESULT ResolveHostWithResolver(qv::IHostResolver* resolver, const WCHAR* hostName, CStringW& ipv4, CStringW& ipv6) {
  if (resolver == nullptr) return E_INVALIDARG;
  qv::CObjectPtr<qv::IHostResolver> keep(resolver);
  qv::CObjectPtr<qv::IResolvedAddressList> list;
  if (qv::Failed(keep->Resolve(hostName, list.Receive())) || !list) return E_FAIL;
  int32_t count = 0;
  if (qv::Failed(list->GetCount(&count))) return E_FAIL;
  for (int32_t i = 0; i < count; ++i) {
    qv::CObjectPtr<qv::IObject> item;
    qv::CObjectPtr<qv::IResolvedAddress> entry;
    uint32_t kind = 0;
    // Next moves the list on by itself and `i` only counts, so a skipped kind must still be
    // fetched first.
    if (qv::Failed(list->Next(item.Receive())) || qv::Failed(entry.QueryFrom(item, qv::IID_IResolvedAddress)) ||
        qv::Failed(entry->GetKind(&kind)))
      return E_FAIL;
    if (kind != qv::RESOLVED_IPV4 && kind != qv::RESOLVED_IPV6) {
      QV_TRACE_INFO(30, TEXT("an address of kind %u is skipped"), kind);
      continue;
    }
    qv::CObjectPtr<qv::IString> address;
    CStringW text;
    if (qv::Failed(entry->GetAddress(address.Receive())) || !qv::ReadStringObject(address, text)) return E_FAIL;
    (kind == qv::RESOLVED_IPV4 ? ipv4 : ipv6) = text;
  }
  return S_OK;
}

// Empties both texts once the lookup succeeds, then keeps the last address of each family. One
// family is enough for S_OK.
HRESULT ResolveHostWithGetAddrInfo(const WCHAR* hostName, CStringW& ipv4, CStringW& ipv6) {
  if (hostName == nullptr) return E_INVALIDARG;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return E_FAIL;
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOW found = nullptr;
  int error = GetAddrInfoW(hostName, nullptr, &hints, &found);
  if (error != 0) {
    WCHAR message[256] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error), 0,
                   message, 256, nullptr);
    QV_TRACE_ERROR(40, TEXT("%s does not resolve: %d %s"), hostName, error, message);
    // From a successful WSAStartup on, each way out needs its own WSACleanup.
    WSACleanup();
    return E_FAIL;
  }
  HRESULT hr = E_FAIL;
  bool taken = false;
  qv::CExceptionInfo info;
  try {
    ipv4.Empty();
    ipv6.Empty();
    hr = S_OK;
    for (PADDRINFOW entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      // Room for the longest IPv6 text with a scope id.
      WCHAR text[64] = {};
      // The call overwrites the length with the size it used, so it is set anew for each address.
      DWORD length = 64;
      if (WSAAddressToStringW(entry->ai_addr, static_cast<DWORD>(entry->ai_addrlen), nullptr, text, &length) != 0) {
        QV_TRACE_ERROR(41, TEXT("an address of %s has no text: %d"), hostName, WSAGetLastError());
        hr = E_FAIL;
        break;
      }
      (entry->ai_family == AF_INET ? ipv4 : ipv6) = text;
      taken = true;
    }
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    hr = E_OUTOFMEMORY;
  }
  // The list belongs to Winsock and is freed before the cleanup that may unload it.
  FreeAddrInfoW(found);
  WSACleanup();
  // A lookup that yielded neither IPv4 nor IPv6 counts as a failure.
  if (SUCCEEDED(hr) && !taken) hr = E_FAIL;
  return hr;
}
