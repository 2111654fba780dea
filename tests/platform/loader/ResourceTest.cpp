/*
 * Checks the resource functions against a module whose embedded files also lie on disk as sources,
 * so what a lookup returns can be compared byte for byte. The fixture maps the drive and loads the
 * module before each test and frees it afterwards, and the tests share that one handle. They go
 * from lookups that succeed, through the distinct errors of a miss, to string tables, enumeration
 * and modules opened as data only.
 */
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string ReadSource(const char* name) {
  std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the whole chain of find, load and lock, and the two marker texts tell which end of it
// failed. The length comes from SizeofResource because a resource has no terminator and a binary
// one may hold zero bytes. The returned string is a copy, so it stays valid after the module is
// freed.
std::string ResourceText(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return "<none>";
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  return data ? std::string(data, SizeofResource(module, found)) : "<unloadable>";
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MapTestDrive();
    m_module = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
    // A fatal failure in SetUp keeps the test body from running with a null handle.
    ASSERT_NE(m_module, nullptr);
  }
  void TearDown() override { FreeLibrary(m_module); }
  HMODULE m_module = nullptr;
};

TEST_F(ResourceTest, EmbeddedFilesReadBackByTypeAndName) {
  const std::string html = ReadSource("page.html"), blob = ReadSource("blob.bin");
  EXPECT_EQ(ResourceText(m_module, TEXT("page.html"), RT_HTML), html);
  EXPECT_EQ(ResourceText(m_module, TEXT("PAGE.HTML"), RT_HTML), html) << "names compare without regard to case";
  EXPECT_EQ(ResourceText(m_module, MAKEINTRESOURCEW(7), RT_RCDATA), blob);
  EXPECT_EQ(ResourceText(m_module, TEXT("#7"), RT_RCDATA), blob) << "\"#7\" names the number 7";
  EXPECT_EQ(ResourceText(m_module, TEXT("logo"), TEXT("GRAPHICS")), blob);
  // FindResourceExW takes the type before the name, the reverse of FindResourceW. MAKELANGID(9, 1)
  // is 1 << 10 | 9 = 0x0409, US English.
  HRSRC english = FindResourceExW(m_module, RT_HTML, TEXT("page.html"), MAKELANGID(9, 1));
  EXPECT_NE(english, nullptr);
}

