/*
 * Turns a request for an object id into an object in two steps: GetFactory finds the id in the
 * module's table and wraps that entry in a factory, whose CreateInstance then calls the entry's
 * create function. The live-object count is exported so that a host can tell when unloading is
 * possible.
 */
#include "qvSiblingModule.h"

#include <new>

#include "qvModuleState.h"

namespace {

// Creates the object of one table entry.
class CSiblingFactory : public qv::CHostedObject, public qv::IHostedObjectFactory {
 public:
  explicit CSiblingFactory(const qvsib::ObjectEntry& entry) : m_entry(entry) {}

  QV_HOSTED_OBJECT_REFCOUNT()

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IObjectFactory ||
        interfaceId == qv::IID_IHostedObjectFactory) {
      return qv::AnswerInterface(static_cast<qv::IHostedObjectFactory*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }

  qv::Result CreateInstance(const GUID& interfaceId, void** out) override {
    // Without a lifetime manager the entry's function receives null as its host.
    return CreateInstance(interfaceId, out, nullptr);
  }

  qv::Result CreateInstance(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host) override {
    return m_entry.create(interfaceId, out, host);
  }

 private:
  // Held by reference, so the table must outlive every factory made from it.
  const qvsib::ObjectEntry& m_entry;
};

}  // namespace

extern "C" qv::Result GetFactory(const GUID& objectId, qv::IObject** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  const qvsib::ObjectTable& table = qvsib::GetObjectTable();
  for (size_t i = 0; i < table.count; ++i) {
    if (*table.entries[i].objectId == objectId) {
      CSiblingFactory* factory = new (std::nothrow) CSiblingFactory(table.entries[i]);
      if (factory == nullptr) return qv::Result::OutOfMemory;
      return qv::AnswerInterface(static_cast<qv::IHostedObjectFactory*>(factory), reinterpret_cast<void**>(out));
    }
  }
  // An unknown id ends here with `*out` left untouched, so callers must go by the result.
  return qv::Result::InvalidArgument;
}

extern "C" uint32_t GetObjectCount() { return qv::GetLiveObjectCount(); }
