/*
 * Checks that basic Windows types and calls behave as code written for Windows expects: the last
 * error, type sizes, error conversion, thread ids, the heap and virtual memory. The tests do not
 * depend on each other. Where a thread is involved it is joined before its results are read, so
 * plain variables are enough to carry them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1, so the 0 checked later must come from the new thread.
  DWORD other = 1;
  std::thread([&] {
    other = GetLastError();
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Base, TypesHaveTheWindowsSizes) {
  static_assert(sizeof(WCHAR) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(ULONG_PTR) == 8);
  static_assert(sizeof(GUID) == 16 && sizeof(LARGE_INTEGER) == 8 && sizeof(BOOL) == 4);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  // The code goes into the low 16 bits of 0x80070000, so 8 gives 0x80070008; 0 is the exception
  // and stays S_OK.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), static_cast<HRESULT>(0x80070008));
}

TEST(Base, ThreadIdsDifferBetweenThreads) {
  DWORD mine = GetCurrentThreadId();
  DWORD theirs = 0;
  std::thread([&] { theirs = GetCurrentThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine, GetCurrentThreadId());
}

TEST(Heap, ZeroedBlocksReportTheirHeldSize) {
  auto* p = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 200));
  ASSERT_NE(p, nullptr);
  // The heap may hold more than the 200 bytes asked for, and the zeroing has to cover that surplus
  // too. After growing, the check goes on from this size up to 5000.
  SIZE_T size = HeapSize(GetProcessHeap(), 0, p);
  EXPECT_GE(size, 200u);
  for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
  p = static_cast<unsigned char*>(HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, p, 5000));
  ASSERT_NE(p, nullptr);
  for (SIZE_T i = size; i < 5000; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 10), nullptr);
}

TEST(VirtualMemory, WholePagesAndReleaseBySizeZero) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  ASSERT_GT(si.dwPageSize, 0u);
  void* p = VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  static_cast<char*>(p)[si.dwPageSize - 1] = 1;  // the whole page is usable
  // MEM_RELEASE takes size 0 alone. The refused call leaves the block allocated, so the next
  // release still succeeds and the one after it fails.
  EXPECT_FALSE(VirtualFree(p, 10, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}
