/*
 * Checks that eight threads making the first searches after a reset all get the right answer. That
 * answer needs both map files: 0c0a has no module, maplngid.dat turns it into 0409, and
 * Langver.map sends 409 to alt, where alt/09/01/mod.loc lies.
 */
#include "LanguageTestSupport.h"
#include "../../support/StartLine.h"
#include "qvKorLanguageInfoBase.h"
#include "qvKorResourceModuleLocatorBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include "qvWString.h"

namespace {

namespace fs = std::filesystem;
using Locator = qv::CResourceModuleLocatorBase;

TEST(LanguageThreads, FirstSearchesOnManyThreadsAgreeWhileTheCachesFill) {
  const fs::path base = fs::temp_directory_path() / ("qvlang-threads-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(base);
  fs::create_directories(base / "alt" / "09" / "01");
  std::ofstream(base / "alt" / "09" / "01" / "mod.loc") << "x";
  std::ofstream(base / "Langver.map") << "409=alt\r\n";
  std::ofstream(base / "maplngid.dat") << "0c0a 0409,";
  const std::string narrowBase = base.string();
  const qv::WString wideBase(narrowBase.begin(), narrowBase.end());
  langtest::UseUILanguages(0x0C0A, 0x0C0A);

  for (int round = 0; round < 5; ++round) {
    // Each round starts with empty caches, so the race to fill them is run five times. No search
    // may be running here.
    Locator::ResetForTest();
    constexpr int THREADS = 8;
    testsupport::CStartLine start(THREADS);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        start.ArriveAndWait();
        for (int i = 0; i < 20; ++i) {
          CStringW path;
          LANGID language = 0;
          if (!Locator::FindResourceModule(wideBase.c_str(), TEXT("mod.loc"), path, &language) || language != 0x0409)
            ++wrong;
        }
      });
    }
    // The threads hold references to this round's locals, so they must end before those go and
    // before the next reset.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
  }
  langtest::UseUILanguages(0, 0);
  fs::remove_all(base);
}

}  // namespace
