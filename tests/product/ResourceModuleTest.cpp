// The resource module on the installation's trusted resource files.
#include <gtest/gtest.h>

#include <fstream>

#include "ProductTestSupport.h"
#include "ResourceModule.h"
#include "qvWString.h"

namespace {

using producttest::CProductFixture;

// Loads a resource file by path, or attaches to a module already loaded, and then lists, copies,
// saves and extracts its resources. Loading is refused unless the path is absolute, on the right
// drive and in the trust list, so the fixture's installation has to supply the file. Files written
// to disk are marked by appending text, and a second save or extraction must leave the mark in
// place.
class ResourceModuleTest : public CProductFixture {
 protected:
  // The UI module: HTML pages, a named type and version information.
  qv::WString UiModule() const { return Mui() + TEXT("\\09\\01\\zrUICtlr.loc"); }
  // Takes ownership of the BSTR and frees it, so a caller must not use it again. A null BSTR gives
  // an empty string, and each character is cut to one byte, which is enough for the ASCII names
  // compared here.
  static std::string Text(BSTR text) {
    std::string out;
    for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) out += static_cast<char>(*c);
    SysFreeString(text);
    return out;
  }
};

TEST_F(ResourceModuleTest, RelativeOtherDriveAndUntrustedFilesAreRefused) {
  CResourceModule module;
  EXPECT_EQ(module.Load(nullptr), E_INVALIDARG);
  EXPECT_EQ(module.Load(TEXT("wnRes.loc")), E_INVALIDARG);
  qvp::SetDriveFolder('D', m_root + "/d");
  CopyIn(std::string(QV_PRODUCT_FILES_DIR) + "/zrUICtlr.loc", "d/zrUICtlr.loc");
  EXPECT_FALSE(module.IsTrustedPath(TEXT("D:\\zrUICtlr.loc")));
  // The folder does not matter to this check: the file name and the drive are enough, whereas the
  // same name on D: is refused above.
  EXPECT_TRUE(module.IsTrustedPath((m_driveC + TEXT("\\Elsewhere\\zrUICtlr.loc")).c_str()));
  // Same drive, but not in the trust list under that name.
  CopyIn(std::string(QV_PRODUCT_FILES_DIR) + "/zrUICtlr.loc", "Elsewhere/renamed.loc");
  EXPECT_EQ(module.Load((m_driveC + TEXT("\\Elsewhere\\renamed.loc")).c_str()), E_INVALIDARG);
  BSTR types = nullptr;
  EXPECT_EQ(module.EnumTypes(&types), E_FAIL);  // nothing set
}

TEST_F(ResourceModuleTest, ReadsCopiesListsSavesAndExtracts) {
  CResourceModule module;
  ASSERT_EQ(module.Load(UiModule().c_str()), S_OK);
  BSTR types = nullptr;
  ASSERT_EQ(module.EnumTypes(&types), S_OK);
  std::string list = Text(types);
  EXPECT_NE(list.find("RT_HTML"), std::string::npos) << list;
  EXPECT_NE(list.find("PNG"), std::string::npos) << list;
  EXPECT_NE(list.find("RT_VERSION"), std::string::npos) << list;
  BYTE* copy = nullptr;
  DWORD size = 0;
  ASSERT_EQ(module.GetResourceCopy(TEXT("TEN.BIN"), RT_RCDATA, &copy, &size), S_OK);
  EXPECT_EQ(size, 11u);
  // The size of 11 includes this last byte, index 10, which has to be zero. The copy belongs to
  // the caller and is freed with delete[].
  EXPECT_EQ(copy[10], 0);
  delete[] copy;
  EXPECT_EQ(module.GetResourceCopy(TEXT("MISSING"), RT_RCDATA, &copy, &size), E_INVALIDARG);
  std::string file = m_root + "/saved.html";
  qv::WString path = producttest::Wide(file);
  EXPECT_EQ(module.SaveResourceToFile(path.c_str(), TEXT("ZRTOOLBARBASE.HTML"), RT_HTML, false), S_OK);
  std::ofstream(file, std::ios::app) << "mine";
  // S_FALSE says that the file was already there and was kept. The temporary stream above closes
  // at the end of its statement, so the mark is on disk before this call.
  EXPECT_EQ(module.SaveResourceToFile(path.c_str(), TEXT("ZRTOOLBARBASE.HTML"), RT_HTML, false), S_FALSE);
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("mine"), std::string::npos);

  BSTR folder = nullptr;
  ASSERT_EQ(module.GetExtractionFolder(&folder), S_OK);
  std::string extraction = Text(folder);
  EXPECT_NE(extraction.find("\\Graphics\\zrUICtlr"), std::string::npos) << extraction;
  EXPECT_EQ(module.ExtractResources(TEXT("TOOLBAR"), RT_HTML), S_OK);
  std::string extracted = m_root + "/Program Files/Korvane/bin/Lang/09/01/Graphics/zrUICtlr/zrtoolbarbase.html";
  EXPECT_TRUE(std::filesystem::exists(extracted));
  // The filter is matched inside the name: TOOLBAR picks ZRTOOLBARBASE.HTML, written in lower
  // case, and passes over INFOBAR.HTML.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/Program Files/Korvane/bin/Lang/09/01/Graphics/zrUICtlr/infobar.html"));
  std::ofstream(extracted, std::ios::app) << "edited";
  EXPECT_EQ(module.ExtractResources(TEXT("toolbar"), RT_HTML), S_OK);
  std::ifstream again(extracted);
  std::string content((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("edited"), std::string::npos);
}

TEST_F(ResourceModuleTest, AttachReadsALoadedModuleAndNamesItsFile) {
  HMODULE loaded = LoadLibraryExW(UiModule().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(loaded, nullptr);
  {
    // The scope destroys the module object before FreeLibrary below, whose success then shows that
    // the object did not release the handle itself.
    CResourceModule module;
    EXPECT_EQ(module.Attach(nullptr), E_INVALIDARG);
    ASSERT_EQ(module.Attach(loaded), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(module.GetModuleFileName(&name), S_OK);
    EXPECT_EQ(Text(name), "zrUICtlr.loc");
    BSTR names = nullptr;
    ASSERT_EQ(module.EnumNames(RT_HTML, &names), S_OK);
    EXPECT_EQ(Text(names), "ZRTOOLBARBASE.HTML;INFOBAR.HTML");  // in the module's order
  }
  EXPECT_TRUE(FreeLibrary(loaded));  // attached, not owned
}

}  // namespace
