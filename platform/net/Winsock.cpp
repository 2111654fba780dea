// Winsock name resolution over the system resolver, and the Windows text forms of addresses.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The Windows names take the Windows values from here on; the system's families are PF_*.
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST

#include <qvplatform/nls.h>
#include <qvplatform/security.h>
#include <qvplatform/winsock.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Startup calls not yet matched by a cleanup, shared by the threads of the process. WSAStartup
// raises it, WSACleanup lowers it, and GetAddrInfoW refuses to work while it is zero.
std::atomic<int> g_started{0};
// Last socket error of the calling thread; a failure on one thread does not disturb what another
// reads through WSAGetLastError.
thread_local int t_lastError = 0;

// Records the code both for WSAGetLastError and for GetLastError. It hands the code back so that
// GetAddrInfoW, which reports errors as its return value, can return the call directly; functions
// that return SOCKET_ERROR ignore the result.
int Fail(int code) {
  t_lastError = code;
  SetLastError(static_cast<DWORD>(code));
  return code;
}

// The text must not be null, since its length is found by scanning for the NUL. The first
// conversion call has no buffer and measures; the second fills a string of exactly that size.
std::string ToUtf8(PCWSTR text) {
  std::u16string wide(text);
  std::string out(qvp::Utf16ToUtf8(wide.data(), wide.size(), nullptr, 0), '\0');
  qvp::Utf16ToUtf8(wide.data(), wide.size(), out.data(), out.size());
  return out;
}

// Takes a failure code of the system resolver; success (0) must be handled by the caller, because
// it would land in the default case and come back as an error.
int WsaErrorOf(int eai) {
  switch (eai) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_BADFLAGS: return WSAEINVAL;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    default: return WSANO_RECOVERY;
  }
}

// Windows and system family numbers can differ: AF_INET6 is 23 on Windows and PF_INET6 is 10 on
// Linux. Other families give -1, which GetAddrInfoW tests for before calling the resolver.
int PosixFamily(int family) {
  if (family == AF_INET6) return PF_INET6;
  if (family == AF_INET) return PF_INET;
  return family == AF_UNSPEC ? PF_UNSPEC : -1;
}

// Releases entries in the way Convert allocated them, so the address is deleted as the BYTE array
// it was created as. The next pointer has to be read before its entry is deleted. A null chain
// does nothing.
void FreeChain(PADDRINFOW info) {
  while (info != nullptr) {
    PADDRINFOW next = info->ai_next;
    delete[] info->ai_canonname;
    delete[] reinterpret_cast<BYTE*>(info->ai_addr);
    delete info;
    info = next;
  }
}

// One Windows entry of a system entry; null for a family we do not carry or out of memory.
PADDRINFOW Convert(const addrinfo* from) {
  auto* entry = new (std::nothrow) ADDRINFOW{};
  if (entry == nullptr) return nullptr;
  entry->ai_flags = from->ai_flags;
  entry->ai_socktype = from->ai_socktype;
  entry->ai_protocol = from->ai_protocol;
  // The stated length is checked before the cast, so a short address is not read past its end; it
  // falls through and the entry is dropped.
  if (from->ai_family == PF_INET && from->ai_addrlen >= sizeof(sockaddr_in)) {
    // The trailing parentheses zero the block, so the padding of the address is zero as well.
    auto* address = reinterpret_cast<SOCKADDR_IN*>(new (std::nothrow) BYTE[sizeof(SOCKADDR_IN)]());
    if (address != nullptr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(from->ai_addr);
      address->sin_family = AF_INET;
      // The port is in network byte order on both sides and is copied without swapping.
      address->sin_port = in->sin_port;
      memcpy(address->sin_addr.s_b, &in->sin_addr, 4);
      entry->ai_family = AF_INET;
      entry->ai_addrlen = sizeof(SOCKADDR_IN);
      entry->ai_addr = reinterpret_cast<SOCKADDR*>(address);
    }
  } else if (from->ai_family == PF_INET6 && from->ai_addrlen >= sizeof(sockaddr_in6)) {
    auto* address = reinterpret_cast<SOCKADDR_IN6*>(new (std::nothrow) BYTE[sizeof(SOCKADDR_IN6)]());
    if (address != nullptr) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from->ai_addr);
      address->sin6_family = AF_INET6;
      address->sin6_port = in6->sin6_port;
      address->sin6_flowinfo = in6->sin6_flowinfo;
      memcpy(address->sin6_addr.s6_bytes, &in6->sin6_addr, 16);
      address->sin6_scope_id = in6->sin6_scope_id;
      entry->ai_family = AF_INET6;
      entry->ai_addrlen = sizeof(SOCKADDR_IN6);
      entry->ai_addr = reinterpret_cast<SOCKADDR*>(address);
    }
  }
  // Still null when the family did not match, the length was too short or the address allocation
  // failed. The entry owns nothing else at this point.
  if (entry->ai_addr == nullptr) {
    delete entry;
    return nullptr;
  }
  return entry;
}

}  // namespace

extern "C" {

int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (lpWSAData == nullptr) return WSAEFAULT;
  // The major version is in the low byte: a request for 2.2 is 0x0202, and one for 1.1 is 0x0101,
  // giving major 1.
  BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
  memset(lpWSAData, 0, sizeof(*lpWSAData));
  lpWSAData->wVersion = MAKEWORD(2, 2);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  snprintf(lpWSAData->szDescription, sizeof(lpWSAData->szDescription), "WinSock 2.0");
  snprintf(lpWSAData->szSystemStatus, sizeof(lpWSAData->szSystemStatus), "Running");
  // Tested after the data is filled in, so a refused caller can still read which version is
  // offered. The count is not raised, so a refused startup must not be paired with WSACleanup.
  if (major < 2) return WSAVERNOTSUPPORTED;
  g_started.fetch_add(1);
  return 0;
}

