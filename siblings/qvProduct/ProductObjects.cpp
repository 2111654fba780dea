/*
 * Hands out feature collections from the feature store, sends usage events to the statistics
 * server and resolves host names into lists of addresses. A feature object remembers the snapshot
 * it found last with the store's version, and goes back to the store, under its own lock, only
 * when that version is no longer current. A usage event is checked, packed into a key-value
 * collection and sent over a connection made for that call. A lookup copies what Winsock returns
 * into address objects, so the list it gives needs nothing from Winsock afterwards.
 */
#include "ProductObjects.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qvCompanionServices.h"
#include "qvCreateObjectFromPath.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvSiblingModule.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvproduct {

namespace {

constexpr size_t MAX_TEXT = 1024;
constexpr uint32_t MAX_PAIRS = qv::USAGE_EVENT_MAX_PAIRS;

// Reads no further than index MAX_TEXT, however long the text is. A text of 1024 characters
// passes, as its terminator is at index 1024; with 1025 the count reaches 1025 and the answer is
// false. Null does not fit, the empty text does.
bool TextFits(const WCHAR* text) {
  if (text == nullptr) return false;
  size_t length = 0;
  while (text[length] != 0) {
    if (++length > MAX_TEXT) return false;
  }
  return true;
}

// One resolved address.
class CResolvedAddress : public qv::CHostedObject, public qv::IResolvedAddress {
 public:
  // Copies what it needs out of info, because Resolve frees the lookup's list once the entries are
  // made. Every kind other than RESOLVED_IPV4 is read as an IPv6 socket address, so the caller
  // must pass one of the two kinds, with an ai_addr of that family.
  CResolvedAddress(uint32_t kind, const ADDRINFOW& info, qv::WString text, qv::WString host, uint32_t index)
      : m_kind(kind),
        m_flags(static_cast<uint32_t>(info.ai_flags)),
        m_socketType(static_cast<uint32_t>(info.ai_socktype)),
        m_protocol(static_cast<uint32_t>(info.ai_protocol)),
        m_length(static_cast<uint32_t>(info.ai_addrlen)),
        m_text(std::move(text)),
        m_host(std::move(host)),
        m_index(index) {
    if (kind == qv::RESOLVED_IPV4) {
      const auto* in = reinterpret_cast<const SOCKADDR_IN*>(info.ai_addr);
      m_port = in->sin_port;
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      m_bytes.assign(bytes, bytes + 4);
    } else {
      const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(info.ai_addr);
      m_port = in6->sin6_port;
      m_scope = in6->sin6_scope_id;
      m_flow = in6->sin6_flowinfo;
      m_bytes.assign(in6->sin6_addr.s6_bytes, in6->sin6_addr.s6_bytes + 16);
    }
  }

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IResolvedAddress)
      return qv::AnswerInterface(static_cast<qv::IResolvedAddress*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  qv::Result GetFlags(uint32_t* out) override { return Give(out, m_flags); }
  qv::Result GetKind(uint32_t* out) override { return Give(out, m_kind); }
  qv::Result GetSocketType(uint32_t* out) override { return Give(out, m_socketType); }
  qv::Result GetProtocol(uint32_t* out) override { return Give(out, m_protocol); }
  qv::Result GetAddressLength(uint32_t* out) override { return Give(out, m_length); }
  qv::Result GetPort(uint16_t* out) override { return Give(out, m_port); }
  qv::Result GetScopeId(uint32_t* out) override { return Give(out, m_scope); }
  qv::Result GetFlowInfo(uint32_t* out) override { return Give(out, m_flow); }
  // The size is written before the buffer is checked, so a call with a null buffer still learns
  // it, 4 or 16, although it returns InvalidArgument. Nothing is copied unless the whole address
  // fits.
  qv::Result GetAddressBytes(BYTE* buffer, uint32_t capacity, uint32_t* size) override {
    if (size == nullptr) return qv::Result::InvalidArgument;
    *size = static_cast<uint32_t>(m_bytes.size());
    if (buffer == nullptr || capacity < m_bytes.size()) return qv::Result::InvalidArgument;
    memcpy(buffer, m_bytes.data(), m_bytes.size());
    return qv::Result::Ok;
  }
  qv::Result GetCanonicalName(qv::IString** out) override { return Text(m_host, out); }
  qv::Result GetHostName(qv::IString** out) override { return Text(m_host, out); }
  qv::Result GetIndex(uint32_t* out) override { return Give(out, m_index); }
  qv::Result IsLoopback(bool* out) override {
    bool loopback = m_kind == qv::RESOLVED_IPV4 ? m_bytes[0] == 127
                                                : (m_bytes[15] == 1 && std::all_of(m_bytes.begin(), m_bytes.end() - 1,
                                                                                   [](BYTE b) { return b == 0; }));
    return Give(out, loopback);
  }
  // For IPv6 the first ten bits decide: the mask 0xC0 keeps the top two bits of the second byte,
  // so FE 80 and FE BF pass (0xBF & 0xC0 is 0x80) while FE C0 does not.
  qv::Result IsLinkLocal(bool* out) override {
    bool local = m_kind == qv::RESOLVED_IPV4 ? (m_bytes[0] == 169 && m_bytes[1] == 254)
                                             : (m_bytes[0] == 0xFE && (m_bytes[1] & 0xC0) == 0x80);
    return Give(out, local);
  }
  qv::Result IsMapped(bool* out) override {
    // An IPv4 address carried in IPv6 form is ten zero bytes, two of 0xFF and then the four IPv4
    // bytes. The kind is tested first because an IPv4 entry has only 4 bytes and memcmp may read
    // 12.
    static const BYTE PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return Give(out, m_kind == qv::RESOLVED_IPV6 && memcmp(m_bytes.data(), PREFIX, 12) == 0);
  }
  qv::Result GetPrefixLength(uint32_t* out) override { return Give(out, m_kind == qv::RESOLVED_IPV4 ? 32u : 128u); }
  qv::Result GetAddress(qv::IString** out) override { return Text(m_text, out); }

 private:
  template <class T>
  static qv::Result Give(T* out, T value) {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = value;
    return qv::Result::Ok;
  }
  static qv::Result Text(const qv::WString& text, qv::IString** out) {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = qv::CStringImpl::CreateW(text.c_str());
    return *out != nullptr ? qv::Result::Ok : qv::Result::OutOfMemory;
  }

  uint32_t m_kind;
  uint32_t m_flags;
  uint32_t m_socketType;
  uint32_t m_protocol;
  uint32_t m_length;
  uint16_t m_port = 0;
  uint32_t m_scope = 0;
  uint32_t m_flow = 0;
  std::vector<BYTE> m_bytes;
  qv::WString m_text;
  qv::WString m_host;
  uint32_t m_index;
};

// Resolve fills m_entries before it gives the list out, and from then on only the position m_next
// changes. That position belongs to the list, so all its holders advance and reset the same one.
class CResolvedAddressList : public qv::CHostedObject, public qv::IResolvedAddressList {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IResolvedAddressList)
      return qv::AnswerInterface(static_cast<qv::IResolvedAddressList*>(this), out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  qv::Result GetCount(int32_t* out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = static_cast<int32_t>(m_entries.size());
    return qv::Result::Ok;
  }
  qv::Result Reset() override {
    m_next = 0;
    return qv::Result::Ok;
  }
  qv::Result Next(qv::IObject** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    // The atomic step gives concurrent callers different indexes. With two entries the calls get
    // 0, 1 and then 2, which fails with a null *out; the position keeps rising past the end until
    // Reset sets it to 0.
    size_t index = m_next.fetch_add(1);
    if (index >= m_entries.size()) return qv::Result::Fail;
    return qv::AnswerInterface(static_cast<qv::IResolvedAddress*>(m_entries[index].Get()), reinterpret_cast<void**>(out));
  }
  std::vector<qv::CObjectPtr<CResolvedAddress>> m_entries;

 private:
  std::atomic<size_t> m_next{0};
};

}  // namespace

