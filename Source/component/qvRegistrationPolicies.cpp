/*
 * Decides, for each way of registering an object, whether the arguments are usable, whether an
 * existing loader stands for the same registration, and which loader to create. IsSameRegistration
 * repeats CheckArguments, narrows the loader by dynamic_cast and compares what it holds; each
 * refusal is traced under its own number and comes back as InvalidArgument. CreateLoader checks
 * nothing itself, so CheckArguments has to succeed first.
 */
#include "qvRegistrationPolicies.h"

#include <atlstr.h>

#include "qvInstanceLoaders.h"
#include "qvLibrary.h"
#include "qvTrace.h"

namespace qv {
namespace {

Result Refuse(UINT number, const WCHAR* why) {
  QV_TRACE_ERROR(number, TEXT("registration refused: %s"), why);
  return Result::InvalidArgument;
}

// "C:\app\x.dll" gives "x.dll"; a path without a separator is returned whole, and one that ends in
// a separator gives an empty name.
const WCHAR* FileNameOf(const WCHAR* path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    if (*p == TEXT('\\') || *p == TEXT('/')) name = p + 1;
  }
  return name;
}

// Folder and letter case do not count, so equal names in two folders pass; callers that must tell
// those apart compare module handles next.
bool SameFileName(const WCHAR* path, const CInstanceLoaderBase& existing) {
  return CStringW(FileNameOf(path)).CompareNoCase(existing.GetFileName()) == 0;
}

// The module `path` loads as, loaded only for the comparison; null when it does not load.
class CProbeLoad {
 public:
  // Loading a file that is already in the process gives back the handle it has, so equal handles
  // mean the same module.
  explicit CProbeLoad(const WCHAR* path) { m_library.LoadEx(path, LOAD_WITH_ALTERED_SEARCH_PATH); }
  HMODULE GetModule() const { return m_library.GetModule(); }
  FARPROC GetProcAddress(const char* name) const { return m_library.GetProcAddress(name); }

 private:
  CLibrary m_library;
};

}  // namespace

Result CCreateFunctionPolicy::CheckArguments() {
  return m_function != nullptr ? Result::Ok : Refuse(1, TEXT("no creation function"));
}

Result CCreateFunctionPolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CCreateFunctionLoader*>(existing);
  // The cast gives null for another kind of loader and for a null `existing`, so both are refused
  // before the loader is used.
  if (loader == nullptr || loader->GetFunction() != m_function) return Refuse(2, TEXT("another creation function"));
  return Result::Ok;
}

IInstanceLoader* CCreateFunctionPolicy::CreateLoader() { return new CCreateFunctionLoader(m_function); }

Result CModuleExportPolicy::CheckArguments() {
  if (m_module == nullptr || m_exportName == nullptr) return Refuse(3, TEXT("no module or no export name"));
  return Result::Ok;
}

Result CModuleExportPolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CCreateFunctionLoader*>(existing);
  if (loader == nullptr || loader->GetModule() != m_module) return Refuse(4, TEXT("another module"));
  // The export is looked up again and compared by address, so two names for one function count as
  // the same registration.
  if (reinterpret_cast<InstanceCreateFunction>(::GetProcAddress(m_module, m_exportName)) != loader->GetFunction()) {
    return Refuse(5, TEXT("another export"));
  }
  return Result::Ok;
}

// The loader gets the handle and a null path; CModulePathExportPolicy hands the same class a path
// and a null handle.
IInstanceLoader* CModuleExportPolicy::CreateLoader() {
  return new CCreateFunctionLoader(nullptr, m_module, m_exportName);
}

Result CModulePathExportPolicy::CheckArguments() {
  if (m_path == nullptr || m_path[0] == 0 || m_exportName == nullptr)
    return Refuse(6, TEXT("no path or no export name"));
  return Result::Ok;
}

Result CModulePathExportPolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CCreateFunctionLoader*>(existing);
  // The name check goes first, so that a module with another file name is not loaded just to be
  // refused.
  if (loader == nullptr || !SameFileName(m_path, *loader)) return Refuse(7, TEXT("another module file name"));
  CProbeLoad probe(m_path);
  // Null is refused on its own, since a loader that holds no module would otherwise match a path
  // that does not load.
  if (probe.GetModule() == nullptr || probe.GetModule() != loader->GetModule())
    return Refuse(8, TEXT("another module"));
  if (reinterpret_cast<InstanceCreateFunction>(probe.GetProcAddress(m_exportName)) != loader->GetFunction()) {
    return Refuse(9, TEXT("another export"));
  }
  return Result::Ok;
}

IInstanceLoader* CModulePathExportPolicy::CreateLoader() {
  return new CCreateFunctionLoader(m_path, nullptr, m_exportName);
}

Result CModulePolicy::CheckArguments() { return m_module != nullptr ? Result::Ok : Refuse(10, TEXT("no module")); }

Result CModulePolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CModuleFactoryLoader*>(existing);
  if (loader == nullptr || loader->GetModule() != m_module) return Refuse(11, TEXT("another module"));
  return Result::Ok;
}

IInstanceLoader* CModulePolicy::CreateLoader() { return new CModuleFactoryLoader(nullptr, m_module, m_objectId); }

Result CModulePathPolicy::CheckArguments() {
  return m_path != nullptr && m_path[0] != 0 ? Result::Ok : Refuse(12, TEXT("no module path"));
}

Result CModulePathPolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CModuleFactoryLoader*>(existing);
  if (loader == nullptr || !SameFileName(m_path, *loader)) return Refuse(13, TEXT("another module file name"));
  CProbeLoad probe(m_path);
  if (probe.GetModule() == nullptr || probe.GetModule() != loader->GetModule())
    return Refuse(14, TEXT("another module"));
  return Result::Ok;
}

IInstanceLoader* CModulePathPolicy::CreateLoader() { return new CModuleFactoryLoader(m_path, nullptr, m_objectId); }

Result CHostPathPolicy::CheckArguments() {
  if (m_path == nullptr || m_path[0] == 0 || m_host == nullptr) return Refuse(15, TEXT("no path or no module host"));
  // The known flags are 0x01 and 0x02, so 3 is the largest value accepted and 4 the first one
  // refused.
  if (m_flags >= 4) return Refuse(16, TEXT("unknown creation flags"));
  return Result::Ok;
}

Result CHostPathPolicy::IsSameRegistration(IInstanceLoader* existing) {
  Result result = CheckArguments();
  if (Failed(result)) return result;
  auto* loader = dynamic_cast<CHostPathLoader*>(existing);
  // No probe is loaded here, unlike in the other path policies: the same host pointer and the same
  // file name are enough.
  if (loader == nullptr || loader->GetModuleHost() != m_host || !SameFileName(m_path, *loader)) {
    return Refuse(17, TEXT("another module host or module file name"));
  }
  return Result::Ok;
}

IInstanceLoader* CHostPathPolicy::CreateLoader() { return new CHostPathLoader(m_path, m_host, m_flags, m_objectId); }

}  // namespace qv
