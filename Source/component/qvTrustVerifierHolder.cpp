#include "qvTrustVerifierHolder.h"

#include "qvTrace.h"

namespace qv {

bool CTrustVerifierHolder::Acquire() {
  if (IsHeld()) return true;
  if (!m_library.IsLoaded()) {
    Result result = m_library.LoadTrustLibrary();
    if (Failed(result)) {
      QV_TRACE_ERROR(1, u"the code-signature verifier does not load: 0x%08x", static_cast<uint32_t>(result));
      return false;
    }
  }
  CObjectPtr<ITrustObject> object;
  CObjectPtr<ITrustVerifier> verifier;
  Result result = m_library.CreateObject(CLSID_TrustObject, IID_ITrustObject, object.ReceiveVoid());
  if (Succeeded(result) && object) result = verifier.QueryFrom(object, IID_ITrustVerifier);
  if (Failed(result) || !object || !verifier) {
    QV_TRACE_ERROR(2, u"the code-signature verifier gives no verifier: 0x%08x", static_cast<uint32_t>(result));
    return false;
  }
  uint32_t ready = verifier->Ready(TRUST_READY_QUERY);
  if (ready != TRUST_TRUSTED) {
    QV_TRACE_ERROR(3, u"the code-signature verifier is not ready: %u", ready);
    return false;
  }
  m_object = object;
  m_verifier = verifier;
  return true;
}

void CTrustVerifierHolder::SetOption(bool option) {
  if (m_object) m_object->SetOption(option);
}

bool CTrustVerifierHolder::IsTrusted(const WCHAR* path) {
  if (!m_verifier) return false;
  uint32_t answer = m_verifier->VerifyFile(path, TRUST_CHECK_MODULE);
  if (answer != TRUST_TRUSTED) {
    QV_TRACE_ERROR(4, u"%s is not trusted: %u", path != nullptr ? path : u"NULL", answer);
    return false;
  }
  return true;
}

}  // namespace qv
