// The code-signature verifier library "qvVrTrst.dll": decides whether a module file, or the
// module holding a code address, may be trusted. Each object's id is also its interface id.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvObject.h"

namespace qv {

// {17C9B88B-8B72-4F4E-AC70-DE0BDF8AC9FB}: the primary object, ITrustObject; it also answers
// ITrustVerifier.
inline constexpr GUID CLSID_TrustObject = {
    0x17C9B88B, 0x8B72, 0x4F4E, {0xAC, 0x70, 0xDE, 0x0B, 0xDF, 0x8A, 0xC9, 0xFB}};
inline constexpr GUID IID_ITrustObject = CLSID_TrustObject;
// {D8F30E00-8F44-44FE-986F-F9BCBDF19F6B}
inline constexpr GUID IID_ITrustVerifier = {
    0xD8F30E00, 0x8F44, 0x44FE, {0x98, 0x6F, 0xF9, 0xBC, 0xBD, 0xF1, 0x9F, 0x6B}};
// {1EBC13D0-85F7-4542-89D8-439199579D9F}
inline constexpr GUID CLSID_AddressTrustVerifier = {
    0x1EBC13D0, 0x85F7, 0x4542, {0x89, 0xD8, 0x43, 0x91, 0x99, 0x57, 0x9D, 0x9F}};
inline constexpr GUID IID_IAddressTrustVerifier = CLSID_AddressTrustVerifier;

// Answers of Ready, VerifyFile and VerifyAddress. Only TRUST_TRUSTED lets a caller go on.
inline constexpr uint32_t TRUST_TRUSTED = 1;
inline constexpr uint32_t TRUST_NOT_TRUSTED = 3;
// The argument of Ready.
inline constexpr uint32_t TRUST_READY_QUERY = 1;
// The check every caller asks VerifyFile and VerifyAddress for.
inline constexpr uint32_t TRUST_CHECK_MODULE = 3;

class ITrustObject : public IObject {
 public:
  // True (the default): a file is trusted only when its digest is listed under its own file name.
  // False: a listed digest suffices whatever the file is called.
  virtual Result SetOption(bool matchFileName) = 0;

 protected:
  ~ITrustObject() = default;
};

class ITrustVerifier : public IObject {
 public:
  // TRUST_TRUSTED when the verifier can be used.
  virtual uint32_t Ready(uint32_t query) = 0;
  // TRUST_TRUSTED for a trusted file, TRUST_NOT_TRUSTED otherwise (missing, unreadable, not
  // listed, trust list unsafe). Paths take the Windows form; "name.dll" stands for "name.so".
  virtual uint32_t VerifyFile(const WCHAR* path, uint32_t check) = 0;

 protected:
  ~ITrustVerifier() = default;
};

class IAddressTrustVerifier : public IObject {
 public:
  virtual uint32_t Ready(uint32_t query) = 0;
  // The module file that holds `address`, checked as VerifyFile does.
  virtual uint32_t VerifyAddress(const void* address, uint32_t check) = 0;

 protected:
  ~IAddressTrustVerifier() = default;
};

}  // namespace qv
