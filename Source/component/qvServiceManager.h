// The product's service manager "qvSvc.dll" (outside): its host processes, the modules loaded in
// them and the loading of a module into a host; the force-load component; and the service object
// that a module loaded into a host offers.
#pragma once

#include <windows.h>

#include "qvIndexValueCollection.h"
#include "qvObject.h"
#include "qvStringObject.h"

namespace qv {

// {A812EC7A-E9A8-4A82-9857-3E8810A4F5C5}: object and interface.
inline constexpr GUID CLSID_ServiceManager = {
    0xA812EC7A, 0xE9A8, 0x4A82, {0x98, 0x57, 0x3E, 0x88, 0x10, 0xA4, 0xF5, 0xC5}};
inline constexpr GUID IID_IServiceManager = CLSID_ServiceManager;
// {32D89B03-42E5-4130-BF9F-200818C09E7B}
inline constexpr GUID IID_IServiceHostProcess = {
    0x32D89B03, 0x42E5, 0x4130, {0xBF, 0x9F, 0x20, 0x08, 0x18, 0xC0, 0x9E, 0x7B}};
// {14261D23-B82C-4DA7-9EAE-E47C998A5D32}
inline constexpr GUID IID_IServiceHostModule = {
    0x14261D23, 0xB82C, 0x4DA7, {0x9E, 0xAE, 0xE4, 0x7C, 0x99, 0x8A, 0x5D, 0x32}};
// {4CC64CC5-0FA0-4816-AE3B-AEB6D2F4D0E4}: the force-load component, made with its first interface
// {926F3303-4954-4909-84AE-03C2F718AFFC} and then asked for IForceLoad {9E05E71D-...}.
inline constexpr GUID CLSID_ForceLoad = {0x4CC64CC5, 0x0FA0, 0x4816, {0xAE, 0x3B, 0xAE, 0xB6, 0xD2, 0xF4, 0xD0, 0xE4}};
inline constexpr GUID IID_IForceLoadObject = {
    0x926F3303, 0x4954, 0x4909, {0x84, 0xAE, 0x03, 0xC2, 0xF7, 0x18, 0xAF, 0xFC}};
inline constexpr GUID IID_IForceLoad = {0x9E05E71D, 0x693A, 0x4CBE, {0xB8, 0xDD, 0xAE, 0x27, 0xA9, 0xEE, 0x6D, 0xB6}};
// {C7E3A9B1-4D62-4F08-9A15-3B8E6D2F0C47}: the service object of a module loaded into a host.
inline constexpr GUID IID_IHostedService = {
    0xC7E3A9B1, 0x4D62, 0x4F08, {0x9A, 0x15, 0x3B, 0x8E, 0x6D, 0x2F, 0x0C, 0x47}};
// {2A6F0D84-B3C1-4E97-8D25-F14A7C09B3E6}: the profile server's service object in "zrActMgr.dll".
inline constexpr GUID CLSID_ProfileServerService = {
    0x2A6F0D84, 0xB3C1, 0x4E97, {0x8D, 0x25, 0xF1, 0x4A, 0x7C, 0x09, 0xB3, 0xE6}};

// Operations that this system does not use answer E_NOTIMPL.
class IServiceManager : public IObject {
 public:
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  // The host processes, each an IServiceHostProcess object.
  virtual HRESULT GetHostProcesses(IIndexValueCollection** out) = 0;

 protected:
  ~IServiceManager() = default;
};

class IServiceHostProcess : public IObject {
 public:
  // The modules loaded in the process, each an IServiceHostModule object.
  virtual HRESULT GetModules(IIndexValueCollection** out) = 0;
  // Loads the module (trusted modules only) into the process for the service and starts its
  // service object once; the module stays loaded.
  virtual HRESULT LoadModule(const WCHAR* modulePath, const WCHAR* serviceName) = 0;
  virtual HRESULT Reserved() = 0;
  // The file name of the process's executable.
  virtual HRESULT GetName(IString** out) = 0;

 protected:
  ~IServiceHostProcess() = default;
};

class IServiceHostModule : public IObject {
 public:
  virtual HRESULT Reserved() = 0;
  virtual HRESULT GetPath(IString** out) = 0;

 protected:
  ~IServiceHostModule() = default;
};

class IForceLoad : public IObject {
 public:
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  // S_OK when the name is the running executable's file name, else S_FALSE.
  virtual HRESULT ForceLoad(const WCHAR* hostFileName) = 0;

 protected:
  ~IForceLoad() = default;
};

class IHostedService : public IObject {
 public:
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~IHostedService() = default;
};

}  // namespace qv
