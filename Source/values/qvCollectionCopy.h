// The parts of Clone and CopyFrom that both collection objects share.
#pragma once

#include <functional>

#include "qvLockable.h"
#include "qvObject.h"

namespace qv {

// Under `lock`: releases what *out held, then *out := makeCopy() (a new object with one reference,
// built by the caller's copy constructor). Fails beyond the nesting limit, on an allocation
// failure (caught), and when a level below was refused.
bool CloneCollectionObject(ILockable& lock, IObject** out, const std::function<IObject*()>& makeCopy);

// Under `lock`: asks `other` for `interfaceId` and hands it to copy; copying from `self` changes
// nothing. A source without the interface fails and changes nothing.
bool CopyCollectionFrom(ILockable& lock, IObject* other, const GUID& interfaceId, const IObject* self,
                        const std::function<bool(IObject*)>& copy);

}  // namespace qv
