// The project's own toolbar pages, sheets and images are in the built module, byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "qvWString.h"

// The check runs from the folder to the module: a file that is missing or differs fails, while an
// extra resource in the module goes unnoticed.
TEST(ModuleResources, EveryResourceFileIsEmbeddedAsHtml) {
  WCHAR path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  ASSERT_GT(length, 0u);
  qv::WString file(path, length);
  // The separator is kept, so C:\out\tests.exe becomes C:\out\qvSvcChromiumPlugin.dll.
  file = file.substr(0, file.find_last_of(TEXT("/\\")) + 1) + TEXT("qvSvcChromiumPlugin.dll");
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();

  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QV_RESOURCES_DIR)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::string name = entry.path().filename().string();
    // The lookup uses the upper-cased name, page.html as PAGE.HTML. The unsigned char parameter
    // keeps toupper within its defined range for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    const qv::WString wide(name.begin(), name.end());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    HRSRC found = FindResourceW(module, wide.c_str(), RT_HTML);
    ASSERT_NE(found, nullptr) << name;
    HGLOBAL loaded = LoadResource(module, found);
    ASSERT_NE(loaded, nullptr) << name;
    const DWORD size = SizeofResource(module, found);
    const char* data = static_cast<const char*>(LockResource(loaded));
    ASSERT_NE(data, nullptr) << name;
    // The length is passed, so zero bytes inside an image are compared too instead of ending the
    // string.
    EXPECT_EQ(std::string(data, size), expected) << name;
    ++files;
  }
  // With an empty folder the loop would pass without comparing anything; this lower bound prevents
  // that.
  EXPECT_GE(files, 14);
  EXPECT_TRUE(FreeLibrary(module));
}