TEST_F(ResourceTest, MissingResourcesGiveTheirErrors) {
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    // The error tells how far the search got: the type is looked up first, then the name within
    // it. The last two rows use types that do exist, once with a text name and once with a number.
    DWORD error;
  } cases[] = {{TEXT("page.html"), RT_MANIFEST, ERROR_RESOURCE_TYPE_NOT_FOUND},
               {TEXT("other.html"), RT_HTML, ERROR_RESOURCE_NAME_NOT_FOUND},
               {MAKEINTRESOURCEW(8), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND}};
  for (const Case& c : cases) {
    EXPECT_EQ(FindResourceW(m_module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Type and name both exist here, so only the language, 0x0407, can fail.
  EXPECT_EQ(FindResourceExW(m_module, RT_HTML, TEXT("page.html"), MAKELANGID(7, 1)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  EXPECT_EQ(LoadResource(m_module, reinterpret_cast<HRSRC>(&cases)), nullptr) << "a handle from elsewhere";

  // A module with no resources at all gives a fourth error, different from that of a missing type.
  HMODULE plain = LoadLibraryW(TEXT("T:\\QvPlain.dll"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(FindResourceW(plain, TEXT("page.html"), RT_HTML), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  FreeLibrary(plain);
}

// Strings are stored in blocks of 16: an id lies in block id / 16 + 1 at slot id % 16. So 17 is
// slot 1 of block 2 and 31 is its last slot, 15. Id 2 is an unused slot of block 1, while 999
// would need block 63, which the module lacks; both give length 0.
TEST_F(ResourceTest, LoadStringReadsTheStringTables) {
  WCHAR buffer[64];
  struct Case {
    UINT id;
    std::basic_string<WCHAR> text;
  } cases[] = {
      {1, TEXT("first")}, {17, TEXT("seventeen")}, {31, TEXT("last of block two")}, {2, TEXT("")}, {999, TEXT("")}};
  for (const Case& c : cases) {
    int length = LoadStringW(m_module, c.id, buffer, 64);
    EXPECT_EQ(std::basic_string<WCHAR>(buffer, static_cast<size_t>(length)), c.text) << c.id;
  }
  // The size counts the terminator, so 4 leaves room for three characters and the text is cut to
  // fit.
  EXPECT_EQ(LoadStringW(m_module, 17, buffer, 4), 3);
  EXPECT_EQ(std::basic_string<WCHAR>(buffer), TEXT("sev"));
  // With size 0 the function stores a pointer to the string inside the module instead of copying
  // it. That text has no terminator, so the returned length must bound every read.
  const WCHAR* direct = nullptr;
  EXPECT_EQ(LoadStringW(m_module, 1, reinterpret_cast<LPWSTR>(&direct), 0), 5);
  EXPECT_EQ(std::basic_string<WCHAR>(direct, 5), TEXT("first"));
}

TEST_F(ResourceTest, EnumeratesTypesAndNames) {
  std::vector<std::basic_string<WCHAR>> types;
  EnumResourceTypesW(
      m_module,
      [](HMODULE, LPWSTR type, LONG_PTR param) -> BOOL {
        auto* out = reinterpret_cast<std::vector<std::basic_string<WCHAR>>*>(param);
        // A type is either a small number carried in the pointer value or a real string. The test
        // must come first, as reading a number such as 16 as an address would crash.
        out->push_back(IS_INTRESOURCE(type) ? TEXT("#") + Wide(std::to_string(reinterpret_cast<ULONG_PTR>(type)))
                                            : std::basic_string<WCHAR>(type));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&types));
  // The vectors are compared whole, so the order counts too. The named type keeps its stored
  // spelling here, although the lookup by GRAPHICS also finds it.
  EXPECT_EQ(types, (std::vector<std::basic_string<WCHAR>>{TEXT("#16"), TEXT("#23"), TEXT("#10"), TEXT("Graphics"),
                                                          TEXT("#6")}));

  std::vector<std::basic_string<WCHAR>> names;
  EXPECT_TRUE(EnumResourceNamesW(
      m_module, RT_STRING,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        // The names of string tables are block numbers, never text, so they convert without a
        // check. Ids 1, 17 and 31 need just blocks 1 and 2.
        reinterpret_cast<std::vector<std::basic_string<WCHAR>>*>(param)->push_back(
            Wide(std::to_string(reinterpret_cast<ULONG_PTR>(name))));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&names)));
  EXPECT_EQ(names, (std::vector<std::basic_string<WCHAR>>{TEXT("1"), TEXT("2")}));
}

TEST_F(ResourceTest, DataFileModuleGivesResourcesButNoCode) {
  HMODULE data =
      LoadLibraryExW(TEXT("T:\\QvPinned.dll"), nullptr, LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(data, nullptr);
  // The set lowest bit marks a handle opened as data; the base address of a mapped image is
  // page-aligned and has that bit clear.
  EXPECT_NE(reinterpret_cast<ULONG_PTR>(data) & 1, 0u);
  EXPECT_EQ(GetProcAddress(data, "QvTestAdd"), nullptr);
  EXPECT_EQ(FindResourceW(data, TEXT("page.html"), RT_HTML), nullptr) << "the pinned module carries no resources";
  EXPECT_TRUE(FreeLibrary(data));

  // A module already loaded as an image is handed out as it is; the data copy of another file is not.
  std::string copy = TestModulePath("ResourceCopy.loc");
  // Copying the module under a new name gives a file that is not loaded as an image, yet has the
  // same resources.
  std::ifstream in(TestModulePath("QvTestMod.so"), std::ios::binary);
  std::ofstream(copy, std::ios::binary) << in.rdbuf();
  HMODULE loc =
      LoadLibraryExW(TEXT("T:\\ResourceCopy.loc"), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(ResourceText(loc, TEXT("page.html"), RT_HTML), ReadSource("page.html"));
  WCHAR text[16];
  EXPECT_EQ(LoadStringW(loc, 17, text, 16), 9);
  EXPECT_EQ(GetModuleHandleW(TEXT("ResourceCopy.loc")), nullptr) << "a data file runs nothing";
  EXPECT_TRUE(FreeLibrary(loc));
  remove(copy.c_str());
}

}  // namespace
