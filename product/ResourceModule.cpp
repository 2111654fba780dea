/*
 * Gives access to the resources of one Windows module, and can list them or write them out as
 * files. Attach or Load must succeed first, because the lookups, the listings and the path getters
 * work on the one handle set there and fail while it is null. Lookups meet in FindResourceData,
 * which returns pointers into the mapped module, so those pointers end with the mapping.
 * ExtractResources chains the rest: it gets a folder derived from the module's path, lists the
 * resource names, and saves the matching ones.
 */
#include "ResourceModule.h"

#include <shlwapi.h>

#include <cstring>
#include <new>

#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "TLK_ErrorReport.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvPathExpansion.h"
#include "qvTrace.h"
#include "qvTrustVerifier.h"

namespace {

// Turns a resource type into text for the list. A string type comes back as the caller's own
// pointer, so it must be copied at once. A number missing from the table, such as 13, gives null,
// which AppendToList skips.
const WCHAR* TypeName(const WCHAR* type) {
  if (!IS_INTRESOURCE(type)) return type;
  static const struct {
    WORD id;
    const WCHAR* name;
  } kTypes[] = {{1, TEXT("RT_CURSOR")},      {2, TEXT("RT_BITMAP")},        {3, TEXT("RT_ICON")},
                {4, TEXT("RT_MENU")},        {5, TEXT("RT_DIALOG")},        {6, TEXT("RT_STRING")},
                {7, TEXT("RT_FONTDIR")},     {8, TEXT("RT_FONT")},          {9, TEXT("RT_ACCELERATOR")},
                {10, TEXT("RT_RCDATA")},     {11, TEXT("RT_MESSAGETABLE")}, {12, TEXT("RT_GROUP_CURSOR")},
                {14, TEXT("RT_GROUP_ICON")}, {16, TEXT("RT_VERSION")},      {17, TEXT("RT_DLGINCLUDE")},
                {19, TEXT("RT_PLUGPLAY")},   {20, TEXT("RT_VXD")},          {21, TEXT("RT_ANICURSOR")},
                {22, TEXT("RT_ANIICON")},    {23, TEXT("RT_HTML")},         {24, TEXT("RT_MANIFEST")}};
  // A numbered type carries its id in the low 16 bits of the pointer value itself, so the pointer
  // must not be read as text.
  WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(type));
  for (const auto& known : kTypes) {
    if (known.id == id) return known.name;
  }
  return nullptr;
}

