// The value objects that can be created by object id without any registration: the creation
// functions that the instance factory registers when it is made.
#pragma once

#include <windows.h>

#include <cstddef>

#include "qvObject.h"

namespace qv {

// A new object with one reference through its primary interface, or null.
typedef IObject* (*ObjectCreateFunction)();

struct BuiltInObject {
  GUID objectId;
  ObjectCreateFunction create;
};

// In registration order: index collection, key/value collection, string, memory block, then the
// 16-, 20-, 32- and 64-byte digests.
const BuiltInObject* GetBuiltInObjects(size_t* count);
// The creation function of a built-in object id, or null.
ObjectCreateFunction FindBuiltInObject(const GUID& objectId);

}  // namespace qv
