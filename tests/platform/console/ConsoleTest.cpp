// Standard handles as pipes and console control handlers. Each case runs in a fresh child process
// (a death test in the thread-safe style re-runs the program), since both are process-wide and
// the standard handles are made once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class Console : public ::testing::Test {
 protected:
  // Set before the test body, because EXPECT_EXIT reads the style at the moment it starts the
  // child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child with `code` when the condition does not hold, so the parent names the check.
void Check(bool condition, int code) {
  // _exit skips exit handlers and static destructors, which could hang or fail in a child that
  // stops half-way. The parent expects 0; codes 90 and 91 stand for failed preparation.
  if (!condition) _exit(code);
}

// Makes a pipe end the standard stream `fd` and closes the original descriptor, so the stream has
// a single copy. A copy left open on the write side would keep the reader from seeing the end. It
// has to run before GetStdHandle is asked for that stream, and pipeEnd must differ from fd, or
// close would shut the stream itself.
void MovePipeTo(int pipeEnd, int fd) {
  Check(dup2(pipeEnd, fd) == fd, 90);
  close(pipeEnd);
}

// Created by a test before it adds Taking, which signals it. The values below are written on
// another thread and read by the test, hence the atomics.
HANDLE g_event = nullptr;
// Starts at a value that is no control event, since CTRL_C_EVENT is 0 and a zero here would look
// like a delivered one.
std::atomic<DWORD> g_seen{~0u};
std::atomic<DWORD> g_thread{0};
// Hands out call numbers from 1, so a "called at" value of 0 means that the routine has not run.
std::atomic<int> g_order{0};
std::atomic<int> g_firstCalledAt{0};
std::atomic<int> g_secondCalledAt{0};

// Records the event, the thread and the call number before SetEvent, so a test that wakes from its
// wait reads finished values. TRUE ends the search for a routine.
BOOL WINAPI Taking(DWORD type) {
  g_seen = type;
  g_thread = GetCurrentThreadId();
  g_firstCalledAt = ++g_order;
  SetEvent(g_event);
  return TRUE;
}
// FALSE passes the event on to the routine added before this one, or to the default action when
// there is none. It does not signal g_event.
BOOL WINAPI Passing(DWORD) {
  g_secondCalledAt = ++g_order;
  return FALSE;
}

}  // namespace

