// qvInstall refuses arguments it does not know, and makes nothing then.
#include "ProgramTestSupport.h"

using namespace programs;

// Runs qvInstall six times with arguments it must refuse, and expects exit code 2 each time: an
// extension id in capitals, one with a letter past p, one too short, an unknown option, no folder,
// and two folders. The valid folder is the same in each case, so one check at the end covers them
// all.
TEST(Install, RefusesArgumentsItDoesNotKnow) {
  CFolder folder;
  const fs::path root = folder.Path() / "install";
  struct Case {
    std::vector<std::string> arguments;
    bool withFolder;
  };
  for (const Case& c : std::vector<Case>{{{"--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, true},
                                         {{"--extension-id", "abcdefghijklmnopabcdefghijklmnoq"}, true},
                                         {{"--extension-id", "abc"}, true},
                                         {{"--unknown"}, true},
                                         {{}, false},
                                         {{"one", "two"}, false}}) {
    CFolder traces;
    std::vector<std::string> arguments = c.arguments;
    if (c.withFolder) arguments.push_back(root.string());
    CChild child(ProgramFile(QV_BIN_DIR, "qvInstall"), arguments, traces.Path() / "trace.txt");
    child.CloseInput();
    EXPECT_EQ(child.WaitForExit(), 2) << (c.arguments.empty() ? std::string("(none)") : c.arguments[0]);
  }
  EXPECT_FALSE(fs::exists(root));
}
