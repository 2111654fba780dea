/*
 * Loads a module by path, resolves its two exports and creates objects through the class factory
 * that GetFactory returns. Load goes through the virtual LoadModule, which calls the virtual
 * VerifyModule first, so a derived loader can change either step. The sibling libraries take the
 * same way once their path is built from the install folder. Load has to succeed before
 * CreateObject can do anything.
 */
#include "qvModuleLoader.h"

#include <new>
#include <vector>

#include "qvExceptionInfo.h"
#include "qvPathExpansion.h"
#include "qvStringConvert.h"
#include "qvTrace.h"

namespace qv {
namespace {

constexpr size_t INSTALL_DIR_CHARS = 261;  // MAX_PATH and its terminator

bool EndsWithSeparator(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length > 0 && (text[length - 1] == TEXT('\\') || text[length - 1] == TEXT('/'));
}

}  // namespace

bool GetInstallDir(WCHAR* buffer, size_t* bytes) {
  if (bytes == nullptr) return false;
  CExceptionInfo info;
  try {
    CStringW folder;
    // Size 0 lets LoadFromInstallDir tell a folder that cannot be worked out from one that is too
    // long for its buffer.
    if (!CPathExpansion::ExpandPath(TEXT("%QVROOTX64%"), folder)) {
      QV_TRACE_ERROR(1, TEXT("the install folder cannot be expanded"));
      *bytes = 0;
      return false;
    }
    return CStringConvert::CopyToBuffer(folder, buffer, bytes);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  *bytes = 0;
  return false;
}

Result ResolveModuleExports(HMODULE module, PFN_GetFactory* getFactory, PFN_GetObjectCount* getObjectCount) {
  *getFactory = reinterpret_cast<PFN_GetFactory>(GetProcAddress(module, "GetFactory"));
  *getObjectCount = reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(module, "GetObjectCount"));
  // A single export that was found is cleared too: CreateObject looks only at m_getFactory and
  // would otherwise call into a module that Load has freed.
  if (*getFactory == nullptr || *getObjectCount == nullptr) {
    *getFactory = nullptr;
    *getObjectCount = nullptr;
    return Result::ExportNotFound;
  }
  return Result::Ok;
}

Result GetObjectFactory(PFN_GetFactory getFactory, const GUID& objectId, CObjectPtr<IObjectFactory>& factory) {
  factory.Release();
  CObjectPtr<IObject> object;
  Result result = getFactory(objectId, object.Receive());
  if (Failed(result)) return result;
  // Success without an object becomes Fail here; QueryFrom would report InvalidArgument for it.
  if (!object) return Result::Fail;
  return factory.QueryFrom(object, IID_IObjectFactory);
}

bool ModuleFileExists(const WCHAR* path) {
  if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return true;
#ifndef _WIN32
  // The loader stands "name.dll" for the module file "name.so".
  CStringW text(path);
  // "a.dll" has 5 characters and is looked for as "a.so"; a bare ".dll" has 4 and is not tried.
  if (text.GetLength() > 4 && text.Right(4).CompareNoCase(TEXT(".dll")) == 0) {
    text = text.Left(text.GetLength() - 4) + TEXT(".so");
    return GetFileAttributesW(text.GetString()) != INVALID_FILE_ATTRIBUTES;
  }
#endif
  return false;
}

CStringW GuidTraceText(const GUID& id) {
  CStringW text;
  text.Format(TEXT("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"), id.Data1, id.Data2, id.Data3, id.Data4[0],
              id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

CModuleLoader::~CModuleLoader() { Free(); }

Result CModuleLoader::VerifyModule(const WCHAR*) { return Result::Ok; }

Result CModuleLoader::LoadModule(const WCHAR* path, HMODULE* module) {
  // The check comes before the load because loading already runs the module's own start code.
  Result result = VerifyModule(path);
  if (Failed(result)) return result;
  *module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (*module == nullptr) {
    QV_TRACE_ERROR(2, TEXT("%s does not load: %u"), path, GetLastError());
    return Result::ModuleNotFound;
  }
  return Result::Ok;
}

void CModuleLoader::Free() {
  // The pointers lead into the library, so they are cleared before it is freed.
  m_getFactory = nullptr;
  m_getObjectCount = nullptr;
  if (m_module != nullptr) {
    FreeLibrary(m_module);
    m_module = nullptr;
  }
}

Result CModuleLoader::Load(const WCHAR* path) {
  // A held module answers for whatever path is given; Free has to come first to load another.
  if (IsLoaded()) return Result::Ok;
  if (path == nullptr) return Result::InvalidArgument;
  Free();
  HMODULE module = nullptr;
  Result result = LoadModule(path, &module);
  if (Failed(result)) return result;
  result = ResolveModuleExports(module, &m_getFactory, &m_getObjectCount);
  if (Failed(result)) {
    QV_TRACE_ERROR(3, TEXT("%s lacks GetFactory or GetObjectCount"), path);
    // m_module is not set yet, so Free would miss this handle.
    FreeLibrary(module);
    return result;
  }
  m_module = module;
  return Result::Ok;
}

Result CModuleLoader::CreateObject(const GUID& objectId, const GUID& interfaceId, void** out) {
  if (out == nullptr || m_getFactory == nullptr) return Result::InvalidArgument;
  *out = nullptr;
  CObjectPtr<IObjectFactory> factory;
  Result result = GetObjectFactory(m_getFactory, objectId, factory);
  if (Failed(result)) return result;
  return factory->CreateInstance(interfaceId, out);
}

// The number covers a separator and the file name: qvSet.dll has 9 characters, so 10, and
// qvVrTrst.dll has 12, so 13. The terminator is already part of INSTALL_DIR_CHARS.
Result CModuleLoader::LoadSettingsLibrary() { return LoadFromInstallDir(TEXT("qvSet.dll"), 10); }
Result CModuleLoader::LoadTrustLibrary() { return LoadFromInstallDir(TEXT("qvVrTrst.dll"), 13); }
Result CModuleLoader::LoadIpcLibrary() { return LoadFromInstallDir(TEXT("qvIPC.dll"), 10); }

Result CModuleLoader::LoadFromInstallDir(const WCHAR* fileName, size_t extra) {
  CExceptionInfo info;
  try {
    std::vector<WCHAR> path(INSTALL_DIR_CHARS + extra, 0);
    // The extra characters are left out of the size offered, so that the separator and the name
    // still fit behind the longest folder.
    size_t bytes = INSTALL_DIR_CHARS * sizeof(WCHAR);
    if (!GetInstallDir(path.data(), &bytes)) {
      // A needed size within the one offered, such as 0, means that a larger buffer would not
      // help. Otherwise, with 2-byte characters, 600 bytes give (600 + 1) / 2 = 300 characters
      // plus the extra ones.
      if (bytes <= INSTALL_DIR_CHARS * sizeof(WCHAR)) return Result::ModuleNotFound;
      // A folder longer than MAX_PATH: once more into a buffer of its size.
      path.assign((bytes + 1) / sizeof(WCHAR) + extra, 0);
      size_t needed = bytes;
      if (!GetInstallDir(path.data(), &needed)) return Result::Fail;
    }
    if (!EndsWithSeparator(path.data())) {
      size_t length = 0;
      while (path[length] != 0) ++length;
      path[length] = TEXT('\\');
    }
    size_t length = 0;
    while (path[length] != 0) ++length;
    for (size_t i = 0; fileName[i] != 0; ++i) path[length++] = fileName[i];
    path[length] = 0;
    return Load(path.data());
  }
  QV_CATCH_ALLOC(info)
  QV_TRACE_EXCEPTION(info);
  return Result::OutOfMemory;
}

}  // namespace qv
