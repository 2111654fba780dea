#include "StdoutWriter.h"

#include <chrono>

#include "qvTrace.h"

namespace nmh {

CStdoutWriter::CStdoutWriter(HANDLE output, std::function<void()> onBroken)
    : m_output(output), m_onBroken(std::move(onBroken)) {}

CStdoutWriter::~CStdoutWriter() {
  if (!m_thread.joinable()) return;
  if (Stop(INFINITE)) {
    m_thread.join();
  } else {
    m_thread.detach();
  }
}

void CStdoutWriter::Start() { m_thread = std::thread([this] { Run(); }); }

bool CStdoutWriter::Enqueue(std::string frame, const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait(guard, [&] {
    return m_stopping || m_broken || m_queuedBytes + frame.size() <= MAX_QUEUED_BYTES || m_queue.empty() || giveUp();
  });
  if (m_stopping || m_broken) return false;
  if (m_queuedBytes + frame.size() > MAX_QUEUED_BYTES && !m_queue.empty()) return false;  // given up
  m_queuedBytes += frame.size();
  m_queue.push_back(std::move(frame));
  m_changed.notify_all();
  return true;
}

void CStdoutWriter::Wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_changed.notify_all();
}

bool CStdoutWriter::Stop(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_stopping = true;
  m_changed.notify_all();
  if (milliseconds == INFINITE) {
    m_changed.wait(guard, [this] { return m_ended; });
    return true;
  }
  return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_ended; });
}

void CStdoutWriter::Run() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) break;
    // What waits goes out in one write, frames whole and in order.
    std::string bytes = std::move(m_queue.front());
    m_queue.pop_front();
    while (!m_queue.empty() && bytes.size() + m_queue.front().size() <= MAX_WRITE_BYTES) {
      bytes += m_queue.front();
      m_queue.pop_front();
    }
    guard.unlock();
    DWORD written = 0;
    BOOL ok = WriteFile(m_output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    guard.lock();
    m_queuedBytes -= bytes.size();
    m_changed.notify_all();
    if (!ok || written != bytes.size()) {
      QV_TRACE_ERROR(40, TEXT("standard output cannot be written (%u): the browser is gone"), error);
      m_broken = true;
      guard.unlock();
      m_onBroken();
      guard.lock();
      break;
    }
  }
  m_ended = true;
  m_changed.notify_all();
}

}  // namespace nmh
