// The framework's service of run-time facts and product settings, and the host's control face.
#pragma once

#include <map>
#include <string>

#include "FrameworkGuid.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

inline constexpr GUID IID_IFrameworkRuntimeSrvc = framework::MakeGuid("FE493A59-DD53-4A95-9C48-165A841F6B2D");

class IFrameworkRuntimeSrvc : public qv::IObject {
 public:
  virtual HRESULT GetBrowserKind(uint32_t* kind) = 0;
  virtual HRESULT LookupName(const WCHAR* name, uint32_t* value) = 0;
  virtual HRESULT IsPrimaryContext(uint32_t contextId, bool* primary) = 0;
  virtual HRESULT SetRuntimeValue(uint32_t value) = 0;
  virtual HRESULT GetRuntimeValue(uint32_t* value) = 0;
  virtual HRESULT GetContextCount(uint32_t* count) = 0;
  virtual HRESULT GetSettings(const WCHAR* key, qv::ISettingsKey** settings) = 0;

 protected:
  ~IFrameworkRuntimeSrvc() = default;
};

// Plug-in names (lower case) to the result of loading them, compared code unit by code unit.
typedef std::map<qv::WString, uint32_t> NameMap;

class CPlugInContextManager;

// Reached by the host as a second interface of the runtime settings service; no QueryInterface.
class IFrameworkRuntimeControl {
 public:
  // Takes ownership of *map and sets it to null.
  virtual HRESULT SetNameMap(NameMap** map) = 0;
  virtual HRESULT SetPrimaryContext(uint32_t contextId) = 0;
  virtual HRESULT SetContextManager(CPlugInContextManager* manager) = 0;

 protected:
  ~IFrameworkRuntimeControl() = default;
};
