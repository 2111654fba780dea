/*
 * Maps object ids to the functions that create the value objects. GetBuiltInObjects hands out the
 * whole table, and FindBuiltInObject searches the same table from the front for one id. The table
 * is constant and lives as long as the program, so callers keep the pointer without freeing it.
 */
#include "qvBuiltInObjects.h"

#include <iterator>

#include "qvDigestObject.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryObject.h"
#include "qvStringObject.h"

namespace qv {
namespace {

// The memory entry casts through IMemory first, which fixes the IObject base that the returned
// pointer refers to.
const BuiltInObject BUILT_IN_OBJECTS[] = {
    {IID_IIndexValueCollection, [] { return static_cast<IObject*>(CIndexValueCollectionImpl::Create()); }},
    {IID_IKeyValueCollection, [] { return static_cast<IObject*>(CKeyValueCollectionImpl::Create()); }},
    {IID_IString, [] { return static_cast<IObject*>(CStringImpl::Create()); }},
    {IID_IMemory, [] { return static_cast<IObject*>(static_cast<IMemory*>(CMemoryImpl::Create())); }},
    {CDigest16Impl::CLASS_ID, &CDigest16Impl::Create},
    {CDigest20Impl::CLASS_ID, &CDigest20Impl::Create},
    {CDigest32Impl::CLASS_ID, &CDigest32Impl::Create},
    {CDigest64Impl::CLASS_ID, &CDigest64Impl::Create},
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
