// What the program tests share: a private folder, a fresh installation made by qvInstall (and a
// copy of it elsewhere), and child processes of the installation's programs with pipes for their
// standard input and output.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "qvWString.h"

namespace programs {

namespace fs = std::filesystem;

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A program of the build or of an installation by its name, with the extension this test's own
// program has ("qvInstall.exe" on Windows).
inline fs::path ProgramFile(const fs::path& folder, const std::string& name) {
  WCHAR self[MAX_PATH * 4] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return folder / (name + fs::path(qv::WString(self, length)).extension().string());
}

// A folder of its own in the temporary folder, removed with everything in it.
class CFolder {
 public:
  CFolder() {
    static std::atomic<unsigned> s_count{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      const fs::path path =
          fs::temp_directory_path() / ("qvprog-" + std::to_string(random()) + "-" + std::to_string(++s_count));
      std::error_code error;
      if (fs::create_directory(path, error)) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
        m_path = path;
      }
    }
  }
  ~CFolder() {
    std::error_code error;
    if (!m_path.empty()) fs::remove_all(m_path, error);
  }
  CFolder(const CFolder&) = delete;
  CFolder& operator=(const CFolder&) = delete;
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

// qvInstall of the build run into `target` with `arguments`; its exit code.
inline int RunInstall(const fs::path& target, std::vector<std::string> arguments = {},
                      const fs::path& program = ProgramFile(QV_BIN_DIR, "qvInstall")) {
  CFolder traces;
  arguments.push_back(target.string());
  CChild child(program, arguments, traces.Path() / "trace.txt");
  if (!child.Started()) return -2;
  child.CloseInput();
  return child.WaitForExit(60000);
}

}  // namespace programs
