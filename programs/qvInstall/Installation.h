// An installation being made: the folder layout, and the operations that each part of the content
// uses to put its files, registry values and trusted modules into it.
//
//   <root>/bin                    module, siblings, programs, trust.lst, isolate.ini, system/
//   <root>/registry               the registry's hive files (the platform's default beside bin)
//   <root>/data                   the per-user data folder (0700)
//   <root>/NativeMessagingHosts   the browser's host manifest
//
// Drive C: is the root by the platform's default, so the registry names folders as "C:\bin" and a
// copy of the whole folder elsewhere runs as it is.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>
#include "qvWString.h"

namespace qvinstall {

// The silo of the installations this program makes where every installation has its own registry.
inline constexpr const WCHAR* SILO_NAME = TEXT("{1916D259-45EF-4136-BE83-A00C5789E48A}");
// The extension id when the installation configures none (the browser model's built-in default).
inline constexpr const char* DEFAULT_EXTENSION_ID = "bgiloekmnhdpcfajbgiokemnlhdpcjaf";
inline constexpr const char* HOST_NAME = "com.korvane.qv_nmh";

struct CInstallOptions {
  std::filesystem::path root;
  std::string extensionId;                    // empty: the default, and nothing in the registry
  std::vector<std::filesystem::path> modules;  // further modules, copied and trusted
};

class CInstallation {
 public:
  // sourceFolder: where the build (or an installation) keeps the files of the content list.
  CInstallation(std::filesystem::path sourceFolder, CInstallOptions options);

  bool Make();

  const std::filesystem::path& Root() const { return m_root; }
  const std::filesystem::path& BinFolder() const { return m_bin; }
  const std::filesystem::path& SourceFolder() const { return m_source; }
  const CInstallOptions& Options() const { return m_options; }
  // The extension the host manifest lets in.
  std::string ExtensionId() const;
  // "Software\Korvane\Isolation\{silo}" below HKEY_LOCAL_MACHINE, in the 32-bit view.
  qv::WString SiloRoot() const;
  // A folder of the installation ("bin\Lang") as its registry values name it.
  qv::WString RegistryPath(const qv::WString& relative) const;

  // Copies a file into the installation (relative to the root), replacing an older copy by a
  // rename so that a process running from the old file keeps it.
  bool CopyIn(const std::filesystem::path& from, const std::filesystem::path& relative) const;
  // Writes a file of the installation in one rename.
  bool WriteIn(const std::filesystem::path& relative, const std::string& bytes) const;
  // A string value below the silo root (HKEY_LOCAL_MACHINE, 32-bit view), keys made as needed.
  bool SetSiloString(const qv::WString& subKey, const qv::WString& name, const qv::WString& value) const;
  bool SetSiloValue(const qv::WString& subKey, const qv::WString& name, DWORD type, const void* data, DWORD size) const;
  // Copies a module into bin and lists it in the trust list.
  bool AddTrustedModule(const std::filesystem::path& module);

 private:
  bool MakeFolders();
  bool CopyContent();
  bool WriteSilo();
  bool WriteRegistry();
  bool WriteHostManifest();
  bool WriteTrustList();

  std::filesystem::path m_source;
  CInstallOptions m_options;
  std::filesystem::path m_root;
  std::filesystem::path m_bin;
  qv::WString m_silo;
  std::vector<std::string> m_extraTrust;  // "<digest>  <name>" lines
};

// Further content of the installation, made by other parts of the product: a step runs after the
// installation's own content, in the order of `order`, and fails the installation with false.
typedef bool (*PFN_InstallStep)(CInstallation& installation);
bool AddInstallStep(const char* name, int order, PFN_InstallStep step);
bool RunInstallSteps(CInstallation& installation);

#define QV_INSTALL_STEP(name, order, step) \
  [[maybe_unused]] static const bool g_installStep_##name = ::qvinstall::AddInstallStep(#name, order, step)

// The text of the content list's file, in the source folder: one path a line, relative to it.
inline constexpr const char* CONTENT_LIST_NAME = "install.lst";

}  // namespace qvinstall
