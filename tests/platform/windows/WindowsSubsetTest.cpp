// The pieces the platform library adds to the system on Windows.
#include <windows.h>
#include <stdlib.h>
#include <qvplatform/faultthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Counts handler calls, so that a test can tell that _invalid_parameter_noinfo reached the
// installed handler and came back. The fault thread test below shares no state with it.
int g_calls = 0;

void __cdecl CountingHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) { ++g_calls; }

TEST(InvalidParameter, NoInfoCallsTheInstalledHandlerAndReturns) {
  _invalid_parameter_handler previous = _set_invalid_parameter_handler(CountingHandler);
  g_calls = 0;
  _invalid_parameter_noinfo();
  _invalid_parameter_noinfo();
  EXPECT_EQ(g_calls, 2);
  // The handler is set for the whole process, so the earlier one is put back for later tests.
  _set_invalid_parameter_handler(previous);
}

TEST(FaultThread, OutsideTheFilterIsTheCallingThread) {
  EXPECT_EQ(qvp::GetReportingThreadId(), GetCurrentThreadId());
  DWORD other = 0, reported = 0;
  std::thread([&] {
    other = GetCurrentThreadId();
    reported = qvp::GetReportingThreadId();
  }).join();
  EXPECT_EQ(reported, other);
  // The calling thread is still alive, so its id cannot have been reused for the other.
  EXPECT_NE(other, GetCurrentThreadId());
}

}  // namespace
