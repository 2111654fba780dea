// The one writer of frames to the browser. A frame is written on the thread that brings it while
// the pipe has room for it; only when the browser is slow to read is the rest handed to a thread
// of the writer's own, made at the first such wait, which waits for room and writes what queues
// behind, in order, until the queue is empty again.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace nmh {

// Where the writer's bytes go.
class IByteSink {
 public:
  // Whether writes wait for room; false when the mode cannot be set (the stream is no pipe).
  virtual bool SetWait(bool wait) = 0;
  // All of it while writes wait, else what fits now (`written` may be short); false with `error`
  // when the stream is broken.
  virtual bool Write(const void* data, DWORD size, DWORD* written, DWORD* error) = 0;

 protected:
  ~IByteSink() = default;
};

// Standard output as the writer's sink.
class CHandleSink : public IByteSink {
 public:
  explicit CHandleSink(HANDLE output) : m_output(output) {}
  bool SetWait(bool wait) override;
  bool Write(const void* data, DWORD size, DWORD* written, DWORD* error) override;

 private:
  HANDLE m_output;
};

class CStdoutWriter {
 public:
  // How many bytes may wait; a delivery waits for room beyond it.
  static constexpr size_t MAX_QUEUED_BYTES = 8u * 1024u * 1024u;
  // Frames that wait are written together up to this size.
  static constexpr size_t MAX_WRITE_BYTES = 256u * 1024u;

  // `onBroken` runs, once, on the thread that found that standard output cannot be written any more.
  CStdoutWriter(IByteSink& output, std::function<void()> onBroken);
  ~CStdoutWriter();
  CStdoutWriter(const CStdoutWriter&) = delete;
  CStdoutWriter& operator=(const CStdoutWriter&) = delete;

  // Lets writes return when the pipe is full. Where standard output is no pipe, every frame is
  // written by the waiting thread.
  void Start();
  // Writes or queues one encoded frame, waiting while the queue is full unless `giveUp` answers
  // true (it is asked again whenever Wake is called). False when the frame was not taken. The
  // frame is copied only when it has to wait.
  bool Enqueue(std::string_view frame, const std::function<bool()>& giveUp);
  // Lets waiting Enqueue calls ask their giveUp again.
  void Wake();
  // Ends the writing after what is being written now; true when nothing writes any more within
  // the time, and then the writer's own thread has ended too. Called by the owner's thread only.
  bool Stop(DWORD milliseconds);

 private:
  // Writes what the pipe takes without waiting, with the lock let go meanwhile; false (the writer
  // broken) when standard output is.
  bool WriteWithoutWaiting(std::unique_lock<std::mutex>& guard, std::string_view bytes, size_t& written);
  // The queue written while there is room, by the thread that holds m_writing; the waiting
  // thread takes over the rest.
  void WriteQueue(std::unique_lock<std::mutex>& guard);
  void StartWaiter(std::unique_lock<std::mutex>& guard);
  // The queue written with waits for room, until it is empty.
  void WaitAndWrite(std::unique_lock<std::mutex>& guard);
  // Under the lock: the front bytes that go out next, at most MAX_WRITE_BYTES of whole frames
  // together or one frame's rest.
  std::string_view NextBytes();
  void Written(size_t bytes);
  void Broken(std::unique_lock<std::mutex>& guard, DWORD error);

  IByteSink& m_output;
  std::function<void()> m_onBroken;
  bool m_noWait = false;  // standard output is a pipe that writes return from when full
  std::mutex m_lock;
  std::condition_variable m_changed;
  // The waiting thread's own: it sleeps through every write of the other threads.
  std::condition_variable m_handOver;
  std::deque<std::string> m_queue;
  size_t m_frontWritten = 0;  // the bytes of the front frame already written
  std::string m_joined;       // small frames joined for one write
  size_t m_queuedBytes = 0;
  bool m_writing = false;     // a thread writes; frames queue behind it
  bool m_handedOver = false;  // the waiting thread has the writing
  bool m_stopping = false;
  bool m_broken = false;
  std::thread m_waiter;
};

}  // namespace nmh
