// The product's part of an installation: the product files, their path macros, the product's
// registry values with a machine identifier and a CAT identifier made here, the object
// repository entries of the product's stand-ins and the product settings.
#include <tomcrypt.h>

#include <cstdio>
#include <string>

#include "Installation.h"
#include "qvModuleLoader.h"
#include "qvSettingsManager.h"

namespace fs = std::filesystem;

namespace {

// Built into <build>/bin/product; an installation keeps them in its bin/product as well.
constexpr const char* PRODUCT_FILES[] = {"stdres.dat", "features.json", "wnBrand.loc", "zrUICtlr.loc"};

bool RandomBytes(unsigned char* out, unsigned long count) { return rng_get_bytes(out, count, nullptr) == count; }

bool SetSiloValue(const std::u16string& subKey, const char16_t* name, DWORD type, const void* data, DWORD size) {
  std::u16string path = qvinstall::CInstallation::SiloRoot() + (subKey.empty() ? u"" : u"\\" + subKey);
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                                   nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) std::fprintf(stderr, "qvInstall: cannot write a product registry value: %ld\n", static_cast<long>(status));
  return status == ERROR_SUCCESS;
}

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

bool WriteProductRegistry(qvinstall::CInstallation& installation) {
  const struct {
    const char16_t* name;
    const char16_t* value;
  } macros[] = {{u"INSTALLDIR", u"C:\\bin"},
                {u"BRANDINGDIR", u"C:\\bin"},
                {u"MUIDIR", u"C:\\bin\\Lang"},
                {u"INSTALLCACHEDIR", u"C:\\data\\Cache\\QEL-Install"},
                {u"APPDATA", u"C:\\data\\AppData"},
                // A machine service this installation does not have: never the service host.
                {u"SERVICEFILENAME", u"qvMachineSvc.exe"}};
  for (const auto& macro : macros) {
    if (!installation.SetSiloString(u"Quillon\\PathExpansionMap", macro.name, macro.value)) return false;
  }
  if (!installation.SetSiloString(u"", u"PRODUCTID", u"QEL") ||
      !installation.SetSiloString(u"", u"PRODUCTVERSION", u"22.15.1.8"))
    return false;
  unsigned char cat[64];
  unsigned char mid[16];
  if (!RandomBytes(cat, sizeof(cat)) || !RandomBytes(mid, sizeof(mid))) {
    std::fprintf(stderr, "qvInstall: no random bytes for the identifiers\n");
    return false;
  }
  std::u16string midText;
  static const char16_t DIGITS[] = u"0123456789abcdef";
  for (unsigned char byte : mid) midText += {DIGITS[byte >> 4], DIGITS[byte & 15]};
  if (!SetSiloValue(u"Identifiers", u"CAT", REG_BINARY, cat, sizeof(cat)) ||
      !installation.SetSiloString(u"Identifiers", u"MID", midText))
    return false;
  const struct {
    const char16_t* id;
    const char16_t* module;
  } objects[] = {{u"{CA8F610F-7F4C-4C40-B435-5A925875B2F9}", u"C:\\bin\\qvProduct.dll"},
                 {u"{26394572-A7A7-4B7C-AEE3-D4887A362675}", u"C:\\bin\\qvProduct.dll"},
                 {u"{6C1EFAC9-15D2-4718-BB99-1CFBB1C1FD0D}", u"C:\\bin\\qvProduct.dll"},
                 {u"{4CC64CC5-0FA0-4816-AE3B-AEB6D2F4D0E4}", u"C:\\bin\\qvSvc.dll"},
                 {u"{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}", u"C:\\bin\\qvSet.dll"},
                 {u"{A91C8C44-02B9-4B02-97B6-6196893C6F2B}", u"C:\\bin\\qvSet.dll"},
                 {u"{39AC6042-D137-4AA1-90BC-DC8AF1AEF700}", u"C:\\bin\\qvSet.dll"}};
  for (const auto& object : objects) {
    if (!installation.SetSiloString(std::u16string(u"OBJID\\") + object.id, u"InProc64", object.module)) return false;
  }
  // The product installed under the product GUID, outside the silo.
  HKEY key = nullptr;
  const char16_t value[] = u"QEL";
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tavrel\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}", 0,
                                   nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, u"PRODUCTID", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS;
}

bool WriteProductSettings(qvinstall::CInstallation& installation) {
  qvp::SetConfigFolder(qvp::ConfigKey::DataDir, (installation.Root() / "data").string());
  std::string library = (installation.BinFolder() / "qvSet.dll").string();
  std::u16string path(library.begin(), library.end());
  // The manager goes before the loader frees the library.
  qv::CModuleLoader loader;
  qv::CObjectPtr<qv::ISettingsManager> settings;
  if (qv::Failed(loader.Load(path.c_str())) ||
      qv::Failed(loader.CreateObject(qv::CLSID_SettingsManager, qv::IID_ISettingsManager, settings.ReceiveVoid()))) {
    std::fprintf(stderr, "qvInstall: the settings library cannot be loaded\n");
    return false;
  }
  struct Value {
    const char16_t* key;
    const char16_t* name;
    const char16_t* text;
    uint32_t number;
  };
  const Value values[] = {{u"QEL\\Product", u"ProductID", nullptr, 1},
                          {u"QEL\\Product", u"HelpFile", u"C:\\bin\\Help.chm", 0},
                          {u"QEL\\Product", u"NameResID", nullptr, 100},
                          {u"QEL\\Product", u"IconResID", nullptr, 200},
                          {u"KVB\\Support\\ProductInformation", u"LayoutType", u"Standard", 0},
                          {u"KVB\\Support\\ProductInformation", u"BuildName", u"QEL-22.15", 0},
                          {u"Dynamic\\QEL\\Settings\\InstOps", u"DisableExtensionFeedback", nullptr, 0},
                          {u"Dynamic\\QEL\\Settings\\InstOps", u"LKWSLayout", nullptr, 0}};
  for (const Value& value : values) {
    qv::CObjectPtr<qv::ISettingsKey> key;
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

bool InstallProduct(qvinstall::CInstallation& installation) {
  return CopyProductFiles(installation) && WriteProductRegistry(installation) && WriteProductSettings(installation);
}

}  // namespace

QV_INSTALL_STEP(product, 50, InstallProduct);
