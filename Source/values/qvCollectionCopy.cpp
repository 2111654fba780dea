/*
 * Wraps the clone and copy of a collection in the steps that do not depend on its kind, leaving
 * the copying itself to a callback. Both functions hold the caller's lock for the whole call,
 * callback included. Cloning clears *out before anything can fail, so a false return leaves null
 * there.
 */
#include "qvCollectionCopy.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_CLONE = 21215,
  TRACE_COPYFROM_SOURCE,
};

}  // namespace

bool CloneCollectionObject(ILockable& lock, IObject** out, const std::function<IObject*()>& makeCopy) {
  CLockGuard guard(lock);
  if (*out != nullptr) {
    IObject* old = *out;
    *out = nullptr;
    old->Release();
  }
  // Entered before makeCopy runs and kept until Refused is asked, because copying nested
  // collections can come back to this function.
  CValueNestingGuard nesting;
  if (!nesting.Entered()) {
    QV_TRACE_ERROR(TRACE_CLONE, TEXT("collections nested more than %u deep are not cloned"),
                   unsigned(MAX_VALUE_NESTING));
    return false;
  }
  CExceptionInfo info;
  IObject* copy = nullptr;
  try {
    copy = makeCopy();
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  // A copy that is missing levels below the limit is no copy.
  if (copy == nullptr || CValueNestingGuard::Refused()) {
    QV_TRACE_ERROR(TRACE_CLONE, TEXT("clone refused"));
    if (copy != nullptr) {
      // The reference from makeCopy is still owned here, so an incomplete copy is released instead
      // of leaking.
      copy->Release();
    }
    return false;
  }
  *out = copy;
  return true;
}

bool CopyCollectionFrom(ILockable& lock, IObject* other, const GUID& interfaceId, const IObject* self,
                        const std::function<bool(IObject*)>& copy) {
  CLockGuard guard(lock);
  CObjectPtr<IObject> source;
  if (other == nullptr || Failed(source.QueryFrom(other, interfaceId)) || !source) {
    QV_TRACE_ERROR(TRACE_COPYFROM_SOURCE, TEXT("copy source is no collection of this kind"));
    return false;
  }
  // Copying from itself would empty it first: it already holds what it would copy.
  if (source.Get() == self) {
    return true;
  }
  return copy(source);
}

}  // namespace qv
