// The product's host-name resolver (outside): resolves a name into a list of address entries.
#pragma once

#include <windows.h>

#include "qvObject.h"
#include "qvStringObject.h"

namespace qv {

// {6C1EFAC9-15D2-4718-BB99-1CFBB1C1FD0D}
inline constexpr GUID CLSID_HostResolver = {
    0x6C1EFAC9, 0x15D2, 0x4718, {0xBB, 0x99, 0x1C, 0xFB, 0xB1, 0xC1, 0xFD, 0x0D}};
// {3B9D1B6B-BD4D-2A64-1AB5-DAFE57815829}
inline constexpr GUID IID_IHostResolver = {0x3B9D1B6B, 0xBD4D, 0x2A64, {0x1A, 0xB5, 0xDA, 0xFE, 0x57, 0x81, 0x58, 0x29}};
// {5E0B7C43-2D19-4F6A-8E3B-71C4A9D02F86}
inline constexpr GUID IID_IResolvedAddressList = {
    0x5E0B7C43, 0x2D19, 0x4F6A, {0x8E, 0x3B, 0x71, 0xC4, 0xA9, 0xD0, 0x2F, 0x86}};
// {9A2F6D18-C0E4-4B57-93A1-E85B2C7F0D34}
inline constexpr GUID IID_IResolvedAddress = {
    0x9A2F6D18, 0xC0E4, 0x4B57, {0x93, 0xA1, 0xE8, 0x5B, 0x2C, 0x7F, 0x0D, 0x34}};

// Kinds of an entry.
enum ResolvedAddressKind : uint32_t {
  RESOLVED_IPV4 = 1,
  RESOLVED_IPV6 = 2,
};

class IResolvedAddress : public IObject {
 public:
  virtual Result GetFlags(uint32_t* out) = 0;
  virtual Result GetKind(uint32_t* out) = 0;
  virtual Result GetSocketType(uint32_t* out) = 0;
  virtual Result GetProtocol(uint32_t* out) = 0;
  virtual Result GetAddressLength(uint32_t* out) = 0;
  virtual Result GetPort(uint16_t* out) = 0;
  virtual Result GetScopeId(uint32_t* out) = 0;
  virtual Result GetFlowInfo(uint32_t* out) = 0;
  // The address in network order: 4 or 16 bytes.
  virtual Result GetAddressBytes(BYTE* buffer, uint32_t capacity, uint32_t* size) = 0;
  virtual Result GetCanonicalName(IString** out) = 0;
  virtual Result GetHostName(IString** out) = 0;
  virtual Result GetIndex(uint32_t* out) = 0;
  virtual Result IsLoopback(bool* out) = 0;
  virtual Result IsLinkLocal(bool* out) = 0;
  virtual Result IsMapped(bool* out) = 0;
  virtual Result GetPrefixLength(uint32_t* out) = 0;
  // The address text in the Windows form ("127.0.0.1", "fe80::1%2").
  virtual Result GetAddress(IString** out) = 0;

 protected:
  ~IResolvedAddress() = default;
};

class IResolvedAddressList : public IObject {
 public:
  virtual Result GetCount(int32_t* out) = 0;
  // Starts the walk of Next again at the first entry.
  virtual Result Reset() = 0;
  // The next entry (an IResolvedAddress) with one reference; NotFound-like failure past the end.
  virtual Result Next(IObject** out) = 0;

 protected:
  ~IResolvedAddressList() = default;
};

class IHostResolver : public IObject {
 public:
  // The resolution attempts made so far by this resolver.
  virtual Result GetAttemptCount(uint32_t* out) = 0;
  // The entries of a name; a name that does not resolve gives an empty list, not a failure.
  virtual Result Resolve(const WCHAR* hostName, IResolvedAddressList** out) = 0;

 protected:
  ~IHostResolver() = default;
};

}  // namespace qv
