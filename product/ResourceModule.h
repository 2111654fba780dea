// The resources of one module: a loaded module it attaches to, or a resource-only module file it
// maps itself after checking that the file lies in a trusted place and is trusted by the verifier.
#pragma once

#include <windows.h>
#include <atlstr.h>

class CResourceModule {
 public:
  CResourceModule() = default;
  virtual ~CResourceModule();
  CResourceModule(const CResourceModule&) = delete;
  CResourceModule& operator=(const CResourceModule&) = delete;

  virtual HRESULT Attach(HMODULE module);
  virtual HRESULT Load(const WCHAR* path);
  virtual HRESULT GetResource(const WCHAR* name, const WCHAR* type, const void** data, DWORD* size);
  // A heap copy (free with delete[]) with one NUL byte added.
  virtual HRESULT GetResourceCopy(const WCHAR* name, const WCHAR* type, BYTE** data, DWORD* size);
  virtual HRESULT GetModuleDirectory(BSTR* out);
  virtual HRESULT GetModuleFileName(BSTR* out);
  virtual HRESULT EnumTypes(BSTR* out);
  virtual HRESULT EnumNames(const WCHAR* type, BSTR* out);
  virtual HRESULT SaveResourceToFile(const WCHAR* file, const WCHAR* name, const WCHAR* type, bool overwrite);
  virtual HRESULT ExtractResources(const WCHAR* filter, const WCHAR* type);
  virtual HRESULT GetExtractionFolder(BSTR* out);
  virtual HRESULT FindResourceData(const WCHAR* name, const WCHAR* type, const void** data, DWORD* size);
  virtual HRESULT SplitModuleFileName();
  virtual bool IsTrustedPath(const WCHAR* path);
  virtual bool VerifySignature(const WCHAR* path);

 private:
  void ClearCaches();
  void FreeOwned();

  BSTR m_moduleDirectory = nullptr;
  BSTR m_moduleFileName = nullptr;
  HMODULE m_module = nullptr;
  bool m_owned = false;
  // The file Load mapped: Windows names no module loaded as a data file.
  CStringW m_loadedPath;
};
