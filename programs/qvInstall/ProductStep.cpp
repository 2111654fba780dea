// The product's part of an installation: the product files, their path macros, the product's
// registry values with a machine identifier and a CAT identifier made here, the object
// repository entries of the product's stand-ins and the product settings.
#include <tomcrypt.h>

#include <cstdio>
#include <string>

#include "Installation.h"
#include "InstallationSystem.h"
#include "qvModuleLoader.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

namespace fs = std::filesystem;

namespace {

// Built into <build>/bin/product; an installation keeps them in its bin/product as well.
constexpr const char* PRODUCT_FILES[] = {"stdres.dat", "features.json", "wnBrand.loc", "zrUICtlr.loc"};

// rng_get_bytes returns how many bytes it delivered, so a short count is a failure as well as
// zero.
bool RandomBytes(unsigned char* out, unsigned long count) { return rng_get_bytes(out, count, nullptr) == count; }

// Fills three places from the source's product folder: bin/product gets the whole set, which lets
// this installation be the source of another, then bin and the language folder get their shares.
// wnBrand.loc ends up in all three. The first failed copy ends the step, and the copies before it
// stay.
bool CopyProductFiles(qvinstall::CInstallation& installation) {
  for (const char* file : PRODUCT_FILES) {
    fs::path from = installation.SourceFolder() / "product" / file;
    if (!installation.CopyIn(from, fs::path("bin") / "product" / file)) return false;
  }
  for (const char* file : {"stdres.dat", "features.json", "wnBrand.loc"}) {
    if (!installation.CopyIn(installation.SourceFolder() / "product" / file, fs::path("bin") / file)) return false;
  }
  // The English copies of the language-dependent modules.
  for (const char* file : {"wnBrand.loc", "zrUICtlr.loc"}) {
    if (!installation.CopyIn(installation.SourceFolder() / "product" / file, fs::path("bin/Lang/09/01") / file))
      return false;
  }
  return true;
}

// Writes the path macros, the product's name and version, the identifiers and the object entries
// below the silo root, then one key outside it. Each failure returns at once and leaves the values
// already written.
bool WriteProductRegistry(qvinstall::CInstallation& installation) {
  // The values are owned strings because RegistryPath returns temporaries. What they hold depends
  // on the system: MUIDIR is "C:\bin\Lang" on the platform layer and "D:\QV\bin\Lang" on Windows
  // for the root D:\QV.
  const struct {
    const WCHAR* name;
    qv::WString value;
  } macros[] = {{TEXT("INSTALLDIR"), installation.RegistryPath(TEXT("bin"))},
                {TEXT("BRANDINGDIR"), installation.RegistryPath(TEXT("bin"))},
                {TEXT("MUIDIR"), installation.RegistryPath(TEXT("bin\\Lang"))},
                {TEXT("INSTALLCACHEDIR"), installation.RegistryPath(TEXT("data\\Cache\\QEL-Install"))},
                {TEXT("APPDATA"), installation.RegistryPath(TEXT("data\\AppData"))},
                // A machine service this installation does not have: never the service host.
                {TEXT("SERVICEFILENAME"), TEXT("qvMachineSvc.exe")}};
  for (const auto& macro : macros) {
    if (!installation.SetSiloString(TEXT("Quillon\\PathExpansionMap"), macro.name, macro.value)) return false;
  }
  // The empty subkey stands for the silo root itself.
  if (!installation.SetSiloString(TEXT(""), TEXT("PRODUCTID"), TEXT("QEL")) ||
      !installation.SetSiloString(TEXT(""), TEXT("PRODUCTVERSION"), TEXT("22.15.1.8")))
    return false;
  // Both identifiers are drawn anew on every run, so making an installation again changes them,
  // while its silo stays the same.
  unsigned char cat[64];
  unsigned char mid[16];
  if (!RandomBytes(cat, sizeof(cat)) || !RandomBytes(mid, sizeof(mid))) {
    std::fprintf(stderr, "qvInstall: no random bytes for the identifiers\n");
    return false;
  }
  qv::WString midText;
  static const WCHAR DIGITS[] = TEXT("0123456789abcdef");
  // Two lower-case digits a byte, high half first: 0x3f adds "3f", and the 16 bytes make 32
  // digits.
  for (unsigned char byte : mid) midText += {DIGITS[byte >> 4], DIGITS[byte & 15]};
  // CAT is stored as its raw 64 bytes, MID as text.
  if (!installation.SetSiloValue(TEXT("Identifiers"), TEXT("CAT"), REG_BINARY, cat, sizeof(cat)) ||
      !installation.SetSiloString(TEXT("Identifiers"), TEXT("MID"), midText))
    return false;
  // Several ids may share a module. Each module is named relative to the installation's root,
  // since RegistryPath puts the root before it.
  const struct {
    const WCHAR* id;
    const WCHAR* module;
  } objects[] = {{TEXT("{CA8F610F-7F4C-4C40-B435-5A925875B2F9}"), TEXT("bin\\qvProduct.dll")},
                 {TEXT("{26394572-A7A7-4B7C-AEE3-D4887A362675}"), TEXT("bin\\qvProduct.dll")},
                 {TEXT("{6C1EFAC9-15D2-4718-BB99-1CFBB1C1FD0D}"), TEXT("bin\\qvProduct.dll")},
                 {TEXT("{4CC64CC5-0FA0-4816-AE3B-AEB6D2F4D0E4}"), TEXT("bin\\qvSvc.dll")},
                 {TEXT("{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}"), TEXT("bin\\qvSet.dll")},
                 {TEXT("{A91C8C44-02B9-4B02-97B6-6196893C6F2B}"), TEXT("bin\\qvSet.dll")},
                 {TEXT("{39AC6042-D137-4AA1-90BC-DC8AF1AEF700}"), TEXT("bin\\qvSet.dll")}};
  // Each id gets a key of its own below OBJID, whose InProc64 value is the module's path, such as
  // "C:\bin\qvSvc.dll" on the platform layer.
  for (const auto& object : objects) {
    if (!installation.SetSiloString(qv::WString(TEXT("OBJID\\")) + object.id, TEXT("InProc64"),
                                    installation.RegistryPath(object.module)))
      return false;
  }
  // The product installed under the product GUID, outside the silo.
  HKEY key = nullptr;
  // An array, not a pointer, so that sizeof gives the bytes of the text with its terminating null.
  const WCHAR value[] = TEXT("QEL");
  // This key is opened directly, not through the installation, so it has to ask for the 32-bit
  // view itself; the silo's values are in that view too. On Windows, writing below
  // HKEY_LOCAL_MACHINE normally takes an elevated process.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Tavrel\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}"),
                                   0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, TEXT("PRODUCTID"), 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS;
}

// Writes the settings through the installation's own settings library instead of touching its
// storage here. qvSet.dll must be in bin by now.
bool WriteProductSettings(qvinstall::CInstallation& installation) {
  // Comes before the library is loaded, so that the data folder is already the installation's when
  // the manager is created. On Windows the call changes nothing.
  qvinstall::UseInstallationDataFolder(installation.Root());
  std::string library = (installation.BinFolder() / "qvSet.dll").string();
  qv::WString path(library.begin(), library.end());
  // The manager goes before the loader frees the library.
  qv::CModuleLoader loader;
  // Locals are destroyed in reverse order, so this declaration has to stay below the loader's.
  qv::CObjectPtr<qv::ISettingsManager> settings;
  if (qv::Failed(loader.Load(path.c_str())) ||
      qv::Failed(loader.CreateObject(qv::CLSID_SettingsManager, qv::IID_ISettingsManager, settings.ReceiveVoid()))) {
    std::fprintf(stderr, "qvInstall: the settings library cannot be loaded\n");
    return false;
  }
  // A text makes the setting a string and its number is ignored; a null text makes it a DWORD with
  // the number, zero included.
  struct Value {
    const WCHAR* key;
    const WCHAR* name;
    const WCHAR* text;
    uint32_t number;
  };
  // Kept in a variable of its own because the table holds only a pointer to its characters.
  const qv::WString helpFile = installation.RegistryPath(TEXT("bin\\Help.chm"));
  // HelpFile has a text and goes through SetString; ProductID has none and is written as the DWORD
  // 1.
  const Value values[] = {{TEXT("QEL\\Product"), TEXT("ProductID"), nullptr, 1},
                          {TEXT("QEL\\Product"), TEXT("HelpFile"), helpFile.c_str(), 0},
                          {TEXT("QEL\\Product"), TEXT("NameResID"), nullptr, 100},
                          {TEXT("QEL\\Product"), TEXT("IconResID"), nullptr, 200},
                          {TEXT("KVB\\Support\\ProductInformation"), TEXT("LayoutType"), TEXT("Standard"), 0},
                          {TEXT("KVB\\Support\\ProductInformation"), TEXT("BuildName"), TEXT("QEL-22.15"), 0},
                          {TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), nullptr, 0},
                          {TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("LKWSLayout"), nullptr, 0}};
  for (const Value& value : values) {
    qv::CObjectPtr<qv::ISettingsKey> key;
    // The key is committed only after its value was set. Commits are made one by one, so a failure
    // further down does not take back the settings before it.
    bool ok = qv::Succeeded(settings->CreateKey(value.key, key.Receive())) &&
              qv::Succeeded(value.text != nullptr ? key->SetString(value.name, value.text)
                                                  : key->SetDWORD(value.name, value.number)) &&
              qv::Succeeded(settings->CommitKey(key));
    if (!ok) {
      std::fprintf(stderr, "qvInstall: a product setting cannot be written\n");
      return false;
    }
  }
  return true;
}

// Stops at the first part that fails, and its false fails the whole installation.
bool InstallProduct(qvinstall::CInstallation& installation) {
  return CopyProductFiles(installation) && WriteProductRegistry(installation) && WriteProductSettings(installation);
}

}  // namespace

// Registers the step while static objects are initialised, before main runs. Nothing else refers
// to this file's code, so it has to be linked into the program directly: a linker may leave such
// an object out of a static library, and the step would then be missing without an error.
QV_INSTALL_STEP(product, 50, InstallProduct);
