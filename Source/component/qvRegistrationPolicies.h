// The registration policies of the instance factory: one per kind of registering call.
#pragma once

#include "qvInstanceLoader.h"
#include "qvModuleLifetimeMgr.h"

namespace qv {

// A registration that brings its creation function along. The constructor stores the function
// unexamined, as the other policies here do with their arguments: a constructor has no Result to
// return, so a null value gets through construction.
class CCreateFunctionPolicy : public IRegistrationPolicy {
 public:
  explicit CCreateFunctionPolicy(InstanceCreateFunction function) : m_function(function) {}
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  uint32_t GetKind() const override { return LOADER_CREATE_FUNCTION; }

 private:
  InstanceCreateFunction m_function;
};

// Identifies the function by a module handle and an export name. Copying an HMODULE takes no
// reference and the name is kept as a bare pointer, so the caller keeps the module loaded and the
// text alive while the policy is in use.
class CModuleExportPolicy : public IRegistrationPolicy {
 public:
  CModuleExportPolicy(HMODULE module, const char* exportName) : m_module(module), m_exportName(exportName) {}
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  // The same kind as CCreateFunctionPolicy and CModulePathExportPolicy give, so the kind alone
  // does not tell these three apart.
  uint32_t GetKind() const override { return LOADER_CREATE_FUNCTION; }

 private:
  HMODULE m_module;
  const char* m_exportName;
};

// Takes a path where CModuleExportPolicy takes a handle. Neither string is copied: both buffers
// must stay unchanged until the last call on the policy.
class CModulePathExportPolicy : public IRegistrationPolicy {
 public:
  CModulePathExportPolicy(const WCHAR* path, const char* exportName) : m_path(path), m_exportName(exportName) {}
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  uint32_t GetKind() const override { return LOADER_CREATE_FUNCTION; }

 private:
  const WCHAR* m_path;
  const char* m_exportName;
};

class CModulePolicy : public IRegistrationPolicy {
 public:
  CModulePolicy(HMODULE module, const GUID& objectId) : m_module(module), m_objectId(objectId) {}
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  uint32_t GetKind() const override { return LOADER_MODULE_FACTORY; }

 private:
  HMODULE m_module;
  // A reference, not a copy: a temporary GUID given to the constructor dies at the end of that
  // full expression, and the policy must not be used after it.
  const GUID& m_objectId;
};

class CModulePathPolicy : public IRegistrationPolicy {
 public:
  CModulePathPolicy(const WCHAR* path, const GUID& objectId) : m_path(path), m_objectId(objectId) {}
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  uint32_t GetKind() const override { return LOADER_MODULE_FACTORY; }

 private:
  const WCHAR* m_path;
  const GUID& m_objectId;
};

class CHostPathPolicy : public IRegistrationPolicy {
 public:
  CHostPathPolicy(const WCHAR* path, IModuleLifetimeMgr* host, uint32_t flags, const GUID& objectId)
      : m_path(path), m_host(host), m_flags(flags), m_objectId(objectId) {}
  // The flags are not compared: the first registration's stay.
  Result IsSameRegistration(IInstanceLoader* existing) override;
  Result CheckArguments() override;
  IInstanceLoader* CreateLoader() override;
  uint32_t GetKind() const override { return LOADER_HOST_PATH; }

 private:
  const WCHAR* m_path;
  // Stored without taking a reference, so the caller's own reference has to outlast the policy.
  IModuleLifetimeMgr* m_host;
  uint32_t m_flags;
  const GUID& m_objectId;
};

}  // namespace qv