// Appends one name to the ";"-separated list; a failure is traced and the walk goes on.
void AppendToList(CStringW& list, const WCHAR* name) {
  if (name == nullptr) return;
  qv::CExceptionInfo info;
  try {
    // The separator goes in before each name but the first, so "A" and "B" become "A;B" with
    // nothing trailing. Growing the string can throw, and that must be caught here because the
    // caller is a callback that Windows runs.
    if (!list.IsEmpty()) list += TEXT(';');
    list += name;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_ERROR(1, TEXT("a resource name cannot be listed"));
}

// The list travels as the address in param, so it must outlive the enumeration. TRUE keeps the
// walk going even when a type had no name to add.
BOOL CALLBACK AppendResourceTypeToList(HMODULE, LPWSTR type, LONG_PTR param) {
  AppendToList(*reinterpret_cast<CStringW*>(param), TypeName(type));
  return TRUE;
}

BOOL CALLBACK AppendResourceNameToList(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  // The module's own resources are named by strings; numbered names are left out.
  if (!IS_INTRESOURCE(name)) AppendToList(*reinterpret_cast<CStringW*>(param), name);
  return TRUE;
}

// An empty list becomes a null BSTR with S_OK, so callers must test the pointer as well as the
// result. The caller frees the string.
HRESULT ToBstr(const CStringW& text, BSTR* out) {
  if (text.IsEmpty()) {
    *out = nullptr;
    return S_OK;
  }
  *out = SysAllocString(text.GetString());
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CResourceModule::~CResourceModule() {
  FreeOwned();
  ClearCaches();
}

// Both pointers are set to null because that is how the getters know to split the path again for a
// new module.
void CResourceModule::ClearCaches() {
  SysFreeString(m_moduleDirectory);
  SysFreeString(m_moduleFileName);
  m_moduleDirectory = nullptr;
  m_moduleFileName = nullptr;
}

// Unloads only a module that Load mapped; an attached one belongs to its provider. m_module keeps
// its old value, so code that goes on using the object must replace it straight away, as Attach
// and Load do.
void CResourceModule::FreeOwned() {
  if (m_owned && m_module != nullptr) FreeLibrary(m_module);
  m_owned = false;
}

// The handle is borrowed, so the caller has to keep the module loaded while this object uses it. A
// null handle drops the cached names but leaves the current module in place.
HRESULT CResourceModule::Attach(HMODULE module) {
  ClearCaches();
  if (module == nullptr) return E_INVALIDARG;
  FreeOwned();
  m_module = module;
  // A path left over from an earlier Load would otherwise serve as the fallback name for the newly
  // attached module.
  m_loadedPath.Empty();
  return S_OK;
}

HRESULT CResourceModule::Load(const WCHAR* path) {
  ClearCaches();
  // The checks run before the old module is released, so a refused path leaves that module usable.
  // Past this point the old one is gone, and a failed mapping leaves no module at all.
  if (path == nullptr || !IsTrustedPath(path) || !VerifySignature(path)) return E_INVALIDARG;
  FreeOwned();
  m_loadedPath.Empty();
  // Mapping as a data file makes the resources readable without running the module's entry point
  // or loading its imports.
  m_module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
  if (m_module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  m_owned = true;
  m_loadedPath = path;
  return S_OK;
}

bool CResourceModule::IsTrustedPath(const WCHAR* path) {
  if (path == nullptr || PathIsRelativeW(path)) {
    QV_TRACE_WARNING(10, TEXT("a relative resource module path is refused: %s"), path != nullptr ? path : TEXT(""));
    return false;
  }
  CStringW folder;
  if (!qv::CPathExpansion::ExpandPath(TEXT("%MUIDIR%"), folder)) {
    QV_TRACE_ERROR(11, TEXT("the resource folder cannot be expanded"));
    return false;
  }
  // Only the roots are compared: with the resource folder on C:, a path on D: is refused.
  if (!PathIsSameRootW(path, folder)) {
    QV_TRACE_ERROR(12, TEXT("%s is not on the root of %s"), path, folder);
    return false;
  }
  return true;
}

bool CResourceModule::VerifySignature(const WCHAR* path) {
  qv::CObjectPtr<qv::ITrustVerifier> verifier;
  qv::Result result =
      qv::CreateObjectFromInstallDir(TEXT("qvVrTrst.dll"), qv::CLSID_TrustObject, qv::IID_ITrustVerifier,
                                     qv::GetModuleLifetimeMgr(), verifier.ReceiveVoid());
  // Without a verifier the file counts as unverified, so Load refuses it.
  if (result != qv::Result::Ok || !verifier) {
    QV_TRACE_ERROR(20, TEXT("no code-signature verifier: 0x%08X"), static_cast<uint32_t>(result));
    return false;
  }
  // The file is checked only once the verifier itself answers TRUST_TRUSTED. The same variable
  // holds both answers, so the trace below shows the one that stopped the check.
  uint32_t answer = verifier->Ready(qv::TRUST_READY_QUERY);
  if (answer == qv::TRUST_TRUSTED) answer = verifier->VerifyFile(path, qv::TRUST_CHECK_MODULE);
  if (answer != qv::TRUST_TRUSTED) {
    QV_TRACE_WARNING(21, TEXT("%s is not trusted: %u"), path, answer);
    tlk::ReportLogicalFailure(static_cast<DWORD>(TRUST_E_FAIL));
    return false;
  }
  return true;
}

// Both output pointers must be valid here; GetResource and GetResourceCopy pass their own locals.
// A resource that is not found gives E_INVALIDARG, and one of zero bytes counts as a failure.
HRESULT CResourceModule::FindResourceData(const WCHAR* name, const WCHAR* type, const void** data, DWORD* size) {
  if (m_module == nullptr) return E_FAIL;
  *data = nullptr;
  *size = 0;
  HRSRC found = FindResourceW(m_module, name, type);
  if (found == nullptr) return E_INVALIDARG;
  HGLOBAL loaded = LoadResource(m_module, found);
  if (loaded == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  DWORD bytes = SizeofResource(m_module, found);
  const void* pointer = LockResource(loaded);
  if (bytes == 0 || pointer == nullptr) return E_FAIL;
  *data = pointer;
  *size = bytes;
  return S_OK;
}

// The data is not copied: the caller must neither free it nor use it after the module is unloaded.
// Both outputs are cleared first, so they are null and zero after a failed lookup.
HRESULT CResourceModule::GetResource(const WCHAR* name, const WCHAR* type, const void** data, DWORD* size) {
  if (data == nullptr || size == nullptr) return E_POINTER;
  *data = nullptr;
  *size = 0;
  if (m_module == nullptr) return E_FAIL;
  const void* pointer = nullptr;
  DWORD bytes = 0;
  HRESULT hr = FindResourceData(name, type, &pointer, &bytes);
  if (FAILED(hr)) return hr;
  if (pointer != nullptr && bytes > 0) {
    *data = pointer;
    *size = bytes;
  }
  return hr;
}

HRESULT CResourceModule::GetResourceCopy(const WCHAR* name, const WCHAR* type, BYTE** data, DWORD* size) {
  if (data == nullptr || size == nullptr) return E_POINTER;
  *data = nullptr;
  *size = 0;
  if (m_module == nullptr) return E_FAIL;
  const void* pointer = nullptr;
  DWORD bytes = 0;
  HRESULT hr = FindResourceData(name, type, &pointer, &bytes);
  if (FAILED(hr) || pointer == nullptr || bytes == 0) return hr;
  // The trailing parentheses zero the whole buffer, which supplies the final NUL. That NUL is
  // counted in the size: a resource of 10 bytes is returned as 11.
  BYTE* copy = new (std::nothrow) BYTE[static_cast<size_t>(bytes) + 1]();
  if (copy == nullptr) return E_OUTOFMEMORY;
  memcpy(copy, pointer, bytes);
  *data = copy;
  *size = bytes + 1;
  return S_OK;
}

// With overwrite false an existing file is left untouched and the result is S_FALSE, which still
// passes SUCCEEDED.
HRESULT CResourceModule::SaveResourceToFile(const WCHAR* file, const WCHAR* name, const WCHAR* type, bool overwrite) {
  if (file == nullptr) return E_INVALIDARG;
  const void* data = nullptr;
  DWORD size = 0;
  HRESULT hr = GetResource(name, type, &data, &size);
  if (FAILED(hr) || data == nullptr || size == 0) return hr;
  HANDLE handle = CreateFileW(file, GENERIC_WRITE, 0, nullptr, overwrite ? CREATE_ALWAYS : CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // The error code is read at once, before another call can replace it.
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS && !overwrite) return S_FALSE;
    return HRESULT_FROM_WIN32(error);
  }
  DWORD written = 0;
  hr = WriteFile(handle, data, size, &written, nullptr) && written == size ? S_OK : HRESULT_FROM_WIN32(GetLastError());
  CloseHandle(handle);
  return hr;
}

// Fills both name caches from one path: "C:\Res\en.dll" gives "C:\Res\", with its backslash kept,
// and "en.dll".
HRESULT CResourceModule::SplitModuleFileName() {
  if (m_module == nullptr) return E_FAIL;
  WCHAR name[MAX_PATH] = {};
  DWORD length = ::GetModuleFileNameW(m_module, name, MAX_PATH);
  CStringW path;
  // A length of 0 is expected for a module mapped as data, so the path remembered by Load stands
  // in.
  if (length == 0 && !m_loadedPath.IsEmpty() && m_loadedPath.GetLength() < MAX_PATH) {
    path = m_loadedPath;
  } else if (length == 0 || length >= MAX_PATH) {
    return HRESULT_FROM_WIN32(GetLastError());
  } else {
    path = name;
  }
  int slash = path.ReverseFind(TEXT('\\'));
  if (slash < 0) return E_FAIL;
  CStringW directory = path.Left(slash + 1);
  CStringW file = path.Mid(slash + 1);
  if (m_moduleDirectory == nullptr || directory != m_moduleDirectory) {
    // The new string is allocated before the old one is freed, so running out of memory leaves the
    // cached value intact.
    BSTR copy = SysAllocString(directory.GetString());
    if (copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(m_moduleDirectory);
    m_moduleDirectory = copy;
  }
  if (m_moduleFileName == nullptr || file != m_moduleFileName) {
    BSTR copy = SysAllocString(file.GetString());
    if (copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(m_moduleFileName);
    m_moduleFileName = copy;
  }
  return S_OK;
}

// The path is split on first use and then served from the cache. Each call hands out a fresh BSTR
// that the caller frees.
HRESULT CResourceModule::GetModuleDirectory(BSTR* out) {
  if (m_module == nullptr) return E_FAIL;
  if (m_moduleDirectory == nullptr) {
    HRESULT hr = SplitModuleFileName();
    if (FAILED(hr)) return hr;
  }
  if (out == nullptr) return E_POINTER;
  *out = SysAllocString(m_moduleDirectory);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CResourceModule::GetModuleFileName(BSTR* out) {
  if (m_module == nullptr) return E_FAIL;
  if (m_moduleFileName == nullptr) {
    HRESULT hr = SplitModuleFileName();
    if (FAILED(hr)) return hr;
  }
  if (out == nullptr) return E_POINTER;
  *out = SysAllocString(m_moduleFileName);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CResourceModule::EnumTypes(BSTR* out) {
  if (m_module == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  qv::CExceptionInfo info;
  try {
    CStringW list;
    EnumResourceTypesW(m_module, AppendResourceTypeToList, reinterpret_cast<LONG_PTR>(&list));
    return ToBstr(list, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// A type whose resources all have numbered names yields S_OK with a null string, just as a type
// without resources does.
HRESULT CResourceModule::EnumNames(const WCHAR* type, BSTR* out) {
  if (m_module == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  qv::CExceptionInfo info;
  try {
    CStringW list;
    EnumResourceNamesW(m_module, type, AppendResourceNameToList, reinterpret_cast<LONG_PTR>(&list));
    return ToBstr(list, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Builds the folder from the module's own place and name: "C:\Res\en.dll" gives
// "C:\Res\Graphics\en". The caller frees the returned string.
HRESULT CResourceModule::GetExtractionFolder(BSTR* out) {
  if (out == nullptr) return E_POINTER;
  BSTR directory = nullptr;
  HRESULT hr = GetModuleDirectory(&directory);
  if (FAILED(hr)) return hr;
  BSTR file = nullptr;
  // The result is not tested here because a failure leaves file null, which ends in the empty-name
  // check below.
  GetModuleFileName(&file);
  qv::CExceptionInfo info;
  try {
    CStringW folder = directory != nullptr ? directory : TEXT("");
    CStringW name = file != nullptr ? file : TEXT("");
    SysFreeString(directory);
    SysFreeString(file);
    if (name.IsEmpty()) return E_FAIL;
    folder += TEXT("Graphics");
    // CreateDirectoryW makes one level at a time, so "Graphics" has to exist before the module's
    // own folder can be made in it.
    if (!PathFileExistsW(folder) && !CreateDirectoryW(folder, nullptr)) return HRESULT_FROM_WIN32(GetLastError());
    int dot = name.ReverseFind(TEXT('.'));
    // A file name without a dot adds no second level, and the "Graphics" folder itself is
    // returned.
    if (dot >= 0) {
      folder += TEXT('\\');
      folder += name.Left(dot);
    }
    if (!PathFileExistsW(folder)) CreateDirectoryW(folder, nullptr);
    *out = SysAllocString(folder.GetString());
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

HRESULT CResourceModule::ExtractResources(const WCHAR* filter, const WCHAR* type) {
  if (filter == nullptr || type == nullptr) return E_INVALIDARG;
  if (m_module == nullptr) return E_FAIL;
  BSTR folderText = nullptr;
  HRESULT hr = GetExtractionFolder(&folderText);
  if (FAILED(hr) || folderText == nullptr) return hr;
  CStringW folder = folderText;
  SysFreeString(folderText);
  folder += TEXT('\\');
  BSTR listText = nullptr;
  hr = EnumNames(type, &listText);
  if (FAILED(hr) || listText == nullptr) return hr;
  CStringW list = listText;
  SysFreeString(listText);
  CStringW wanted = filter;
  // Filter and names are both lowered so that the substring match ignores case. Windows also
  // ignores case when it looks up a resource name, so the lowered names still work, and the files
  // get lower-case names.
  wanted.MakeLower();
  list.MakeLower();
  int start = 0;
  // For "a;b" the passes start at 0 and 2; the next start is 4, past the length of 3, which ends
  // the loop.
  while (start <= list.GetLength()) {
    int end = list.Find(TEXT(';'), start);
    if (end < 0) end = list.GetLength();
    CStringW name = list.Mid(start, end - start);
    if (!name.IsEmpty() && name.Find(wanted.GetString()) >= 0) {
      CStringW path = folder + name;
      // Files already there are kept, and the result is not used, so one failed resource does not
      // stop the others.
      SaveResourceToFile(path, name, RT_HTML, false);
    }
    start = end + 1;
  }
  return hr;
}
