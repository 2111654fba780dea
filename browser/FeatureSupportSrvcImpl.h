// The framework service through which feature plug-ins ask whether the extension supports a
// feature, by its position in the extension's feature map.
#pragma once

#include "IServiceRegistry.h"
#include "qvHostedObject.h"

class PluginManager;

inline constexpr GUID IID_IFeatureSupportSrvc = framework::MakeGuid("C9175A6D-4913-4A2E-B8EE-F5CEBD75FBCC");

class IFeatureSupportSrvc : public qv::IObject {
 public:
  virtual HRESULT IsFeatureSupported(uint32_t number, bool* out) = 0;

 protected:
  ~IFeatureSupportSrvc() = default;
};

class CFeatureSupportSrvcImpl : public qv::CHostedObject, public IFeatureSupportSrvc {
 public:
  static HRESULT Create(PluginManager* manager, CFeatureSupportSrvcImpl** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT IsFeatureSupported(uint32_t number, bool* out) override;

  HRESULT Register(PluginManager* manager);
  void Unregister();

 private:
  CFeatureSupportSrvcImpl() = default;
  ~CFeatureSupportSrvcImpl() override;

  PluginManager* m_manager = nullptr;  // one reference
  IServiceRegistry* m_registry = nullptr;  // one reference while registered
};
