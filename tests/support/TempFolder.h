// A fresh folder below the system's temporary folder, for one test's files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testsupport {

// The folder's path ("" when none could be made). Creating a folder fails where one exists, so
// tests running side by side never share one.
inline std::string MakeTempFolder(const char* prefix) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s%08x", prefix, static_cast<unsigned>(random()));
    const fs::path folder = base / name;
    if (fs::create_directory(folder, error)) {
      const std::u8string text = folder.u8string();
      return std::string(text.begin(), text.end());
    }
  }
  return {};
}

}  // namespace testsupport
