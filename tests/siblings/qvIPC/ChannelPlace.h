// Where the system keeps a test's channels, and a peer that speaks the wire format by hand over
// the system's own transport.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qvWString.h"

namespace ipctest {

// Here a private run folder for the test process; on Windows the system's pipe namespace, which
// needs nothing.
class CChannelPlace {
 public:
  CChannelPlace();
  ~CChannelPlace();
  CChannelPlace(const CChannelPlace&) = delete;
  CChannelPlace& operator=(const CChannelPlace&) = delete;
  bool IsReady() const;

 private:
  struct CState;
  std::unique_ptr<CState> m_state;
};

class CRawPeer {
 public:
  // Connects to the server of the channel `name`.
  explicit CRawPeer(const qv::WString& name);
  ~CRawPeer();
  CRawPeer(const CRawPeer&) = delete;
  CRawPeer& operator=(const CRawPeer&) = delete;
  bool Connected() const { return m_connected; }
  // Writes all of it (blocking); false when the server ended the connection first.
  bool SendBytes(const std::string& bytes);
  // Waits, reading nothing, until the server has ended the connection.
  bool WaitForHangUp(int boundMs);
  // Reads until the server ends the connection (true) or the bound passes (false).
  bool WaitForClose(int boundMs = 20000);

 private:
  intptr_t m_handle = -1;
  bool m_connected = false;
};

}  // namespace ipctest
