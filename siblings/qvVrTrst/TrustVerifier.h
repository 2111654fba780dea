// The verifier's objects: the primary trust object with its file verifier, and the address verifier.
#pragma once

#include <atomic>

#include "qvHostedObject.h"
#include "qvTrustVerifier.h"

namespace qvtrust {

// The option belongs to the object, so callers that share one object also share the setting.
class CTrustObject : public qv::CHostedObject, public qv::ITrustObject, public qv::ITrustVerifier {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  qv::Result SetOption(bool matchFileName) override;
  uint32_t Ready(uint32_t query) override;
  uint32_t VerifyFile(const WCHAR* path, uint32_t check) override;

 private:
  // Atomic because SetOption may run on one thread while VerifyFile reads it on another. It starts
  // as true, so digest and name must both match until a caller relaxes it.
  std::atomic<bool> m_matchFileName{true};
};

// Has no data members, so calls do not influence one another.
class CAddressTrustVerifier : public qv::CHostedObject, public qv::IAddressTrustVerifier {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  uint32_t Ready(uint32_t query) override;
  uint32_t VerifyAddress(const void* address, uint32_t check) override;
};

}  // namespace qvtrust
