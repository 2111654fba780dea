#include "SiloTestSupport.h"

#include <thread>
#include <vector>
#include "qvWString.h"

using ConcurrentExpansion = CSiloFixture;

TEST_F(ConcurrentExpansion, FirstUseFromManyThreadsFindsOneSiloAndOneMap) {
  WriteIni("Program Files/Korvane", Ini(kSilo));
  qv::WString map = TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\Quillon\\PathExpansionMap");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, map.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const qv::WString value = TEXT("C:\\Korvane");
  ASSERT_EQ(RegSetValueExW(key, TEXT("INSTALLDIR64"), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::vector<std::thread> threads;
  std::vector<qv::WString> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      CStringW out;
      for (int i = 0; i < 20; ++i) {
        if (!qv::CPathExpansion::ExpandPath(TEXT("%INSTALLDIR64%\\%COMMON_SILO_DATA%"), out)) return;
        if (qv::CSiloInfo::GetSiloDataFolder()[0] == 0) return;
      }
      results[t] = out.GetString();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results)
    EXPECT_EQ(result, TEXT("C:\\Korvane\\") + Drive(TEXT("\\data\\ProgramData\\Korvane\\")) + SiloWide());
}