qv::Result CFeatureManagerObject::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IFeatureManager)
    return qv::AnswerInterface(static_cast<qv::IFeatureManager*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CFeatureManagerObject::GetFeature(const GUID& featureId, qv::IObject** out) {
  return qvsib::Guarded(qv::Result::Fail, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    // This only tells whether the feature exists now. The object looks up its snapshot itself on
    // first use, so the feature may be gone by then and its getters fail.
    if (CFeatureStore::Instance().Find(featureId) == nullptr) return qv::Result::Fail;
    auto* feature = new CFeatureObject(featureId);
    return qv::AnswerInterface(static_cast<qv::IFeature*>(feature), reinterpret_cast<void**>(out));
  });
}

qv::Result CFeatureObject::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IFeature)
    return qv::AnswerInterface(static_cast<qv::IFeature*>(this), out);
  if (interfaceId == qv::IID_IFeatureState) return qv::AnswerInterface(static_cast<qv::IFeatureState*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Every read of a feature's collections comes here: while the store says that what was found
// last is current, no lock is taken and nothing is written.
const FeatureSnapshot* CFeatureObject::Current() {
  // The acquire pairs with the release store in FindCurrent: a thread that sees the pointer also
  // sees the snapshot behind it. Null means that nothing was looked up yet.
  const Found* found = m_current.load(std::memory_order_acquire);
  if (found == nullptr || !m_store.IsCurrent(found->version.load(std::memory_order_acquire))) found = FindCurrent();
  return found->snapshot.get();
}

qv::Result CFeatureObject::HandOut(qv::CObjectPtr<qv::IKeyValueCollection> FeatureSnapshot::*member,
                                   qv::IKeyValueCollection** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  const FeatureSnapshot* snapshot = Current();
  // A feature that left the file keeps nothing to give.
  if (snapshot == nullptr) {
    *out = nullptr;
    return qv::Result::Fail;
  }
  return qv::AnswerInterface(snapshot->*member, reinterpret_cast<void**>(out));
}

// Several threads may come here at once after a change. The first replaces m_current; one that
// waited for the lock looks again, and if it finds the same snapshot it only stores the version
// and adds no second Found.
const CFeatureObject::Found* CFeatureObject::FindCurrent() {
  std::lock_guard<std::mutex> guard(m_lock);
  uint64_t version = 0;
  std::shared_ptr<const FeatureSnapshot> snapshot = m_store.Find(m_id, &version);
  Found* last = m_current.load(std::memory_order_relaxed);
  // If the version went from 5 to 6 and the snapshot is the same, the Found in use is marked 6 and
  // Current can use it again without the lock; a different snapshot gets a new Found. Two null
  // snapshots are equal too, so a feature that stays absent adds nothing.
  if (last != nullptr && last->snapshot == snapshot) {
    last->version.store(version, std::memory_order_release);
  } else {
    auto made = std::make_unique<Found>();
    made->snapshot = std::move(snapshot);
    // Relaxed is enough here, as no other thread can reach this Found yet; the release store of
    // m_current below publishes it whole.
    made->version.store(version, std::memory_order_relaxed);
    m_found.push_back(std::move(made));
    m_current.store(m_found.back().get(), std::memory_order_release);
  }
  return m_current.load(std::memory_order_relaxed);
}

qv::Result CFeatureObject::GetData(qv::IKeyValueCollection** out) { return HandOut(&FeatureSnapshot::data, out); }
qv::Result CFeatureObject::GetProperties(qv::IKeyValueCollection** out) {
  return HandOut(&FeatureSnapshot::properties, out);
}
qv::Result CFeatureObject::GetSettings(qv::IKeyValueCollection** out) { return HandOut(&FeatureSnapshot::settings, out); }
qv::Result CFeatureObject::GetState(qv::IKeyValueCollection** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  const FeatureSnapshot* snapshot = Current();
  if (snapshot == nullptr) {
    *out = nullptr;
    return qv::Result::Fail;
  }
  // The state counts no references (the store keeps it): there is none to add.
  *out = snapshot->state;
  return qv::Result::Ok;
}

qv::Result CUsageStatsObject::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IUsageStats)
    return qv::AnswerInterface(static_cast<qv::IUsageStats*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

// The arguments are checked before anything is opened, so a bad event costs no connection. The
// call then goes from the inter-process library to its manager, from there to a client on the
// statistics channel, and sends the request last.
HRESULT CUsageStatsObject::SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2,
                                       uint32_t count, const WCHAR* const* names, const WCHAR* const* values) {
  return qvsib::Guarded(static_cast<HRESULT>(E_FAIL), [&]() -> HRESULT {
    if (count > MAX_PAIRS || (count > 0 && (names == nullptr || values == nullptr))) return E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
      // TextFits runs before names[i][0] is read, as names[i] may be null. A name must not be
      // empty; a value may be.
      if (!TextFits(names[i]) || !TextFits(values[i]) || names[i][0] == 0) return E_INVALIDARG;
    }
    qv::CObjectPtr<qv::IObject> object;
    qv::IModuleLifetimeMgr* host = GetHost() != nullptr ? GetHost() : qv::GetModuleLifetimeMgr();
    qv::Result result = qv::CreateIpcObject(host, object.Receive());
    qv::CObjectPtr<qv::IIpcManager> ipc;
    if (qv::Succeeded(result)) result = ipc.QueryFrom(object, qv::IID_IIpcManager);
    if (qv::Failed(result) || !ipc) {
      QV_TRACE_ERROR(1, TEXT("statistics event %u: no inter-process library: 0x%08X"), eventId,
                     static_cast<uint32_t>(result));
      return qv::ResultToHResult(result);
    }
    qv::CObjectPtr<qv::IIpcClient> client;
    HRESULT hr = ipc->Connect(qv::STATS_SERVER_CHANNEL, client.Receive());
    // A success code without a client is a failure as well and becomes E_FAIL, so the caller does
    // not take the event as sent.
    if (FAILED(hr) || !client) {
      QV_TRACE_ERROR(2, TEXT("statistics event %u: no statistics server: 0x%08X"), eventId, static_cast<uint32_t>(hr));
      return FAILED(hr) ? hr : E_FAIL;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> request;
    request.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!request) return E_OUTOFMEMORY;
    bool stored = request->SetDWORD(qv::USAGE_EVENT_ID, eventId) && request->SetDWORD(qv::USAGE_EVENT_SUBID, subId) &&
                  request->SetBool(qv::USAGE_EVENT_FLAG1, flag1 != 0) &&
                  request->SetBool(qv::USAGE_EVENT_FLAG2, flag2 != 0) && request->SetDWORD(qv::USAGE_EVENT_COUNT, count);
    for (uint32_t i = 0; stored && i < count; ++i) {
      // Pair i takes one key from each base: with a count of 2, the names go to USAGE_EVENT_NAME
      // and USAGE_EVENT_NAME + 1, the values to USAGE_EVENT_VALUE and USAGE_EVENT_VALUE + 1.
      stored = request->SetStringW(qv::USAGE_EVENT_NAME + i, names[i]) &&
               request->SetStringW(qv::USAGE_EVENT_VALUE + i, values[i]);
    }
    if (!stored) return E_OUTOFMEMORY;
    return client->Send(qv::CMDID_STATSSERVER_USAGEEVENT, request, nullptr);
  });
}

