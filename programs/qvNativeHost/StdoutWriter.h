// The one writer of frames to the browser: a queue that the channel's deliveries fill and a
// thread that writes it to standard output in order.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nmh {

class CStdoutWriter {
 public:
  // How many bytes may wait; a delivery waits for room beyond it.
  static constexpr size_t MAX_QUEUED_BYTES = 8u * 1024u * 1024u;
  // Frames that wait are written together up to this size.
  static constexpr size_t MAX_WRITE_BYTES = 256u * 1024u;

  // `onBroken` runs on the writer's thread when standard output cannot be written any more.
  CStdoutWriter(HANDLE output, std::function<void()> onBroken);
  ~CStdoutWriter();
  CStdoutWriter(const CStdoutWriter&) = delete;
  CStdoutWriter& operator=(const CStdoutWriter&) = delete;

  void Start();
  // Queues one encoded frame, waiting while the queue is full unless `giveUp` answers true
  // (it is asked again whenever Wake is called). False when the frame was not queued.
  bool Enqueue(std::string frame, const std::function<bool()>& giveUp);
  // Lets waiting Enqueue calls ask their giveUp again.
  void Wake();
  // Ends the thread after what it is writing now; true when it ended within the time.
  bool Stop(DWORD milliseconds);

 private:
  void Run();

  HANDLE m_output;
  std::function<void()> m_onBroken;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;
  size_t m_queuedBytes = 0;
  bool m_stopping = false;
  bool m_broken = false;
  bool m_ended = false;
  std::thread m_thread;
};

}  // namespace nmh
