// What every sibling module shares: the class factory that GetFactory hands out, its object
// table, and the two exports.
#pragma once

#include <windows.h>

#include <type_traits>

#include "qvExceptionInfo.h"
#include "qvHostedObject.h"
#include "qvObject.h"
#include "qvObjectFactory.h"

namespace qvsib {

// Each object of a module: its id and how its factory builds it.
struct ObjectEntry {
  const GUID* objectId;
  qv::Result (*create)(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host);
};

template <class T>
constexpr ObjectEntry MakeEntry(const GUID& objectId) {
  return {&objectId, &qv::CreateHostedObject<T>};
}

// The module's table; defined once in each sibling.
struct ObjectTable {
  const ObjectEntry* entries;
  size_t count;
};
const ObjectTable& GetObjectTable();

}  // namespace qvsib

// The two exports every sibling has.
extern "C" __attribute__((visibility("default"))) qv::Result GetFactory(const GUID& objectId, qv::IObject** out);
extern "C" __attribute__((visibility("default"))) uint32_t GetObjectCount();

namespace qvsib {

// Runs an interface operation's body; an exception becomes OutOfMemory (allocation) or `failure`,
// recorded and traced, and never leaves the module.
template <class Body, class R>
R Guarded(R failure, Body&& body) {
  qv::CExceptionInfo info;
  try {
    return body();
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  if constexpr (std::is_same_v<R, qv::Result>) {
    if (info.GetKind() == static_cast<uint32_t>(qv::ExceptionKind::BadAlloc)) return qv::Result::OutOfMemory;
  }
  return failure;
}

}  // namespace qvsib
