// Ids and exports shared by the hosting tests and their fixture modules.
#pragma once

#include "qvModuleLifetimeMgr.h"

// What a fixture module exports (on Windows a DLL that marks nothing would export everything).
#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace fixture {

// {6C0D51A2-7E3B-4F19-9A42-1B2C3D4E5F60}: the one object every fixture module makes.
inline constexpr GUID CLSID_Fixture = {0x6C0D51A2, 0x7E3B, 0x4F19, {0x9A, 0x42, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};
// {6C0D51A3-7E3B-4F19-9A42-1B2C3D4E5F60}
inline constexpr GUID IID_IFixture = {0x6C0D51A3, 0x7E3B, 0x4F19, {0x9A, 0x42, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};

class IFixture : public qv::IObject {
 public:
  // Which fixture module made the object.
  virtual uint32_t GetTag() = 0;

 protected:
  ~IFixture() = default;
};

// Exports of the fixture modules, resolved by the tests.
typedef qv::IObject* (*CreateFn)();
// From now on CreateGated and the factory's creations signal `entered` and wait for `proceed`
// (null handles: no gate). CreateGated then makes nothing.
typedef void (*SetGateFn)(HANDLE entered, HANDLE proceed);
// The module calls back into `host` from its unload, and signals `unloaded` afterwards.
typedef void (*CallBackOnUnloadFn)(qv::IModuleLifetimeMgr* host, HANDLE unloaded);
typedef uint32_t (*GetCountFn)();

// Exports of the stand-in verifier.
typedef void (*SetAnswersFn)(uint32_t ready, uint32_t verify);
// How often VerifyFile was asked, and the option of the last SetOption (-1 before any).
typedef uint32_t (*GetVerifyCountFn)();
typedef int (*GetLastOptionFn)();

}  // namespace fixture
