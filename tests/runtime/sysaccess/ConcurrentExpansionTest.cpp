/*
 * Lets many threads use the silo settings and the path expansion map for the first time at once.
 * One test checks that all threads get the same complete result, the other that the two locks
 * involved cannot block each other. Both first write the silo's ini file and its map key, on which
 * the expansions depend.
 */
#include "SiloTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include "qvWString.h"

class ConcurrentExpansion : public CSiloFixture {
 protected:
  // The silo's isolate.ini and its expansion map, with INSTALLDIR64 in it.
  void WriteSiloAndMap() {
    WriteIni("Program Files/Korvane", Ini(kSilo));
    qv::WString map = TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Quillon\\PathExpansionMap");
    HKEY key = nullptr;
    // The map is created in the 32-bit registry view, as in the other expansion tests.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, map.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const qv::WString value = TEXT("C:\\Korvane");
    // The size is in bytes and includes the terminator: 10 characters plus 1, times 2, gives 22.
    ASSERT_EQ(RegSetValueExW(key, TEXT("INSTALLDIR64"), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(ConcurrentExpansion, FirstUseFromManyThreadsFindsOneSiloAndOneMap) {
  ASSERT_NO_FATAL_FAILURE(WriteSiloAndMap());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own slot without a lock and no slot
  // moves.
  std::vector<qv::WString> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      CStringW out;
      for (int i = 0; i < 20; ++i) {
        if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLDIR64%\\%COMMON_SILO_DATA%"), out)) {
          // A failure is left as text in the slot, so the comparison after the joins reports which
          // kind it was.
          results[t] = TEXT("no expansion");
          return;
        }
        if (qv::CSiloInfo::GetSiloDataFolder()[0] == 0) {
          results[t] = TEXT("no silo data folder");
          return;
        }
      }
      results[t] = out.GetString();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results)
    EXPECT_EQ(result, TEXT("C:\\Korvane\\") + Drive(TEXT("\\data\\ProgramData\\Korvane\\")) + SiloWide());
}

// The silo settings and the expansion map each have a lock, and building the silo data folder
// expands a path: first uses that meet in either order must not wait on each other.
TEST_F(ConcurrentExpansion, FirstUsesInEitherOrderDoNotDeadlock) {
  ASSERT_NO_FATAL_FAILURE(WriteSiloAndMap());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> failures{0};
  // The rounds have a thread of their own so that the test can stop waiting for them if they hang.
  std::thread rounds([&] {
    for (int round = 0; round < 300; ++round) {
      // Both resets make every round a first use again. They run while no worker exists, since the
      // previous round has joined all of its own.
      qv::CSiloInfo::ResetForTest();
      qv::CPathExpansion::ResetForTest();
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
          CStringW out;
          // Four odd threads enter through the silo settings and four even ones through the map,
          // so the locks are approached from both sides.
          const bool ok = t % 2 ? qv::CSiloInfo::GetSiloDataFolder()[0] != 0
                                : qv::CPathExpansion::ExpandPath(TEXT("%COMMON_SILO_DATA%"), out) != FALSE;
          if (!ok) ++failures;
        });
      }
      for (auto& thread : threads) thread.join();
    }
    SetEvent(done);
  });
  if (WaitForSingleObject(done, 120000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "first uses of the silo settings and the expansion map wait on each other";
    // abort does not have to flush stdio buffers, so without this the failure message could be
    // lost.
    fflush(stdout);
    std::abort();  // the stuck threads cannot be joined
  }
  rounds.join();
  CloseHandle(done);
  EXPECT_EQ(failures.load(), 0);
}
