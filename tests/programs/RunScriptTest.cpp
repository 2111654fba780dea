// scripts/run's main job on an installation (scripts/run-installation, what scripts/run runs once
// it has built): it registers the host manifest, starts the companion services and the service
// host, says what runs and what to do next, and SIGINT to the script's own id stops everything as
// Ctrl+C does.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include "ProgramTestSupport.h"

namespace {

using namespace programs;

// Processes whose program lies in `folder`, by id.
std::vector<pid_t> ProgramsRunningFrom(const fs::path& folder) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error);
    if (!error && exe.string().rfind(folder.string(), 0) == 0) found.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return found;
}

// Whatever the test's end, nothing of the installation outlives it.
struct CEndPrograms {
  fs::path folder;
  ~CEndPrograms() {
    for (pid_t pid : ProgramsRunningFrom(folder)) kill(pid, SIGKILL);
  }
};

}  // namespace

TEST(RunScript, SaysWhatRunsAndWhatNextAndSigintToItStopsEverything) {
  CFolder folder;
  const fs::path root = folder.Path() / "install";
  ASSERT_EQ(RunInstall(root), 0);
  const fs::path run = folder.Path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  CChild script(fs::path(QV_SOURCE_DIR) / "scripts" / "run-installation", {root.string()}, folder.Path() / "trace.txt",
                {"QV_IPC_DIR=" + run.string(), "XDG_CONFIG_HOME=" + (folder.Path() / "config").string(),
                 "ASAN_OPTIONS=detect_leaks=0"});
  CEndPrograms end{root / "bin"};
  ASSERT_TRUE(script.Started());
  std::string output, line;
  for (char c = 0; script.ReadExactly(&c, 1, 60000);) {
    if (c != '\n') {
      line += c;
      continue;
    }
    output += line + "\n";
    if (line.rfind("next:", 0) == 0) break;
    line.clear();
  }
  ASSERT_EQ(line.rfind("next:", 0), 0u) << output;
  EXPECT_TRUE(
      fs::is_regular_file(folder.Path() / "config" / "chromium" / "NativeMessagingHosts" / "com.korvane.qv_nmh.json"));
  EXPECT_NE(output.find("qvCompanion: "), std::string::npos) << output;
  EXPECT_NE(output.find("qvUserSessionHost: the browser-integration module serves"), std::string::npos) << output;
  EXPECT_NE(line.find("scripts/run --browser"), std::string::npos) << line;
  EXPECT_EQ(ProgramsRunningFrom(root / "bin").size(), 2u);

  script.Signal(SIGINT);
  EXPECT_EQ(script.WaitForExit(60000), 0) << output;
  EXPECT_TRUE(ProgramsRunningFrom(root / "bin").empty());
  EXPECT_NE(ReadWhole(folder.Path() / "trace.txt").find("qvUserSessionHost.cpp:6 stopped"), std::string::npos);
}
