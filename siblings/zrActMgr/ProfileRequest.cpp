/*
 * Turns an untyped message into two flags, refusing it unless its shape is exact.
 */
#include "ProfileRequest.h"

#include "qvObject.h"

namespace zractmgr {

HRESULT CheckProfileRequest(qv::IObject* message, bool& flag0, bool& flag1) {
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  if (message == nullptr || qv::Failed(request.QueryFrom(message, qv::IID_IKeyValueCollection)) || !request)
    return E_INVALIDARG;
  // With the count fixed at two, finding both keys below also proves that no other key is there.
  if (request->GetCount() != 2) return E_INVALIDARG;
  for (uint64_t key : {0u, 1u}) {
    if (!request->Exists(key) || request->GetType(key) != qv::ValueType::Bool) return E_INVALIDARG;
  }
  if (!request->GetBool(0, &flag0) || !request->GetBool(1, &flag1)) return E_INVALIDARG;
  return S_OK;
}

}  // namespace zractmgr
