#include "UserSessionChromePluginShares.h"

#include <immintrin.h>

namespace {

// The lock is held for a few counts at a time, by the delivering threads and every worker in
// turn: one that finds it held tries again for a moment before it sleeps, so that a message does
// not cost a sleep on one side and a wake-up on the other.
void LockBriefly(std::mutex& lock) {
  for (int spin = 0; spin < 100; ++spin) {
    if (lock.try_lock()) return;
    _mm_pause();
  }
  lock.lock();
}

}  // namespace

bool CIntakeShares::FitsLocked(const Share& own, size_t bytes) const {
  if (m_messages >= m_maxMessages || bytes > m_maxBytes - m_bytes) return false;
  if (own.messages == 0) return true;
  // The hosts that hold or wait for a part, this one among them.
  const size_t hosts = m_shares.size();
  return own.messages < m_maxMessages / hosts && own.bytes + bytes <= m_maxBytes / hosts;
}

const qv::WString* CIntakeShares::Reserve(qv::WStringView sender, size_t bytes) {
  LockBriefly(m_lock);
  std::unique_lock<std::mutex> lock(m_lock, std::adopt_lock);
  if (m_closed) return nullptr;
  auto found = m_shares.find(sender);
  if (found == m_shares.end()) {
    if (m_spare.empty()) {
      found = m_shares.emplace(qv::WString(sender), Share()).first;
    } else {
      m_spare.key().assign(sender.data(), sender.size());
      m_spare.mapped() = Share();
      found = m_shares.insert(std::move(m_spare)).position;
    }
  }
  Share& own = found->second;
  if (!FitsLocked(own, bytes)) {
    ++own.waiting;
    ++m_waiting;
    m_released.wait(lock, [&] { return m_closed || FitsLocked(own, bytes); });
    --own.waiting;
    --m_waiting;
    if (m_closed) {
      if (own.messages == 0 && own.waiting == 0) m_shares.erase(found);
      return nullptr;
    }
  }
  ++own.messages;
  own.bytes += bytes;
  ++m_messages;
  m_bytes += bytes;
  return &found->first;
}

void CIntakeShares::Release(const qv::WString& sender, size_t bytes) {
  LockBriefly(m_lock);
  std::lock_guard<std::mutex> guard(m_lock, std::adopt_lock);
  auto it = m_shares.find(sender);
  if (it != m_shares.end()) {
    --it->second.messages;
    it->second.bytes -= bytes;
    // A host whose queue runs dry now and then would otherwise make and free its entry each time.
    if (it->second.messages == 0 && it->second.waiting == 0) {
      if (m_spare.empty())
        m_spare = m_shares.extract(it);
      else
        m_shares.erase(it);
    }
  }
  --m_messages;
  m_bytes -= bytes;
  // Each waiter checks its own part; a release with nobody waiting costs no wake-up.
  if (m_waiting != 0) m_released.notify_all();
}

void CIntakeShares::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
  m_released.notify_all();
}

size_t CIntakeShares::QueuedMessages() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_messages;
}

size_t CIntakeShares::Waiting() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiting;
}
