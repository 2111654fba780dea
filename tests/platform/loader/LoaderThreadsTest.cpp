/*
 * Eight threads load, call and free the same test module at once, fifty rounds each. They start
 * together from one line and report through one atomic counter, so the checks run on the main
 * thread once every worker is joined. The final lookup by name shows whether any reference was
 * left over.
 */
#include "LoaderTestSupport.h"
#include "../../support/StartLine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using AddFn = int (*)(int, int);

TEST(LoaderThreads, ConcurrentLoadsAndFreesKeepTheCountRight) {
  MapTestDrive();
  constexpr int THREADS = 8;
  testsupport::CStartLine start(THREADS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      start.ArriveAndWait();
      for (int i = 0; i < 50; ++i) {
        HMODULE module = LoadLibraryW(TEXT("T:\\QvTestMod.dll"));
        auto add = module ? reinterpret_cast<AddFn>(GetProcAddress(module, "QvTestAdd")) : nullptr;
        HMODULE again = nullptr;
        // GetModuleHandleExW without the unchanged-refcount flag adds a reference, so a good round
        // frees twice: again here, module below.
        bool ok = add != nullptr && add(1, 2) == 3 &&
                  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(add), &again) &&
                  again == module && FreeLibrary(again);
        if (!ok) ++failures;
        if (module) FreeLibrary(module);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetModuleHandleW(TEXT("QvTestMod.dll")), nullptr) << "every reference was given back";
}

}  // namespace