qv::Result CHostResolverObject::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IHostResolver)
    return qv::AnswerInterface(static_cast<qv::IHostResolver*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

qv::Result CHostResolverObject::GetAttemptCount(uint32_t* out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  *out = m_attempts.load();
  return qv::Result::Ok;
}

qv::Result CHostResolverObject::Resolve(const WCHAR* hostName, qv::IResolvedAddressList** out) {
  return qvsib::Guarded(qv::Result::Fail, [&] {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    if (hostName == nullptr || !TextFits(hostName)) return qv::Result::InvalidArgument;
    // Counted after the argument checks and before the lookup, so a refused call does not count,
    // while a failed or empty lookup does.
    m_attempts.fetch_add(1);
    qv::CObjectPtr<CResolvedAddressList> list;
    list.Attach(new CResolvedAddressList());
    list->AddRef();
    WSADATA data;
    // Winsock counts its users, so a successful start needs one WSACleanup; the address calls
    // below work only between the two.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return qv::Result::Fail;
    ADDRINFOW hints = {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the lookup may return the same address several times, once for
    // streams, once for datagrams and so on; asking for TCP streams avoids that.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    PADDRINFOW found = nullptr;
    // A name that does not resolve gives an empty list: the caller falls back to its own lookup.
    if (GetAddrInfoW(hostName, nullptr, &hints, &found) == 0) {
      uint32_t index = 0;
      for (PADDRINFOW entry = found; entry != nullptr; entry = entry->ai_next) {
        uint32_t kind = 0;
        if (entry->ai_family == AF_INET) kind = qv::RESOLVED_IPV4;
        if (entry->ai_family == AF_INET6) kind = qv::RESOLVED_IPV6;
        WCHAR text[64] = {};
        DWORD length = 64;
        // Another family, or an address that cannot be written as text, is skipped before index++
        // runs: if the second of three entries is skipped, the others get 0 and 1, their places in
        // m_entries.
        if (kind == 0 ||
            WSAAddressToStringW(entry->ai_addr, static_cast<DWORD>(entry->ai_addrlen), nullptr, text, &length) != 0)
          continue;
        qv::CObjectPtr<CResolvedAddress> address;
        address.Attach(new CResolvedAddress(kind, *entry, text, hostName, index++));
        address->AddRef();
        list->m_entries.push_back(address);
      }
      FreeAddrInfoW(found);
    }
    WSACleanup();
    return qv::AnswerInterface(static_cast<qv::IResolvedAddressList*>(list.Get()), reinterpret_cast<void**>(out));
  });
}

}  // namespace qvproduct
