// The native-messaging host: relays the browser's frames on standard input to the user-session
// channel and what the channel sends back to standard output, greets the channel on every new
// connection and says goodbye when the browser goes or the process is told to end.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "NativeHostFrames.h"
#include "StdoutWriter.h"
#include "qvCriticalSection.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvSynchronize.h"
#include "qvWString.h"

namespace nmh {

class CNativeHost {
 public:
  // The first wait before connecting again, doubled up to the longest.
  static constexpr DWORD FIRST_RETRY_MS = 100;
  static constexpr DWORD LONGEST_RETRY_MS = 1000;

  CNativeHost(qv::IIpcManager* manager, qv::WString channelName, HANDLE input, HANDLE output);
  ~CNativeHost();
  CNativeHost(const CNativeHost&) = delete;
  CNativeHost& operator=(const CNativeHost&) = delete;

  // Relays until standard input ends, standard output breaks or RequestStop is called; then says
  // goodbye and closes the channel. False when the threads could not be started.
  bool Run();
  // Safe from any thread.
  void RequestStop();
  // Whether the input and output threads have ended, so that the process may unwind.
  bool ThreadsEnded();

  // What one connection's deliveries reuse, one message after the other.
  struct CDeliveryScratch {
    JsonObjectScan::Scratch scan;
    std::string frame;
  };

  // The channel's deliveries (one handler object per connection calls these).
  void OnToExtension(uint64_t connection, qv::IObject* message, CDeliveryScratch& scratch);
  void OnDisconnected(uint64_t connection);

 private:
  class CInput;
  class CHandler;

  void ReadInput();
  // `message` is the reader's own, its payload set to the frame's text.
  void Relay(qv::IKeyValueCollection* message);
  bool TryConnect();
  void DropIfGone();
  void CloseChannel(qv::CObjectPtr<qv::IIpcClientChannel> channel, bool sayGoodbye);
  // Marks the current connection as gone when it is `connection`.
  void MarkGone(uint64_t connection);
  bool IsCurrent(uint64_t connection);

  qv::CObjectPtr<qv::IIpcManager> m_manager;
  const qv::WString m_channelName;
  HANDLE m_input;
  CHandleSink m_output;
  CStdoutWriter m_writer;
  qv::CHandle m_stopEvent;
  qv::CHandle m_reconnectEvent;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_inputEnded{false};
  std::thread m_reader;

  // Under m_lock.
  qv::CCriticalSection m_lock;
  qv::CObjectPtr<qv::IIpcClientChannel> m_channel;
  uint64_t m_connection = 0;      // the current connection's number; 0: none
  uint64_t m_lastConnection = 0;  // numbers are never used twice
  bool m_gone = false;            // the current connection has ended
  uint64_t m_lastGone = 0;        // the latest connection known to have ended
  bool m_dropped = false;         // frames were dropped since the last connection was made
};

}  // namespace nmh
