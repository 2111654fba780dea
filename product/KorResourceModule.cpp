/*
 * Finds the branding module through the product's resource list and maps it for its resources, and
 * offers a URL parser and an ANSI conversion that report failure by their return value. The
 * module's path is read from an ini-style file in the install folder, expanded, and swapped for a
 * language copy where one exists.
 */
#include "KorResourceModule.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvKorResourceModuleLocatorBase.h"
#include "qvPathExpansion.h"
#include "qvProfileReader.h"
#include "qvSplitPath.h"
#include "qvStringConvert.h"
#include "qvTrace.h"
#include "qvVersionInfo.h"

namespace {

// Writes to result only at the very end, so each early return leaves it as the caller cleared it.
void FindAndMap(BrandingModule& result) {
  CStringW folder;
  WCHAR installDir[MAX_PATH] = {};
  // The capacity is given in bytes, not characters: 260 characters make 520.
  size_t bytes = sizeof(installDir);
  if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLDIR64%"), folder) ||
      !qv::CStringConvert::CopyToBuffer(folder, installDir, &bytes)) {
    QV_TRACE_ERROR(1, TEXT("the install folder cannot be had: %s"), installDir);
    return;
  }
  CStringW file = installDir;
  if (!qv::CStringConvert::AppendPath(file, TEXT("stdres.dat"))) {
    QV_TRACE_ERROR(2, TEXT("the standard-resources path cannot be built"));
    return;
  }
  WCHAR value[MAX_PATH] = {};
  // With no default given, a missing entry and an empty one both yield 0.
  if (qv::ReadProfileString(TEXT("MODULES"), TEXT("branding.loc"), nullptr, value, MAX_PATH, file) == 0) {
    QV_TRACE_ERROR(3, TEXT("%s names no %s"), file, TEXT("branding.loc"));
    return;
  }
  CStringW path;
  if (!qv::CPathExpansion::ExpandPath(value, path)) {
    // A value that does not expand fully would be searched as a relative name: map nothing.
    QV_TRACE_ERROR(4, TEXT("the branding module path %s cannot be expanded"), value);
    return;
  }
  // Only a .loc file is looked up by language; when no copy is found, the expanded path stays in
  // use.
  qv::CSplitPath split;
  if (split.Split(path) && split.GetExtension().CompareNoCase(TEXT(".loc")) == 0) {
    CStringW folderOfModule = split.GetFolder();
    folderOfModule.TrimRight(TEXT('\\'));
    CStringW localized;
    LANGID language = 0;
    if (qv::CResourceModuleLocatorBase::FindResourceModule(folderOfModule, split.GetFileNameWithExtension(),
                                                           localized, &language))
      path = localized;
  }
  // Mapped as data, the module runs no code of its own. The image-resource flag exists from
  // Windows 6.0 on, so older systems get the plain data-file mapping.
  DWORD flags = qv::CWindowsVersion::IsVersionOrGreater(6, 0)
                    ? LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH
                    : LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH;
  HMODULE module = LoadLibraryExW(path, nullptr, flags);
  if (module == nullptr) {
    QV_TRACE_ERROR(5, TEXT("the branding module %s cannot be mapped: %u"), path, GetLastError());
    return;
  }
  result.path = path;
  result.module = module;
}

}  // namespace

// Clears the result first, so a stale handle in it is forgotten, not freed. After an exception a
// module already stored is released again, and the caller sees an empty result.
void KorResourceModule::GetBrandingModulePath(BrandingModule& result) {
  qv::CExceptionInfo info;
  try {
    result.path.Empty();
    result.module = nullptr;
    FindAndMap(result);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    if (result.module != nullptr) FreeLibrary(result.module);
    result.module = nullptr;
    result.path.Empty();
  }
}

BOOL SafeCrackUrl(CUrl& url, const WCHAR* text) {
  if (text == nullptr) return FALSE;
  qv::CExceptionInfo info;
  try {
    // The old content goes before parsing, so a failed parse does not bring it back.
    url = CUrl();
    return url.CrackUrl(text);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return FALSE;
}

bool AnsiToWide(const CStringA& in, CStringW& out) {
  // The explicit length leaves the terminator out of n, hence the extra element: "abc" gives n = 3
  // and 4 elements. An empty text gives 0 in both calls and so returns false.
  int n = MultiByteToWideChar(CP_ACP, 0, in.GetString(), in.GetLength(), nullptr, 0);
  WCHAR* scratch = new (std::nothrow) WCHAR[static_cast<size_t>(n) + 1];
  if (scratch == nullptr) return false;
  int converted = MultiByteToWideChar(CP_ACP, 0, in.GetString(), in.GetLength(), scratch, n);
  bool ok = converted != 0;
  if (ok) {
    scratch[n] = 0;
    out = scratch;
  }
  // Wipes the temporary copy before it is freed; unlike memset, this call is not optimized away.
  SecureZeroMemory(scratch, (static_cast<size_t>(n) + 1) * sizeof(WCHAR));
  delete[] scratch;
  return ok;
}
