// The framework host that runs the browser framework, and what it calls on each feature plug-in.
#pragma once

#include "IServiceRegistry.h"

inline constexpr GUID CLSID_FrameworkHost = framework::MakeGuid("FF2FD527-5BAC-4FAE-A73C-2BEF0C53DAFE");
// One GUID serves as class id and interface id, so a change to CLSID_FrameworkHost changes both.
inline constexpr GUID IID_IFrameworkHost = CLSID_FrameworkHost;
inline constexpr GUID IID_IFeaturePlugIn = framework::MakeGuid("D695C161-70C3-40A5-BB90-CBE1FB6192ED");

class IFrameworkHost : public qv::IObject {
 public:
  virtual HRESULT Initialize(uint32_t browserKind) = 0;
  virtual HRESULT Uninitialize() = 0;
  virtual HRESULT GetServiceRegistry(IServiceRegistry** out) = 0;
  // The context is named in each call, so one host object can serve several contexts.
  virtual HRESULT CreateContext(uint32_t contextId) = 0;
  virtual HRESULT ActivateContext(uint32_t contextId, bool primary) = 0;
  virtual HRESULT DeactivateContext(uint32_t contextId) = 0;
  virtual HRESULT DestroyContext(uint32_t contextId) = 0;

 protected:
  ~IFrameworkHost() = default;
};

class IFeaturePlugIn : public qv::IObject {
 public:
  // Exactly S_OK keeps the plug-in.
  virtual HRESULT Initialize(IServiceRegistry* registry) = 0;
  // Returns nothing, so a plug-in cannot report that its shutdown failed.
  virtual void Uninitialize() = 0;
  // Contexts are announced one by one, so state for a context belongs under its contextId, not in
  // Initialize.
  virtual HRESULT OnContextCreated(uint32_t contextId) = 0;
  virtual HRESULT OnContextDestroyed(uint32_t contextId) = 0;

 protected:
  ~IFeaturePlugIn() = default;
};
