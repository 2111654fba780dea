/*
 * Forwards the creation and locking calls of the module host interface to the manager. On the way
 * flag bits become two bools, char paths become wide ones, and the host passes itself along with
 * each creation. Exceptions from copying or converting a path end here as results. The module's
 * own host sits in a static slot, which the unload count takes into account.
 */
#include "qvKorModuleLifetimeMgrImpl.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvKorInstanceFactoryImpl.h"
#include "qvModuleHostSlot.h"
#include "qvModuleState.h"
#include "qvStringConvert.h"

namespace qv {
namespace {

// The two bits are read independently, and flags of 0 ask for neither the check nor the option.
bool Verify(uint8_t flags) { return (flags & MODULE_CREATE_VERIFY) != 0; }
bool VerifierOption(uint8_t flags) { return (flags & MODULE_CREATE_VERIFIER_OPTION) != 0; }

}  // namespace

// Serves as the creation function of the static slot below, so a failure comes back as null
// instead of an exception.
IModuleLifetimeMgr* CModuleLifetimeMgrImpl::Create() {
  CExceptionInfo info;
  try {
    CModuleLifetimeMgrImpl* host = new CModuleLifetimeMgrImpl();
    host->AddRef();
    return host;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return nullptr;
}

Result CModuleLifetimeMgrImpl::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return Result::InvalidArgument;
  if (interfaceId == PRIMARY_INTERFACE_ID || interfaceId == IID_IModuleLifetimeMgr) {
    return AnswerInterface(static_cast<IModuleLifetimeMgr*>(this), out);
  }
  *out = nullptr;
  return Result::NoInterface;
}

Result CModuleLifetimeMgrImpl::CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId,
                                                        uint8_t flags, void** out) {
  return m_manager.CreateInstanceFromModule(module, objectId, interfaceId, Verify(flags), VerifierOption(flags), this,
                                            out);
}

// Creates without the signature check, since it passes flags of 0.
Result CModuleLifetimeMgrImpl::CreateInstanceFromModule(HMODULE module, const GUID& objectId, const GUID& interfaceId,
                                                        void** out) {
  return CreateInstanceFromModule(module, objectId, interfaceId, 0, out);
}

Result CModuleLifetimeMgrImpl::CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId,
                                                      uint8_t flags, void** out) {
  CExceptionInfo info;
  try {
    CStringW copy;
    // A null path is passed on as null and not as the empty copy, so the manager can tell the two
    // apart. The copy lives until the call has returned.
    if (path != nullptr) copy = path;
    return m_manager.CreateInstanceFromPath(path != nullptr ? copy.GetString() : nullptr, objectId, interfaceId,
                                            Verify(flags), VerifierOption(flags), this, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

Result CModuleLifetimeMgrImpl::CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId,
                                                       uint8_t flags, void** out) {
  CExceptionInfo info;
  try {
    CStringW wide;
    // A failed conversion returns before the manager is called, so *out is left as the caller set
    // it.
    if (path != nullptr && !CStringConvert::ToWide(path, wide)) return Result::OutOfMemory;
    return m_manager.CreateInstanceFromPath(path != nullptr ? wide.GetString() : nullptr, objectId, interfaceId,
                                            Verify(flags), VerifierOption(flags), this, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

Result CModuleLifetimeMgrImpl::CreateInstanceFromPath(const WCHAR* path, const GUID& objectId, const GUID& interfaceId,
                                                      void** out) {
  return CreateInstanceFromPath(path, objectId, interfaceId, 0, out);
}

Result CModuleLifetimeMgrImpl::CreateInstanceFromPathA(const char* path, const GUID& objectId, const GUID& interfaceId,
                                                       void** out) {
  return CreateInstanceFromPathA(path, objectId, interfaceId, 0, out);
}

Result CModuleLifetimeMgrImpl::UnlockModule(HMODULE module) { return m_manager.UnlockModule(module); }

Result CModuleLifetimeMgrImpl::LockModule(HMODULE module) { return m_manager.LockModule(module); }

namespace {

// Built on the first call, and only with the creation function; the host itself is made when the
// slot is asked for it.
CModuleHostSlot& ModuleHostSlot() {
  static CModuleHostSlot slot(&CModuleLifetimeMgrImpl::Create);
  return slot;
}

}  // namespace

IModuleLifetimeMgr* GetModuleLifetimeMgr() { return ModuleHostSlot().Get(); }

uint32_t GetUnloadBlockingObjectCount() {
  // The residents are read first: one made meanwhile only makes the answer larger.
  const uint32_t resident = (ModuleHostSlot().IsFilled() ? 1u : 0u) + GetInstanceFactoryResidentCount();
  const uint32_t live = GetLiveObjectCount();
  // With the host made, a factory with 4 registrations and 7 live objects, the residents are 1 + 5
  // = 6 and the answer is 1. A resident released between the two reads can leave live below
  // resident; the test then gives 0 where the unsigned subtraction would wrap to a huge count.
  return live > resident ? live - resident : 0;
}

}  // namespace qv
