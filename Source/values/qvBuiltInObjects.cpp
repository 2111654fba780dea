#include "qvBuiltInObjects.h"

#include <iterator>

#include "qvKeyValueCollection.h"

namespace qv {
namespace {

const BuiltInObject BUILT_IN_OBJECTS[] = {
    {IID_IKeyValueCollection, [] { return static_cast<IObject*>(CKeyValueCollectionImpl::Create()); }},
};

}  // namespace

const BuiltInObject* GetBuiltInObjects(size_t* count) {
  *count = std::size(BUILT_IN_OBJECTS);
  return BUILT_IN_OBJECTS;
}

ObjectCreateFunction FindBuiltInObject(const GUID& objectId) {
  for (const BuiltInObject& entry : BUILT_IN_OBJECTS) {
    if (entry.objectId == objectId) {
      return entry.create;
    }
  }
  return nullptr;
}

}  // namespace qv