int WINAPI WSACleanup(void) {
  int count = g_started.load();
  // Lowers the count only while it is positive. A failed exchange reloads count, so the test is
  // repeated on the fresh value and two threads racing on a count of 1 cannot take it to -1.
  while (count > 0 && !g_started.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) {
    Fail(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

int WINAPI WSAGetLastError(void) { return t_lastError; }

void WINAPI WSASetLastError(int iError) { t_lastError = iError; }

int WINAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult) {
  // Errors come back as the return value here, and the result pointer is cleared before the later
  // checks so that a failed call leaves null in it.
  if (ppResult == nullptr) return Fail(WSAEINVAL);
  *ppResult = nullptr;
  if (g_started.load() <= 0) return Fail(WSANOTINITIALISED);
  if (pNodeName == nullptr && pServiceName == nullptr) return Fail(WSAHOST_NOT_FOUND);
  // Without hints the structure stays zero, which asks the system for results of unspecified
  // family and type.
  addrinfo hints{};
  if (pHints != nullptr) {
    hints.ai_family = PosixFamily(pHints->ai_family);
    if (hints.ai_family < 0) return Fail(WSAEAFNOSUPPORT);
    hints.ai_socktype = pHints->ai_socktype;
    hints.ai_protocol = pHints->ai_protocol;
    // These three flags are passed on with their numeric values; other flags of the caller are
    // dropped.
    hints.ai_flags = pHints->ai_flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
  }
  std::string node = pNodeName != nullptr ? ToUtf8(pNodeName) : std::string();
  // An empty name is the local computer: all of its registered addresses.
  if (pNodeName != nullptr && node.empty()) {
    char host[256] = {};
    // One byte is held back, so a name that fills the buffer still ends in the zero set by the
    // initialiser.
    if (gethostname(host, sizeof host - 1) != 0) return Fail(WSAHOST_NOT_FOUND);
    node = host;
  }
  std::string service = pServiceName != nullptr ? ToUtf8(pServiceName) : std::string();
  addrinfo* found = nullptr;
  // A missing name must reach the resolver as null and not as an empty string, so the original
  // pointers decide what is passed.
  int eai = getaddrinfo(pNodeName != nullptr ? node.c_str() : nullptr,
                        pServiceName != nullptr ? service.c_str() : nullptr, &hints, &found);
  if (eai != 0) return Fail(WsaErrorOf(eai));
  PADDRINFOW head = nullptr;
  PADDRINFOW* tail = &head;
  // Entries are appended through the address of the last link, which keeps the resolver's order.
  // An entry that cannot be converted is skipped and the rest of the list is still delivered.
  for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
    PADDRINFOW entry = Convert(item);
    if (entry == nullptr) continue;
    *tail = entry;
    tail = &entry->ai_next;
  }
  // Convert copied the addresses, so the system list can go before the new one is returned.
  freeaddrinfo(found);
  // The resolver succeeded, but none of its entries could be converted.
  if (head == nullptr) return Fail(WSANO_DATA);
  *ppResult = head;
  return 0;
}

// Takes the head of a list made by GetAddrInfoW; null is accepted.
void WINAPI FreeAddrInfoW(PADDRINFOW pAddrInfo) { FreeChain(pAddrInfo); }

// Writes the address, and the port if it is not zero, as text. The length argument is in
// characters, counts the NUL and is both input and output.
int WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW,
                               LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength) {
  if (lpsaAddress == nullptr || lpdwAddressStringLength == nullptr) {
    Fail(WSAEFAULT);
    return SOCKET_ERROR;
  }
  char text[96] = {};
  if (lpsaAddress->sa_family == AF_INET && dwAddressLength >= sizeof(SOCKADDR_IN)) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(lpsaAddress);
    const BYTE* b = in->sin_addr.s_b;
    int n = snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (in->sin_port != 0) snprintf(text + n, sizeof(text) - n, ":%u", ntohs(in->sin_port));
  } else if (lpsaAddress->sa_family == AF_INET6 && dwAddressLength >= sizeof(SOCKADDR_IN6)) {
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(lpsaAddress);
    char address[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(PF_INET6, in6->sin6_addr.s6_bytes, address, sizeof(address)) == nullptr) {
      Fail(WSAEINVAL);
      return SOCKET_ERROR;
    }
    std::string body = address;
    if (in6->sin6_scope_id != 0) body += "%" + std::to_string(in6->sin6_scope_id);
    // Brackets keep the port apart from the colons of the address, and the scope goes inside them:
    // fe80::1 with scope 3 and port 443 gives "[fe80::1%3]:443".
    if (in6->sin6_port != 0) body = "[" + body + "]:" + std::to_string(ntohs(in6->sin6_port));
    snprintf(text, sizeof(text), "%s", body.c_str());
  } else {
    Fail(WSAEINVAL);
    return SOCKET_ERROR;
  }
  DWORD needed = static_cast<DWORD>(strlen(text)) + 1;
  if (lpszAddressString == nullptr || *lpdwAddressStringLength < needed) {
    *lpdwAddressStringLength = needed;
    Fail(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // The text is ASCII, so widening byte by byte is a full conversion. The loop runs to needed and
  // so copies the NUL too.
  for (DWORD i = 0; i < needed; ++i) lpszAddressString[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  *lpdwAddressStringLength = needed;
  return 0;
}

}  // extern "C"
