// The companion-service stand-in as a child process of a test, on the test's private run and data
// folders.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ProductTestSupport.h"
#include "../support/ProgramText.h"

namespace producttest {

#ifdef _WIN32
// The stand-in ends on Ctrl+C, which reaches only processes of the test's console, or with the
// test itself: the child is ended at once, so its exit code is not its own (-1).
inline int EndCompanion(programs::CChild&) { return -1; }
#else
inline int EndCompanion(programs::CChild& child) {
  child.Signal(SIGTERM);
  return child.WaitForExit();
}
#endif

// On any fixture of a private installation (CProductFixture or one built on it).
template <class TBase>
class CCompanionFixtureOn : public TBase {
 protected:
  void SetUp() override {
    TBase::SetUp();
    if (this->HasFatalFailure()) return;
    this->CopyModuleIn("qvIPC");
    UseRunFolder(this->m_root + "/run");
  }
  void TearDown() override {
    Stop();
    LeaveRunFolder();
    TBase::TearDown();
  }

  // Starts the stand-in with the options and waits (generously) for its "ready".
  bool Start(const std::vector<std::string>& options) {
    m_child = StartCompanion(options);
    std::string text;
    return ReadUntil(*m_child, "ready\n", text);
  }
  // The stand-in as a child on this installation's run and data folders.
  std::unique_ptr<programs::CChild> StartCompanion(const std::vector<std::string>& options) const {
    return StartOnFolders(std::string(QV_BIN_DIR) + "/qvCompanion" + QV_PROGRAM_SUFFIX, options);
  }
  // A program as a child on those folders, its traces in the installation's folder.
  std::unique_ptr<programs::CChild> StartOnFolders(const std::string& program,
                                                   const std::vector<std::string>& arguments) const {
    return std::make_unique<programs::CChild>(
        program, arguments, this->m_root + "/companion.trace",
        std::vector<std::string>{"QV_IPC_DIR=" + this->m_root + "/run", "QV_DATA_DIR=" + this->m_root + "/data",
                                 "QV_REGISTRY_DIR=:memory:"});
  }
  // Reads the child's standard output as text (its lines end in "\n") into `text` until it holds
  // `until` (every byte when empty), at most 30 s without output; whether it came.
  static bool ReadUntil(programs::CChild& child, const std::string& until, std::string& text) {
    char byte = 0;
    while ((until.empty() || text.find(until) == std::string::npos) && child.ReadExactly(&byte, 1, 30000))
      testsupport::AppendProgramText(text, &byte, 1);
    return !until.empty() && text.find(until) != std::string::npos;
  }
  // Ends the stand-in; its exit code.
  int Stop() {
    if (!m_child) return -1;
    const int code = EndCompanion(*m_child);
    m_child.reset();
    return code;
  }
  // What "--dump" prints.
  std::string Dump() const {
    std::unique_ptr<programs::CChild> dump = StartCompanion({"--dump"});
    std::string text;
    ReadUntil(*dump, "", text);
    dump->WaitForExit();
    return text;
  }

  std::unique_ptr<programs::CChild> m_child;
};

using CCompanionFixture = CCompanionFixtureOn<CProductFixture>;

}  // namespace producttest