// An unknown number gives INVALID_HANDLE_VALUE with an error, while a known stream that is not
// open gives null. Descriptor 2 is closed before the error handle is first asked for, since a
// handle made earlier would be handed out again.
TEST_F(Console, GetStdHandleGivesOneHandlePerStreamAndRefusesOtherNumbers) {
  EXPECT_EXIT(
      {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        Check(in != nullptr && in != INVALID_HANDLE_VALUE, 1);
        Check(GetStdHandle(STD_INPUT_HANDLE) == in, 2);
        Check(GetStdHandle(STD_OUTPUT_HANDLE) != in, 3);
        SetLastError(0);
        Check(GetStdHandle(7) == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_HANDLE, 4);
        close(2);
        Check(GetStdHandle(STD_ERROR_HANDLE) == nullptr, 5);  // no such stream
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Data still in the pipe comes first: the read asks for 100 bytes and returns 3. After the write
// end is closed the next read fails with ERROR_BROKEN_PIPE. The count starts at 77 and must be 3
// and then 0, so both reads have to set it.
TEST_F(Console, APipeReadGivesWhatIsThereThenBrokenPipeAtItsEnd) {
  EXPECT_EXIT(
      {
        int p[2];
        Check(pipe(p) == 0, 90);
        MovePipeTo(p[0], 0);
        Check(write(p[1], "abc", 3) == 3, 91);
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[100];
        DWORD read = 77;
        Check(ReadFile(in, buffer, sizeof buffer, &read, nullptr) == TRUE, 1);
        Check(read == 3 && std::string(buffer, 3) == "abc", 2);  // a partial read, not a wait for 100
        close(p[1]);
        SetLastError(0);
        Check(ReadFile(in, buffer, sizeof buffer, &read, nullptr) == FALSE, 3);
        Check(GetLastError() == ERROR_BROKEN_PIPE && read == 0, 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The read end is closed before the write, which would normally raise SIGPIPE and end the process.
// Leaving with code 0 shows that it did not, and the count has to go from 5 to 0 although the call
// fails.
TEST_F(Console, AWriteWithoutReaderFailsWithNoDataAndTheProcessLives) {
  EXPECT_EXIT(
      {
        int p[2];
        Check(pipe(p) == 0, 90);
        MovePipeTo(p[1], 1);
        close(p[0]);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD written = 5;
        SetLastError(0);
        Check(WriteFile(out, "x", 1, &written, nullptr) == FALSE, 1);  // no SIGPIPE
        Check(GetLastError() == ERROR_NO_DATA && written == 0, 2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The second read returns 0 because CloseHandle shut the last copy of the write end; MovePipeTo
// had already closed the other. The handle is dead from then on, and a write to it is refused
// instead of reaching a descriptor that might be reused.
TEST_F(Console, ClosingTheOutputHandleEndsTheStreamForItsReader) {
  EXPECT_EXIT(
      {
        int p[2];
        Check(pipe(p) == 0, 90);
        MovePipeTo(p[1], 1);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD written = 0;
        Check(WriteFile(out, "hello", 5, &written, nullptr) == TRUE && written == 5, 1);
        Check(CloseHandle(out) == TRUE, 2);
        char buffer[16];
        Check(read(p[0], buffer, sizeof buffer) == 5, 3);
        Check(read(p[0], buffer, sizeof buffer) == 0, 4);  // end of stream
        Check(WriteFile(out, "x", 1, &written, nullptr) == FALSE && GetLastError() == ERROR_INVALID_HANDLE, 5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// In the no-wait mode a write succeeds even when little or nothing fits, so the caller has to look
// at the count: part of the 4 MiB goes in first, then 0 of 1 byte. Back in the waiting mode the
// reader must receive what fitted earlier plus the whole 4 MiB. Message mode is refused for this
// pipe.
TEST_F(Console, APipeWithoutWaitTakesWhatFitsAndWaitsAgainOnceToldTo) {
  EXPECT_EXIT(
      {
        int p[2];
        Check(pipe(p) == 0, 90);
        MovePipeTo(p[1], 1);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = PIPE_NOWAIT;
        Check(SetNamedPipeHandleState(out, &mode, nullptr, nullptr) == TRUE, 1);
        const std::string big(4 * 1024 * 1024, 'x');  // more than any pipe holds
        DWORD written = 0;
        Check(WriteFile(out, big.data(), static_cast<DWORD>(big.size()), &written, nullptr) == TRUE, 2);
        Check(written > 0 && written < big.size(), 3);
        const DWORD fitted = written;
        written = 7;
        Check(WriteFile(out, "y", 1, &written, nullptr) == TRUE && written == 0, 4);  // full: at once

        // Waiting again: the whole text goes once a reader drains the pipe.
        mode = PIPE_WAIT;
        Check(SetNamedPipeHandleState(out, &mode, nullptr, nullptr) == TRUE, 5);
        size_t drained = 0;
        std::thread reader([&] {
          // Stops at the expected total instead of at the end of the stream. The write end stays
          // open in this process, so one more read would wait for good and join would not return.
          char buffer[65536];
          for (ssize_t n; drained < fitted + big.size() && (n = read(p[0], buffer, sizeof buffer)) > 0;)
            drained += static_cast<size_t>(n);
        });
        Check(WriteFile(out, big.data(), static_cast<DWORD>(big.size()), &written, nullptr) == TRUE, 6);
        reader.join();
        Check(written == big.size() && drained == fitted + big.size(), 7);

        mode = PIPE_READMODE_MESSAGE;
        SetLastError(0);
        Check(
            SetNamedPipeHandleState(out, &mode, nullptr, nullptr) == FALSE && GetLastError() == ERROR_INVALID_PARAMETER,
            8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Output is a regular file here, not a pipe, and an event is no stream at all; both give
// ERROR_INVALID_HANDLE. The file is unlinked while open, so it disappears with the process.
TEST_F(Console, OnlyAStandardPipeTakesAWaitMode) {
  EXPECT_EXIT(
      {
        char name[] = "/tmp/qv_console_XXXXXX";
        int fd = mkstemp(name);
        Check(fd >= 0, 90);
        unlink(name);
        Check(dup2(fd, 1) == 1, 91);
        DWORD mode = PIPE_NOWAIT;
        SetLastError(0);
        Check(SetNamedPipeHandleState(GetStdHandle(STD_OUTPUT_HANDLE), &mode, nullptr, nullptr) == FALSE &&
                  GetLastError() == ERROR_INVALID_HANDLE,
              1);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Check(
            SetNamedPipeHandleState(event, &mode, nullptr, nullptr) == FALSE && GetLastError() == ERROR_INVALID_HANDLE,
            2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A file reports its end as success with 0 bytes, where a pipe fails with ERROR_BROKEN_PIPE, so a
// reading loop has to handle both. The offset is set back to 0 because the copy made by dup2
// shares it with the descriptor that wrote the text.
TEST_F(Console, AFileAsInputReadsLikeAFileWithSuccessAtItsEnd) {
  EXPECT_EXIT(
      {
        char name[] = "/tmp/qv_console_XXXXXX";
        int fd = mkstemp(name);
        Check(fd >= 0 && write(fd, "data", 4) == 4 && lseek(fd, 0, SEEK_SET) == 0, 90);
        unlink(name);
        Check(dup2(fd, 0) == 0, 91);
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[16];
        DWORD read = 0;
        Check(ReadFile(in, buffer, sizeof buffer, &read, nullptr) == TRUE && read == 4, 1);
        Check(ReadFile(in, buffer, sizeof buffer, &read, nullptr) == TRUE && read == 0, 2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGTERM arrives as CTRL_CLOSE_EVENT. Passing was added last, so it gets call number 1 and
// declines; Taking then gets 2 and accepts. The wait ends through Taking, by which time both
// numbers are set.
TEST_F(Console, SigtermReachesTheLastAddedRoutineFirstOnAnotherThread) {
  EXPECT_EXIT(
      {
        g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Check(SetConsoleCtrlHandler(&Taking, TRUE) == TRUE, 1);
        Check(SetConsoleCtrlHandler(&Passing, TRUE) == TRUE, 2);
        kill(getpid(), SIGTERM);
        Check(WaitForSingleObject(g_event, 30000) == WAIT_OBJECT_0, 3);
        Check(g_seen == CTRL_CLOSE_EVENT, 4);
        Check(g_secondCalledAt == 1 && g_firstCalledAt == 2, 5);  // last added first, then on
        Check(g_thread != GetCurrentThreadId() && g_thread != 0, 6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The event resets itself, so the second wait cannot be met by the first signal. Taking counts one
// call for the first SIGINT and one for SIGTERM; a total of 3 would mean that the ignored SIGINT
// was delivered after all.
TEST_F(Console, SigintIsCtrlCAndCanBeIgnoredWithANullRoutine) {
  EXPECT_EXIT(
      {
        g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Check(SetConsoleCtrlHandler(&Taking, TRUE) == TRUE, 1);
        kill(getpid(), SIGINT);
        Check(WaitForSingleObject(g_event, 30000) == WAIT_OBJECT_0 && g_seen == CTRL_C_EVENT, 2);
        Check(SetConsoleCtrlHandler(nullptr, TRUE) == TRUE, 3);
        kill(getpid(), SIGINT);  // ignored, neither delivered nor the default action
        kill(getpid(), SIGTERM);
        Check(WaitForSingleObject(g_event, 30000) == WAIT_OBJECT_0 && g_seen == CTRL_CLOSE_EVENT, 4);
        Check(g_order == 2, 5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

// The signals are taken on the control thread and interrupt no thread's wait (a poll is never
// restarted after a handler): threads started after the handlers inherit them blocked, a thread
// started before blocks them once one reached it, and a child process starts with neither blocked.
// Whether the thread whose "syscall" file this is waits in poll or ppoll.
bool InPoll(const std::string& syscallFile) {
  // The file begins with the number of the system call the thread is blocked in, or with a word
  // when it is running. In that case fscanf finds no number and the answer is false. The "e" flag
  // closes the file in child processes.
  FILE* file = fopen(syscallFile.c_str(), "re");
  if (file == nullptr) return false;
  long number = -1;
  const bool read = fscanf(file, "%ld", &number) == 1;
  fclose(file);
  return read && (number == SYS_poll || number == SYS_ppoll);
}

// Uses two pipes: `early` holds a thread that was polling before the handlers existed, `late`
// holds this thread in its own poll. A signal is sent while both wait, and the polls are meant to
// end by a byte in the pipe. It ends in _exit, so it has to run inside a death test's child.
void SignalsInterruptNoWaitInThisProcess() {
  g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  int early[2], late[2];
  Check(pipe(early) == 0 && pipe(late) == 0, 90);
  std::atomic<int> earlyInterrupted{0};
  std::atomic<bool> earlyWaiting{false};
  std::thread before([&] {  // started before the handlers
    pollfd fd{early[0], POLLIN, 0};
    // Set just before the poll, so the handlers are added once this thread is running and about to
    // wait.
    earlyWaiting = true;
    while (poll(&fd, 1, 30000) < 0) ++earlyInterrupted;
  });
  while (!earlyWaiting) usleep(1000);
  Check(SetConsoleCtrlHandler(&Taking, TRUE) == TRUE, 1);
  // Turns the routine's event into a byte on the `late` pipe. This thread's poll then ends by
  // data, which can be told apart from a poll cut short by a signal.
  auto answer = [&] {
    Check(WaitForSingleObject(g_event, 30000) == WAIT_OBJECT_0, 2);
    Check(write(late[1], "x", 1) == 1, 3);
  };
  // Built here because gettid names the calling thread; inside the sender it would give the
  // sender's own id.
  const std::string waitingIn = "/proc/self/task/" + std::to_string(gettid()) + "/syscall";
  for (int round = 0; round < 2; ++round) {
    std::thread after(answer);
    // Cleared before the sender starts, so the check below sees the thread that served this round
    // and not the one before.
    g_thread = 0;
    // Sent from another thread once this one waits in its poll, where a handler would cut it short.
    std::thread sender([&] {
      // Tries about 30000 times with 1 ms between, roughly 30 seconds, and then sends the signal
      // anyway so that the round still ends.
      for (int k = 0; k < 30000 && !InPoll(waitingIn); ++k) usleep(1000);
      kill(getpid(), round == 0 ? SIGTERM : SIGINT);
    });
    pollfd fd{late[0], POLLIN, 0};
    // An interrupted poll returns -1 and a timeout 0. Both end the child with 10 in the SIGTERM
    // round and 11 in the SIGINT round.
    Check(poll(&fd, 1, 30000) == 1, 10 + round);
    char byte;
    Check(read(late[0], &byte, 1) == 1, 12);
    Check(g_seen == (round == 0 ? CTRL_CLOSE_EVENT : CTRL_C_EVENT), 14 + round);
    Check(g_thread != GetCurrentThreadId() && g_thread != 0, 16);
    sender.join();
    after.join();
  }
  // The early thread has been left waiting through both rounds; this byte lets it finish so that
  // it can be joined and its count read.
  Check(write(early[1], "x", 1) == 1, 6);
  before.join();
  Check(earlyInterrupted <= 1, 7);  // at most by the first signal that reached it

  // A shell that sends itself SIGTERM ends by it instead of sleeping.
  std::basic_string<WCHAR> line = TEXT("/bin/sh -c \"kill -TERM $$; sleep 30\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The command line is passed as writable memory, as CreateProcessW requires. The wait below is
  // 20 seconds against a sleep of 30, so a shell that started with SIGTERM blocked runs into the
  // timeout and code 21.
  Check(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) == TRUE,
        20);
  Check(WaitForSingleObject(info.hProcess, 20000) == WAIT_OBJECT_0, 21);
  DWORD code = 0;
  // A process ended by a signal reports 128 plus its number, here 128 + 15 = 143.
  Check(GetExitCodeProcess(info.hProcess, &code) == TRUE && code == 128u + SIGTERM, 22);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  _exit(0);
}

}  // namespace

TEST_F(Console, ControlSignalsInterruptNoWaitAndChildrenStartWithThemUnblocked) {
  EXPECT_EXIT(SignalsInterruptNoWaitInThisProcess(), ::testing::ExitedWithCode(0), "");
}

// Passing declines and no other routine is left, so the default action applies. The parent checks
// for death by SIGINT itself; a child that outlived the 30 seconds would leave with 2 and fail the
// test.
TEST_F(Console, WhenNoRoutineTakesTheSignalItEndsTheProcess) {
  EXPECT_EXIT(
      {
        Check(SetConsoleCtrlHandler(&Passing, TRUE) == TRUE, 1);
        kill(getpid(), SIGINT);
        Sleep(30000);
        _exit(2);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// One addition allows one removal: taking the routine out before it was added fails, and so does
// taking it out a second time.
TEST_F(Console, RemovingARoutineThatIsNotThereFails) {
  EXPECT_EXIT(
      {
        SetLastError(0);
        Check(SetConsoleCtrlHandler(&Taking, FALSE) == FALSE && GetLastError() == ERROR_INVALID_PARAMETER, 1);
        Check(SetConsoleCtrlHandler(&Taking, TRUE) == TRUE, 2);
        Check(SetConsoleCtrlHandler(&Taking, FALSE) == TRUE, 3);
        Check(SetConsoleCtrlHandler(&Taking, FALSE) == FALSE, 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
