// The inter-process library "qvIPC.dll": named channels between the processes of one user.
//
// A server channel is offered under a name; clients reach it by that name (compared without
// regard to case, as Windows compares object names) from any process of the same user. Messages
// are typed by a GUID and carry a key/value or index collection (or nothing). Every operation
// returns an HRESULT; the library's own failures:
//   IPC_E_NO_SERVER                         no server offers the name (yet)
//   HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)  the run folder is unsafe, or the peer is another user
//   HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) Open: another live server has the name
//   HRESULT_FROM_WIN32(ERROR_PIPE_BUSY)      the server has more connections waiting than it takes
//   HRESULT_FROM_WIN32(ERROR_TIMEOUT)        a request got no answer within 30 s
//   HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) the peer's queue is full
//   HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED) the endpoint or connection is gone
//   E_INVALIDARG                            a bad name, a message that is not a collection,
//                                           a message larger than a frame can carry
#pragma once

#include <windows.h>

#include "qvObject.h"

namespace qv {

// {DD607EDE-E669-44B3-9A23-D0EAB41A2F57}: the manager object, and its interface.
inline constexpr GUID IID_IIpcManager = {0xDD607EDE, 0xE669, 0x44B3, {0x9A, 0x23, 0xD0, 0xEA, 0xB4, 0x1A, 0x2F, 0x57}};
// {A0AA42A0-DC12-40F2-B3C3-A15013C20569}
inline constexpr GUID IID_IIpcMessageHandler = {
    0xA0AA42A0, 0xDC12, 0x40F2, {0xB3, 0xC3, 0xA1, 0x50, 0x13, 0xC2, 0x05, 0x69}};
// {5E0C2F1B-7A64-4C9D-8B3E-2D19F0A6C471}
inline constexpr GUID IID_IIpcServerChannel = {
    0x5E0C2F1B, 0x7A64, 0x4C9D, {0x8B, 0x3E, 0x2D, 0x19, 0xF0, 0xA6, 0xC4, 0x71}};
// {9C4B7D20-31E5-4F8A-A6C2-7B05E3D9F18C}
inline constexpr GUID IID_IIpcClient = {0x9C4B7D20, 0x31E5, 0x4F8A, {0xA6, 0xC2, 0x7B, 0x05, 0xE3, 0xD9, 0xF1, 0x8C}};
// {2F86A3C5-D04B-4E71-9A58-C61E7B2D4F93}
inline constexpr GUID IID_IIpcClientChannel = {
    0x2F86A3C5, 0xD04B, 0x4E71, {0x9A, 0x58, 0xC6, 0x1E, 0x7B, 0x2D, 0x4F, 0x93}};

// A client channel's handler registered for this type is called once, with no message, when
// the server end of the connection is gone (closed, dropped, or its process ended).
// {E4A1C7B2-5F3D-4B86-9E20-A8D3C61F57B4}
inline constexpr GUID IPC_MSG_DISCONNECTED = {
    0xE4A1C7B2, 0x5F3D, 0x4B86, {0x9E, 0x20, 0xA8, 0xD3, 0xC6, 0x1F, 0x57, 0xB4}};

inline constexpr HRESULT IPC_E_NO_SERVER = static_cast<HRESULT>(0x80040300L);

// How long a request waits for its answer.
inline constexpr DWORD IPC_REQUEST_TIMEOUT_MS = 30000;

// Receives the messages of one type. Called on one of the library's delivery threads: messages
// of one connection one after the other, in order; those of different connections at the same
// time. `context` is what RegisterHandler was given; `sender` is the endpoint name that the
// server gave the peer (on a client channel: the channel's name). `message` is the collection
// (IKeyValueCollection or IIndexValueCollection), or null when none was sent. `reply` is null
// when no answer is wanted (posts); otherwise the handler may store a collection there with one
// reference, which goes back to the requester with the handler's result.
class IIpcMessageHandler : public IObject {
 public:
  virtual HRESULT OnMessage(void* context, const WCHAR* sender, IObject* message, IObject** reply) = 0;

 protected:
  ~IIpcMessageHandler() = default;
};

class IIpcServerChannel : public IObject {
 public:
  // One handler per type; a later registration replaces the earlier one. The channel holds a
  // reference until Close.
  virtual HRESULT RegisterHandler(const GUID& type, IIpcMessageHandler* handler, void* context) = 0;
  // Offers the name: clients can connect and messages are delivered. A second live server of the
  // name fails with ERROR_ALREADY_EXISTS; a socket that no server answers any more is replaced.
  virtual HRESULT Open() = 0;
  // Takes in every connection already waiting, so that a broadcast right after it reaches
  // every client that connected before the call.
  virtual HRESULT AcceptPending() = 0;
  // Posts `message` to one endpoint, or to every connected client when `endpoint` is null. Never
  // waits for the peer: what the connection cannot take now is queued (8 MiB per connection).
  // No answer comes back; *reply, when given, is set to null.
  virtual HRESULT Send(const GUID& type, const WCHAR* endpoint, IObject* message, IObject** reply) = 0;
  // Stops accepting and closes every connection; returns when no delivery runs any more (called
  // inside a delivery: when every other delivery has ended) and releases the handlers. Nothing is
  // delivered after it.
  virtual HRESULT Close() = 0;

 protected:
  ~IIpcServerChannel() = default;
};

// One connection to a server, for commands; it closes with its last reference.
class IIpcClient : public IObject {
 public:
  // Sends the command and waits (at most 30 s) for the server handler's result, which it gives
  // back; *reply, when given, receives the handler's answer collection, or null.
  virtual HRESULT Send(const GUID& commandId, IObject* request, IObject** reply) = 0;

 protected:
  ~IIpcClient() = default;
};

// One connection to a server that also receives what the server sends to it.
class IIpcClientChannel : public IObject {
 public:
  // As on the server. Messages that arrive before a handler of their type is registered wait for
  // it (a bounded number, the oldest dropped beyond it) and are then delivered in order.
  virtual HRESULT RegisterHandler(const GUID& type, IIpcMessageHandler* handler, void* context) = 0;
  // Sends without asking for an answer and without waiting for the peer; ERROR_NOT_ENOUGH_QUOTA
  // while the outgoing queue is full.
  virtual HRESULT Post(const GUID& type, IObject* message) = 0;
  // As IIpcClient::Send.
  virtual HRESULT Send(const GUID& commandId, IObject* request, IObject** reply) = 0;
  // Closes the connection; as IIpcServerChannel::Close for the deliveries and the handlers.
  virtual HRESULT Close() = 0;
  // Waits until the outgoing queue has room for a post again: S_OK, ERROR_TIMEOUT, or
  // ERROR_PIPE_NOT_CONNECTED when the connection is gone.
  virtual HRESULT WaitForRoom(DWORD milliseconds) = 0;

 protected:
  ~IIpcClientChannel() = default;
};

class IIpcManager : public IObject {
 public:
  // Not used by this system: E_NOTIMPL.
  virtual HRESULT Reserved() = 0;
  // A server channel of that name, not yet offered (RegisterHandler, then Open).
  virtual HRESULT CreateServerChannel(const WCHAR* name, IIpcServerChannel** out) = 0;
  // Connects at once: IPC_E_NO_SERVER when no server offers the name.
  virtual HRESULT Connect(const WCHAR* name, IIpcClient** out) = 0;
  virtual HRESULT OpenClientChannel(const WCHAR* name, IIpcClientChannel** out) = 0;

 protected:
  ~IIpcManager() = default;
};

}  // namespace qv
