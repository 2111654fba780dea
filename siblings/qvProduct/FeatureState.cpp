/*
 * Answers interface queries on a feature's state collection: the primary, value-collection and
 * key-value ids all give the same pointer, any other id null and NoInterface.
 */
#include "FeatureState.h"

namespace qvproduct {

qv::Result CFeatureStateCollection::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IValueCollection ||
      interfaceId == qv::IID_IKeyValueCollection)
    return qv::AnswerInterface(static_cast<qv::IKeyValueCollection*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

}  // namespace qvproduct
