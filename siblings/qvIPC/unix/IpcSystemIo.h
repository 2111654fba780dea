// What a connection and the pump hold of the system: a non-blocking Unix stream socket, and the
// pump's wake-up and poll set.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace qvipc {

// A connected socket.
using StreamHandle = int;
inline constexpr StreamHandle NO_STREAM = -1;
void CloseStream(StreamHandle fd);

// What the pump polls: a socket for readable (a listener) or writable.
using WaitHandle = int;
inline constexpr WaitHandle NO_WAIT = -1;

struct CStreamIo {
  int fd = -1;
  size_t frontWritten = 0;  // of the queue's front
  bool flushing = false;    // the pump writes queued frames without the lock
  bool drained = false;     // delivery thread only: the last read took all there was
};

struct CPumpIo {
  int wakeFd = -1;
  std::vector<pollfd> fds;  // pump thread only
  bool IsOpen() const { return wakeFd >= 0; }
};

}  // namespace qvipc
