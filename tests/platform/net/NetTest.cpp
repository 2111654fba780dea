// Winsock names over the system resolver, the Windows address texts and FormatMessageW.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The size passed in counts characters, not bytes. A failed conversion comes back as "<error>",
// which matches no address text, so the comparison in the calling test fails and shows it.
std::basic_string<WCHAR> Text(SOCKADDR* address, DWORD length) {
  WCHAR buffer[64] = {};
  DWORD size = 64;
  if (WSAAddressToStringW(address, length, nullptr, buffer, &size) != 0)
    return TEXT("<") + std::basic_string<WCHAR>(TEXT("error")) + TEXT(">");
  return buffer;
}

TEST(Winsock, ResolvingNeedsAStartAndLoopbackNamesResolve) {
  PADDRINFOW found = nullptr;
  // This holds only while nothing earlier in the same process has left Winsock started.
  EXPECT_EQ(GetAddrInfoW(TEXT("127.0.0.1"), nullptr, nullptr, &found), WSANOTINITIALISED);
  WSADATA data;
  // The refused version must not count as a start; the two WSACleanup calls at the end depend on
  // that.
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The empty name is the local computer.
  ASSERT_EQ(GetAddrInfoW(TEXT(""), nullptr, &hints, &found), 0);
  ASSERT_NE(found, nullptr);
  FreeAddrInfoW(found);
  ASSERT_EQ(GetAddrInfoW(TEXT("::1"), nullptr, &hints, &found), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ai_family, AF_INET6);
  EXPECT_EQ(Text(found->ai_addr, static_cast<DWORD>(found->ai_addrlen)), TEXT("::1"));
  FreeAddrInfoW(found);
  ASSERT_EQ(GetAddrInfoW(TEXT("127.0.0.1"), nullptr, &hints, &found), 0);
  EXPECT_EQ(found->ai_family, AF_INET);
  EXPECT_EQ(Text(found->ai_addr, static_cast<DWORD>(found->ai_addrlen)), TEXT("127.0.0.1"));
  FreeAddrInfoW(found);
  ASSERT_EQ(GetAddrInfoW(TEXT("localhost"), nullptr, &hints, &found), 0);
  // The resolver may list IPv4, IPv6 or both for this name, so only the family of each entry is
  // checked.
  for (PADDRINFOW entry = found; entry != nullptr; entry = entry->ai_next)
    EXPECT_TRUE(entry->ai_family == AF_INET || entry->ai_family == AF_INET6);
  FreeAddrInfoW(found);
  EXPECT_EQ(WSACleanup(), 0);
  // One successful start allows one cleanup, so the second call has nothing left to end.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, AddressTextsTakeTheWindowsForms) {
  SOCKADDR_IN in = {};
  in.sin_family = AF_INET;
  in.sin_addr = {{192, 168, 1, 20}};
  EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&in), sizeof(in)), TEXT("192.168.1.20"));
  // Ports are stored in network byte order. On a little-endian machine 80 (0x0050) becomes 0x5000,
  // whose bytes in memory are 00 50. Port 0, as before this line, leaves the ":port" part out of
  // the text.
  in.sin_port = static_cast<USHORT>((80 >> 8) | (80 << 8));
  EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&in), sizeof(in)), TEXT("192.168.1.20:80"));
  SOCKADDR_IN6 in6 = {};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr.s6_bytes[0] = 0xFE;
  in6.sin6_addr.s6_bytes[1] = 0x80;
  in6.sin6_addr.s6_bytes[15] = 1;
  in6.sin6_scope_id = 4;
  EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&in6), sizeof(in6)), TEXT("fe80::1%4"));
  // 443 is 0x01BB and becomes 0xBB01. With a port the IPv6 text needs brackets, or the port would
  // read as one more group.
  in6.sin6_port = static_cast<USHORT>((443 >> 8) | ((443 & 0xFF) << 8));
  EXPECT_EQ(Text(reinterpret_cast<SOCKADDR*>(&in6), sizeof(in6)), TEXT("[fe80::1%4]:443"));
  // The longest text with a scope id fits 64 characters, not the 46 of a bare address.
  memset(in6.sin6_addr.s6_bytes, 0xAB, 16);
  // The largest scope id and port give the longest text: 39 characters of address, 11 for
  // "%4294967295", 2 brackets and 6 for ":65535", 58 in all.
  in6.sin6_scope_id = 4294967295u;
  in6.sin6_port = 0xFFFF;
  std::basic_string<WCHAR> longest = Text(reinterpret_cast<SOCKADDR*>(&in6), sizeof(in6));
  EXPECT_GT(longest.size(), 46u);
  WCHAR small[8];
  DWORD size = 8;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<SOCKADDR*>(&in6), sizeof(in6), nullptr, small, &size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // On failure the size is set to the length needed, terminator included: 58 + 1 = 59.
  EXPECT_EQ(size, longest.size() + 1);
  // Four bytes cannot hold a SOCKADDR_IN6, so the call must fail whatever the buffer size is.
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<SOCKADDR*>(&in6), 4, nullptr, small, &size), SOCKET_ERROR);
}

TEST(FormatMessage, GivesSystemTextsOfTracedCodes) {
  WCHAR text[256] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, WSAHOST_NOT_FOUND,
                                0, text, 256, nullptr);
  EXPECT_EQ(std::basic_string<WCHAR>(text), TEXT("No such host is known.\r\n"));
  // The returned length counts the 22 visible characters and the CR LF, but not the terminator.
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, text, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // Four characters cannot hold the text, and the call reports 0 instead of a shortened message.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, text, 4, nullptr), 0u);
  LPWSTR allocated = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The caller owns the result and frees it with LocalFree.
  EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr),
            0u);
  EXPECT_EQ(std::basic_string<WCHAR>(allocated), TEXT("Access is denied.\r\n"));
  LocalFree(allocated);
}

}  // namespace
