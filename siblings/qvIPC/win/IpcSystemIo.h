// What a connection and the pump hold of the system: one end of a pipe instance opened for
// overlapped I/O with its read and write under way, and the pump's wake-up event and wait set.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qvipc {

// One end of a connected pipe instance, opened for overlapped I/O.
using StreamHandle = HANDLE;
inline const StreamHandle NO_STREAM = nullptr;
void CloseStream(StreamHandle pipe);

// What the pump waits on: an event.
using WaitHandle = HANDLE;
inline const WaitHandle NO_WAIT = nullptr;

// One read and one write are under way at most, each with its own buffer, which lives until that
// I/O has ended.
struct CStreamIo {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;       // set when the connection is shut down
  HANDLE writeDone = nullptr;  // event of writeIo
  HANDLE readDone = nullptr;   // event of readIo
  std::string writing;         // the buffer of the write under way
  OVERLAPPED writeIo{};
  bool writePending = false;
  // The read under way (delivery thread, with readPending under the connection's lock).
  OVERLAPPED readIo{};
  bool readPending = false;
  std::string readBuffer;
  DWORD reader = 0;  // the thread that reads the connection: it ends only with the connection
  bool ending = false;  // the stream ends: the thread that ends it writes out what it can first
};

// The system cancels an I/O that is under way when the thread that started it ends: a write that
// may stay under way starts only on a thread that outlives it, the pump's (which marks itself) or
// the connection's reader; other threads leave their frames queued for the pump.
void MarkPumpThread();

struct CPumpIo {
  HANDLE wake = nullptr;
  std::vector<HANDLE> handles;  // pump thread only
  bool IsOpen() const { return wake != nullptr; }
};

}  // namespace qvipc
