// The plug-in's intake queue as the native-messaging hosts share it. The queue is bounded in
// messages and bytes; a host that has used its part waits, on its connection's delivery thread,
// until the pool has run enough of its messages. The channel reads nothing more from that
// connection meanwhile, so its host is slowed down instead of losing messages, and the others
// keep their part.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "qvWString.h"

class CIntakeShares {
 public:
  CIntakeShares(size_t maxMessages, size_t maxBytes) : m_maxMessages(maxMessages), m_maxBytes(maxBytes) {}
  CIntakeShares(const CIntakeShares&) = delete;
  CIntakeShares& operator=(const CIntakeShares&) = delete;

  // Waits until `sender` may queue one more message of `bytes`, and counts it: the sender's name as
  // kept here, which stays until that message is released, or null once Close was called. A host
  // may queue while it holds less than an equal part of the queue among the hosts that hold or
  // wait for a part; one with nothing queued may always queue what fits.
  const qv::WString* Reserve(qv::WStringView sender, size_t bytes);
  // `sender` may be the name Reserve gave; it is not used after its part is let go.
  void Release(const qv::WString& sender, size_t bytes);
  // Refuses every reservation from now on, also those that wait.
  void Close();

  // What is counted now (for tests).
  size_t QueuedMessages();
  size_t Waiting();

 private:
  struct Share {
    size_t messages = 0;
    size_t bytes = 0;
    size_t waiting = 0;
  };

  // The caller holds m_lock.
  bool FitsLocked(const Share& own, size_t bytes) const;

  const size_t m_maxMessages;
  const size_t m_maxBytes;
  std::mutex m_lock;
  std::condition_variable m_released;
  using Shares = std::map<qv::WString, Share, std::less<>>;
  Shares m_shares;            // hosts that hold or wait for a part
  Shares::node_type m_spare;  // the entry of a host that held no part any more, kept for the next
  size_t m_messages = 0;
  size_t m_bytes = 0;
  size_t m_waiting = 0;
  bool m_closed = false;
};
