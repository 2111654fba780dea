// Name resolution with the Winsock names (net area): WSAStartup and WSACleanup, GetAddrInfoW and
// FreeAddrInfoW over the system resolver, WSAAddressToStringW in the Windows text forms,
// WSAGetLastError. Reached through <winsock2.h> and <ws2tcpip.h>, as on Windows, and not from
// <windows.h>, so that the system's socket headers stay usable beside <windows.h>.
//
// Address families and structures keep their Windows values and layouts (AF_INET6 is 23).
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/message.h>

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04


#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEAFNOSUPPORT 10047L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSATYPE_NOT_FOUND 10109L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L


typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
} WSADATA, *LPWSADATA;

typedef struct QVP_SOCKADDR {
  USHORT sa_family;
  char sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct QVP_IN_ADDR {
  BYTE s_b[4];
} IN_ADDR;

typedef struct QVP_SOCKADDR_IN {
  SHORT sin_family;
  USHORT sin_port;  // network order
  IN_ADDR sin_addr;
  char sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;

typedef struct QVP_IN6_ADDR {
  BYTE s6_bytes[16];
} IN6_ADDR;

typedef struct QVP_SOCKADDR_IN6 {
  SHORT sin6_family;
  USHORT sin6_port;  // network order
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6;

typedef struct addrinfoW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  SOCKADDR* ai_addr;
  struct addrinfoW* ai_next;
} ADDRINFOW, *PADDRINFOW;

typedef struct QVP_WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

extern "C" {
// Version 2.2 and 2.x; 1.x and below give WSAVERNOTSUPPORTED. Each success is matched by a
// WSACleanup; resolving needs at least one outstanding start (else WSANOTINITIALISED).
QVP_API int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
QVP_API int WINAPI WSACleanup(void);
QVP_API int WINAPI WSAGetLastError(void);
QVP_API void WINAPI WSASetLastError(int iError);
// 0, or a WSA error code (also set as the thread's last error). An empty name with no service is
// WSAHOST_NOT_FOUND without a lookup.
QVP_API int WINAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints,
                                PADDRINFOW* ppResult);
QVP_API void WINAPI FreeAddrInfoW(PADDRINFOW pAddrInfo);
// "1.2.3.4", "1.2.3.4:80", "::1", "fe80::1%4", "[fe80::1%4]:443". *lpdwAddressStringLength counts
// characters with the terminator; too small gives SOCKET_ERROR with WSAEFAULT and the size needed.
QVP_API int WINAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                                       LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                                       LPDWORD lpdwAddressStringLength);
}

#define SOCKET_ERROR (-1)
