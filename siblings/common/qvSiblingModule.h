// What every sibling module shares: the class factory that GetFactory hands out, its object
// table, and the two exports.
#pragma once

#include <windows.h>

#include <new>
#include <type_traits>

#include "qvExceptionInfo.h"
#include "qvHostedObject.h"
#include "qvObject.h"

namespace qv {

// The factory interfaces as module loaders call them.
// {00000001-0000-0000-0000-000000000000}
inline constexpr GUID IID_IObjectFactory = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}};
// {AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}
inline constexpr GUID IID_IHostedObjectFactory = {
    0xAE9A53F3, 0xAF14, 0x4C9D, {0xA2, 0x6E, 0x77, 0xB5, 0xD2, 0x87, 0xA9, 0xCF}};

class IObjectFactory : public IObject {
 public:
  virtual Result CreateInstance(const GUID& interfaceId, void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

class IHostedObjectFactory : public IObjectFactory {
 public:
  using IObjectFactory::CreateInstance;
  virtual Result CreateInstance(const GUID& interfaceId, void** out, IModuleLifetimeMgr* host) = 0;

 protected:
  ~IHostedObjectFactory() = default;
};

}  // namespace qv

namespace qvsib {

// Makes one object with no reference taken yet; nullptr when it cannot be made.
using CreateFn = qv::CHostedObject* (*)();

// Each object of a module: its id, how it is made and its primary interface.
struct ObjectEntry {
  const GUID* objectId;
  CreateFn create;
  qv::IObject* (*primary)(qv::CHostedObject*);
};

template <class T, class Primary>
ObjectEntry MakeEntry(const GUID& objectId) {
  return {&objectId, []() -> qv::CHostedObject* { return new (std::nothrow) T(); },
          [](qv::CHostedObject* object) -> qv::IObject* { return static_cast<Primary*>(static_cast<T*>(object)); }};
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
