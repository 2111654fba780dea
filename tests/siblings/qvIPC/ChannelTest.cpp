// Channels between processes of one user: naming, requests and posts, ordering, quotas, Close,
// and the wire rules that protect a server from its peers, whatever the transport.
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "IpcFrame.h"
#include "IpcTestSupport.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

using namespace ipctest;
using qv::CObjectPtr;

// NAME points into m_name, so m_name has to stay declared first (members are initialised in that
// order) and must not change afterwards.
class Channel : public CChannelTest {
 protected:
  const qv::WString m_name = Own(TEXT("IPCChannel_Test_S-1-22-1-1000"));
  const WCHAR* const NAME = m_name.c_str();
};

// Tells the refusals apart by their codes: no server for the name, an empty or null name, and a
// null place for the result. The two empty pointers show that a failed call hands out no object.
TEST_F(Channel, ManagerAnswersAtOnceWhenNoServerOffersTheName) {
  EXPECT_EQ(m_manager->Reserved(), E_NOTIMPL);
  CObjectPtr<qv::IIpcClient> client;
  CObjectPtr<qv::IIpcClientChannel> channel;
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), qv::IPC_E_NO_SERVER);
  EXPECT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), qv::IPC_E_NO_SERVER);
  EXPECT_FALSE(client);
  EXPECT_FALSE(channel);
  // A server that is created but not opened offers nothing yet.
  CObjectPtr<qv::IIpcServerChannel> server;
  ASSERT_EQ(m_manager->CreateServerChannel(NAME, server.Receive()), S_OK);
  EXPECT_EQ(m_manager->Connect(NAME, client.Receive()), qv::IPC_E_NO_SERVER);
  EXPECT_EQ(m_manager->Connect(TEXT(""), client.Receive()), E_INVALIDARG);
  EXPECT_EQ(m_manager->Connect(nullptr, client.Receive()), E_INVALIDARG);
  EXPECT_EQ(m_manager->Connect(NAME, nullptr), E_POINTER);
}

// The number under key 1 of the request picks the handler's path: 1 answers with a key/value
// collection holding 101, 2 answers with a list, and anything else fails. Each request then checks
// both the result code and the answer that came back over the connection.
TEST_F(Channel, CommandGetsTheHandlersResultAndAnswerInBothCollectionKinds) {
  auto handler = NewHandler([](const WCHAR*, qv::IObject* message, qv::IObject** reply) -> HRESULT {
    CObjectPtr<qv::IKeyValueCollection> kv;
    if (qv::Failed(kv.QueryFrom(message, qv::IID_IKeyValueCollection))) return E_INVALIDARG;
    uint32_t value = 0;
    kv->GetDWORD(1, &value);
    if (value == 1) {
      // Detach passes the reference on to whoever receives the reply; without it the smart pointer
      // would release the answer as the block ends.
      auto answer = Message(value + 100);
      *reply = answer.Detach();
      return S_OK;
    }
    if (value == 2) {
      // A list of profiles, each a key/value collection.
      CObjectPtr<qv::IIndexValueCollection> list;
      list.Attach(qv::CIndexValueCollectionImpl::Create());
      // The types go in as 3, then 1, out of numeric order, so finding 1 at index 1 below shows
      // that the list keeps its order.
      for (uint32_t type : {3u, 1u}) {
        auto profile = Message(0);
        profile->SetDWORD(10000, type);
        list->AddObject(profile);
      }
      *reply = list.Detach();
      // S_FALSE instead of S_OK shows that the handler's own success code travels back and is not
      // flattened to S_OK.
      return S_FALSE;
    }
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  });
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);

  CObjectPtr<qv::IObject> reply;
  ASSERT_EQ(client->Send(TYPE_A, Message(1), reply.Receive()), S_OK);
  CObjectPtr<qv::IKeyValueCollection> kv;
  ASSERT_EQ(kv.QueryFrom(reply, qv::IID_IKeyValueCollection), qv::Result::Ok);
  uint32_t value = 0;
  EXPECT_TRUE(kv->GetDWORD(1, &value));
  EXPECT_EQ(value, 101u);

  ASSERT_EQ(client->Send(TYPE_A, Message(2), reply.Receive()), S_FALSE);
  CObjectPtr<qv::IIndexValueCollection> list;
  ASSERT_EQ(list.QueryFrom(reply, qv::IID_IIndexValueCollection), qv::Result::Ok);
  ASSERT_EQ(list->GetCount(), 2u);
  CObjectPtr<qv::IObject> item;
  ASSERT_TRUE(list->GetObject(1, item.Receive()));
  ASSERT_EQ(kv.QueryFrom(item, qv::IID_IKeyValueCollection), qv::Result::Ok);
  EXPECT_TRUE(kv->GetDWORD(10000, &value));
  EXPECT_EQ(value, 1u);

  // No answer wanted; the handler's failure still comes back; no handler for the type.
  EXPECT_EQ(client->Send(TYPE_A, Message(3), nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(client->Send(TYPE_B, Message(1), reply.Receive()), E_NOTIMPL);
  // reply held the list from the earlier command, so this also shows that a failed command leaves
  // no stale answer behind.
  EXPECT_FALSE(reply);
  // What is not a collection is refused before anything is sent.
  CObjectPtr<qv::IObject> notACollection(handler.Get());
  EXPECT_EQ(client->Send(TYPE_A, notACollection, nullptr), E_INVALIDARG);
  // Nor does a message larger than a frame (16 MiB) go out.
  auto huge = Message(1);
  // The blob alone is 16,777,216 bytes, so with the header and the rest of the collection the
  // frame is sure to pass the limit.
  std::vector<uint8_t> blob(16u << 20);
  ASSERT_TRUE(huge->SetBinary(2, blob.data(), blob.size()));
  EXPECT_EQ(client->Send(TYPE_A, huge, nullptr), E_INVALIDARG);

  auto deliveries = handler->Deliveries();
  // Only the requests 1, 2 and 3 reached the handler. The one of TYPE_B, the object that is no
  // collection and the oversized message must not show up here.
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(handler->Context(), &m_context);
  // The first and third request came over the same connection, so they carry the same sender name.
  EXPECT_EQ(deliveries[0].sender, deliveries[2].sender);
  EXPECT_FALSE(deliveries[0].sender.empty());
  client.Release();
  server->Close();
}

// Goes through the life of an endpoint name: the server learns it from a delivery's sender, uses
// it to answer that one client, and gets an error for it once the client has closed. A later
// client of the same channel has to get a different name.
TEST_F(Channel, PostsOfOneConnectionArriveInOrderAndTheServerAnswersToTheEndpoint) {
  auto serverHandler = NewHandler();
  auto server = OpenServer(NAME, serverHandler);
  auto clientHandler = NewHandler();
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  ASSERT_EQ(channel->RegisterHandler(TYPE_B, clientHandler, nullptr), S_OK);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(channel->Post(TYPE_A, Message(i)), S_OK);
  ASSERT_TRUE(serverHandler->WaitForCount(200));
  auto got = serverHandler->Deliveries();
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(got[i].value, i);

  // The sender of a delivery is the address for the way back; a null endpoint would mean a
  // broadcast instead.
  ASSERT_EQ(server->Send(TYPE_B, got[0].sender.c_str(), Message(7), nullptr), S_OK);
  ASSERT_TRUE(clientHandler->WaitForCount(1));
  EXPECT_EQ(clientHandler->Deliveries()[0].value, 7u);
  EXPECT_EQ(clientHandler->Deliveries()[0].sender, NAME);
  EXPECT_EQ(server->Send(TYPE_B, TEXT("endpoint-999"), Message(7), nullptr),
            HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));

  // A gone endpoint stays gone; its name is never given again.
  qv::WString first = got[0].sender;
  channel->Close();
  channel.Release();
  ASSERT_TRUE(serverHandler->WaitForCount(200));
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  ASSERT_EQ(channel->Post(TYPE_A, Message(1000)), S_OK);
  ASSERT_TRUE(serverHandler->WaitForCount(201));
  // Index 200 is the 201st delivery, the one post of the second connection.
  EXPECT_NE(serverHandler->Deliveries()[200].sender, first);
  // The server notices the closed connection on its own time, so the send is tried again for up to
  // 200 times 50 ms, or 10 seconds.
  for (int i = 0; i < 200; ++i) {
    if (server->Send(TYPE_B, first.c_str(), Message(1), nullptr) == HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asked once more after the loop: this fails if the loop ran out, and otherwise shows that the
  // endpoint stays gone.
  EXPECT_EQ(server->Send(TYPE_B, first.c_str(), Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
  server->Close();
}

// A post's size: mostly small, now and then one whose collection is read into a stream of its own.
size_t PostSize(uint32_t i) { return i % 97 == 5 ? 65536 + i * 13 : 1 + i * 37 % 3001; }

TEST_F(Channel, PostsQueuedBehindASlowServerArriveWholeAndInOrder) {
  // The first delivery waits until every post is taken, so that the socket fills and the rest
  // queue on the client's side; sizes vary so that the queued frames are written out in batches
  // that end inside a frame.
  constexpr uint32_t COUNT = 2000;
  CSignal signal;
  std::atomic<bool> release{false};
  std::atomic<uint32_t> bad{0};
  // Checks each post as it arrives: the number under key 1 gives the size and the contents that
  // the blob under key 2 must have. Mismatches are counted in bad and judged at the end, on the
  // test's own thread.
  auto handler = NewHandler([&](const WCHAR*, qv::IObject* message, qv::IObject**) -> HRESULT {
    CObjectPtr<qv::IKeyValueCollection> kv;
    kv.QueryFrom(message, qv::IID_IKeyValueCollection);
    uint32_t value = 0;
    kv->GetDWORD(1, &value);
    std::vector<uint8_t> blob(PostSize(value) + 1);
    size_t size = 0;
    if (!kv->GetBinary(2, blob.data(), blob.size(), &size) || size != PostSize(value)) {
      ++bad;
    } else {
      // Byte k holds the low eight bits of value + k, as the sending loop wrote it: byte 0 of post
      // 300 is 300 - 256 = 44. Bytes that slipped or came from another post therefore show up.
      for (size_t k = 0; k < size; ++k) bad += blob[k] != static_cast<uint8_t>(value + k) ? 1 : 0;
    }
    // Only post 0 waits. Deliveries of one connection come in order, so holding the first holds
    // back all the later ones.
    if (value == 0) signal.WaitFor([&] { return release.load(); });
    return S_OK;
  });
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  for (uint32_t i = 0; i < COUNT; ++i) {
    CObjectPtr<qv::IKeyValueCollection> message = Message(i);
    std::vector<uint8_t> blob(PostSize(i));
    for (uint32_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<uint8_t>(i + k);
    message->SetBinary(2, blob.data(), blob.size());
    ASSERT_EQ(channel->Post(TYPE_A, message), S_OK);
  }
  // Raised only after the last Post has returned. Posting therefore must not depend on the handler
  // making progress, or the loop above would not get here.
  signal.Raise(release);
  ASSERT_TRUE(handler->WaitForCount(COUNT));
  auto got = handler->Deliveries();
  for (uint32_t i = 0; i < COUNT; ++i) ASSERT_EQ(got[i].value, i);
  EXPECT_EQ(bad.load(), 0u);
  channel.Release();
  server->Close();
}

// A frame that the stream does not take at once is still written out after the thread that sent
// it has ended, whichever end sent it: the reader's handler holds the first message until then.
TEST_F(Channel, AFrameSentByAThreadThatEndsArrivesWholeBehindASlowReader) {
  // One mebibyte, large enough not to fit the stream in one go. The factor 7 is odd, so the bytes
  // run through all 256 values before they repeat, and a shifted or missing piece breaks the
  // comparison.
  std::vector<uint8_t> blob(1 << 20);
  for (size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<uint8_t>(k * 7);
  CObjectPtr<qv::IKeyValueCollection> big = Message(1);
  big->SetBinary(2, blob.data(), blob.size());
  for (bool fromServer : {false, true}) {
    SCOPED_TRACE(fromServer ? "server to client" : "client to server");
    CSignal signal;
    // Plain flags, so they are touched only by way of signal: set through Raise and read inside a
    // WaitFor condition.
    bool entered = false, release = false;
    std::atomic<bool> whole{false};
    auto reader = NewHandler([&](const WCHAR*, qv::IObject* message, qv::IObject**) -> HRESULT {
      CObjectPtr<qv::IKeyValueCollection> kv;
      kv.QueryFrom(message, qv::IID_IKeyValueCollection);
      uint32_t value = 0;
      kv->GetDWORD(1, &value);
      // Message 0 holds the reader here until the sending thread has ended; message 1 is the big
      // one, whose bytes are compared in full.
      if (value == 0) {
        signal.Raise(entered);
        signal.WaitFor([&] { return release; });
      } else {
        std::vector<uint8_t> got(blob.size() + 1);
        size_t size = 0;
        whole = kv->GetBinary(2, got.data(), got.size(), &size) && size == blob.size() &&
                memcmp(got.data(), blob.data(), size) == 0;
      }
      return S_OK;
    });
    // For the direction from server to client the server gets no handler, and the reader is
    // registered on the client's channel below instead.
    auto server = OpenServer(NAME, fromServer ? nullptr : reader.Get());
    CObjectPtr<qv::IIpcClientChannel> channel;
    ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
    std::function<HRESULT(qv::IObject*)> send;
    if (fromServer) {
      ASSERT_EQ(channel->RegisterHandler(TYPE_A, reader, nullptr), S_OK);
      // The client must have been taken in first: the sends below are broadcasts and reach only
      // connections the server already has.
      ASSERT_EQ(server->AcceptPending(), S_OK);
      send = [&](qv::IObject* message) { return server->Send(TYPE_A, nullptr, message, nullptr); };
    } else {
      send = [&](qv::IObject* message) { return channel->Post(TYPE_A, message); };
    }
    ASSERT_EQ(send(Message(0)), S_OK);
    // The big frame may go out only when the reader is known to be stuck in message 0; otherwise
    // it could be read at once and nothing would be left to write later.
    ASSERT_TRUE(signal.WaitFor([&] { return entered; }));
    // The join comes before the release, so the sender is gone while the reader still holds. What
    // the stream had not taken by then has to be written by some other thread.
    std::thread([&] { EXPECT_EQ(send(big), S_OK); }).join();
    signal.Raise(release);
    ASSERT_TRUE(reader->WaitForCount(2));
    EXPECT_TRUE(whole.load());
    channel.Release();
    server->Close();
  }
}

TEST_F(Channel, ConnectionsAreServedAtOnce) {
  // The first connection's delivery waits for the second's: it ends only if both run together.
  CSignal signal;
  std::atomic<bool> secondArrived{false};
  std::atomic<bool> firstSawSecond{false};
  std::atomic<bool> firstEntered{false};
  // The first delivery records whether the second arrived while it was still waiting. Were
  // connections served one after the other, the second could not arrive in that time and the wait
  // would end with false.
  auto handler = NewHandler([&](const WCHAR*, qv::IObject* message, qv::IObject**) -> HRESULT {
    const uint32_t value = ValueOf(message);
    if (value == 1) {
      signal.Raise(firstEntered);
      firstSawSecond = signal.WaitFor([&] { return secondArrived.load(); });
    } else {
      signal.Raise(secondArrived);
    }
    return S_OK;
  });
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClient> first, second;
  ASSERT_EQ(m_manager->Connect(NAME, first.Receive()), S_OK);
  ASSERT_EQ(m_manager->Connect(NAME, second.Receive()), S_OK);
  // Send returns only when the handler has, and that handler waits for the second command, so the
  // first command needs a thread of its own.
  std::thread waiting([&] { EXPECT_EQ(first->Send(TYPE_A, Message(1), nullptr), S_OK); });
  // The second command must not overtake the first, or the two deliveries would not have to
  // overlap for the test to pass.
  ASSERT_TRUE(signal.WaitFor([&] { return firstEntered.load(); }));
  EXPECT_EQ(second->Send(TYPE_A, Message(2), nullptr), S_OK);
  waiting.join();
  EXPECT_TRUE(firstSawSecond.load());
  first.Release();
  second.Release();
  server->Close();
}

// Covers both ends of a client channel's life: messages that came before a handler was registered
// are kept and handed over in order, and the end of the connection is itself delivered to a
// handler as a message type.
TEST_F(Channel, ClientMessagesWaitInOrderForTheirHandlerAndTheEndIsTold) {
  auto server = OpenServer(NAME, nullptr);
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  // The broadcast reaches the channel once the server has taken it in.
  ASSERT_EQ(server->AcceptPending(), S_OK);
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(server->Send(TYPE_A, nullptr, Message(i), nullptr), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them arrive before the handler
  auto handler = NewHandler();
  ASSERT_EQ(channel->RegisterHandler(TYPE_A, handler, nullptr), S_OK);
  ASSERT_TRUE(handler->WaitForCount(20));
  auto got = handler->Deliveries();
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i].value, i);

  auto ended = NewHandler();
  ASSERT_EQ(channel->RegisterHandler(qv::IPC_MSG_DISCONNECTED, ended, nullptr), S_OK);
  server->Close();
  ASSERT_TRUE(ended->WaitForCount(1));
  // The notice of the end carries no message object, so a handler for this type must be ready for
  // null.
  EXPECT_FALSE(ended->Deliveries()[0].hadMessage);
  EXPECT_EQ(channel->Post(TYPE_A, Message(1)), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
  // A zero bound would normally ask without waiting; on an ended connection the answer is the lost
  // connection and not a lack of room.
  EXPECT_EQ(channel->WaitForRoom(0), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
}

// Messages that arrive with nothing before them are handled on the reading thread; a handler there
// that sends a command still gets its answer, and what arrives meanwhile follows in order.
TEST_F(Channel, AClientHandlerGetsTheAnswerToItsCommandAndLaterMessagesKeepTheirOrder) {
  // Echoes the request as its own answer. The extra reference is the one given away through reply;
  // the caller keeps its own on the message.
  auto answer = NewHandler([](const WCHAR*, qv::IObject* message, qv::IObject** reply) -> HRESULT {
    message->AddRef();
    *reply = message;
    return S_OK;
  });
  auto server = OpenServer(NAME, answer);
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  std::atomic<uint32_t> answered{0};
  // Written without a lock by the handler, so it relies on this channel's deliveries coming one at
  // a time. The test reads it only after the twentieth.
  std::vector<uint32_t> order;
  auto handler = NewHandler([&](const WCHAR*, qv::IObject* message, qv::IObject**) -> HRESULT {
    const uint32_t value = ValueOf(message);
    order.push_back(value);
    // Only message 0 sends a command from inside its delivery. Its answer has to get through while
    // this handler is still busy and messages 1 to 19 may already be arriving behind it.
    if (value == 0) {
      CObjectPtr<qv::IObject> reply;
      EXPECT_EQ(channel->Send(TYPE_A, Message(77), reply.Receive()), S_OK);
      answered = ValueOf(reply);
    }
    return S_OK;
  });
  ASSERT_EQ(channel->RegisterHandler(TYPE_B, handler, nullptr), S_OK);
  ASSERT_EQ(server->AcceptPending(), S_OK);
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(server->Send(TYPE_B, nullptr, Message(i), nullptr), S_OK);
  ASSERT_TRUE(handler->WaitForCount(20));
  EXPECT_EQ(answered.load(), 77u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  // The handler refers to channel, order and answered on this stack frame, so the channel is
  // closed before they go.
  channel->Close();
  server->Close();
}

// One AcceptPending must cover all eight waiting clients: each connected before the call, so each
// has to get the broadcast that follows it.
TEST_F(Channel, AcceptPendingThenABroadcastReachesEveryClientConnectedBefore) {
  auto server = OpenServer(NAME, nullptr);
  std::vector<CObjectPtr<qv::IIpcClientChannel>> channels(8);
  std::vector<CObjectPtr<CHandler>> handlers;
  for (auto& channel : channels) {
    ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
    handlers.push_back(NewHandler());
    // Registered before the broadcast goes out, so each handler counts exactly what its own
    // channel received.
    ASSERT_EQ(channel->RegisterHandler(TYPE_A, handlers.back(), nullptr), S_OK);
  }
  ASSERT_EQ(server->AcceptPending(), S_OK);
  ASSERT_EQ(server->Send(TYPE_A, nullptr, Message(5), nullptr), S_OK);
  for (auto& handler : handlers) {
    ASSERT_TRUE(handler->WaitForCount(1));
    EXPECT_EQ(handler->Deliveries()[0].value, 5u);
  }
  server->Close();
}

TEST_F(Channel, OneLiveServerPerNameWhateverTheCase) {
  auto server = OpenServer(NAME, nullptr);
  CObjectPtr<qv::IIpcServerChannel> second;
  // Creating the second channel succeeds although the name is in use. The name is claimed by Open,
  // which is where the clash shows, and the lower-case spelling counts as the same name.
  ASSERT_EQ(m_manager->CreateServerChannel(Own(TEXT("ipcchannel_test_s-1-22-1-1000")).c_str(), second.Receive()), S_OK);
  EXPECT_EQ(second->Open(), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  server->Close();
  // The object whose Open failed can be opened later, once the first server has given the name up.
  EXPECT_EQ(second->Open(), S_OK);
  second.Release();  // released without Close: the name is free again
}

// Fills the queue of a peer that does not read until the server refuses more, checks that another
// client is still served, then waits for the full peer to be cut off. The wait is WaitForHangUp,
// since WaitForClose would read and so make room in the queue again.
TEST_F(Channel, APeerThatNeverReadsNeverBlocksSendAndIsDroppedWhenFullTooLong) {
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  CRawPeer peer(NAME);
  ASSERT_TRUE(peer.Connected());
  qvipc::COutFrame hello;
  qvipc::EncodeFrame(qvipc::FrameKind::Post, TYPE_A, 0, 0, Message(1), hello);
  // The handshake has to come first in the stream. The post behind it makes the server name this
  // connection's endpoint, which the sends below need as their address.
  ASSERT_TRUE(peer.SendBytes(qvipc::HandshakeFrame() + std::string(hello.Bytes())));
  ASSERT_TRUE(handler->WaitForCount(1));
  qv::WString endpoint = handler->Deliveries()[0].sender;

  CObjectPtr<qv::IKeyValueCollection> big = Message(0);
  std::vector<uint8_t> blob(1 << 20, 0x5A);
  big->SetBinary(2, blob.data(), blob.size());
  HRESULT hr = S_OK;
  int sent = 0;
  // Sends 1 MiB at a time until one is refused, at most 64 times. The refused send is counted too:
  // if the fifth fails, sent is 5 and four were accepted, the least that passes the check below.
  for (; sent < 64 && SUCCEEDED(hr); ++sent) hr = server->Send(TYPE_B, endpoint.c_str(), big, nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_GT(sent, 4);
  // Others are served meanwhile.
  auto other = NewHandler();
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  ASSERT_EQ(channel->Post(TYPE_A, Message(2)), S_OK);
  ASSERT_TRUE(handler->WaitForCount(2));
  // Still full ten seconds later: the peer is dropped.
  EXPECT_TRUE(peer.WaitForHangUp(40000));
  // The code has changed from quota to not connected: the endpoint is gone and no longer merely
  // full.
  EXPECT_EQ(server->Send(TYPE_B, endpoint.c_str(), Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
  channel.Release();
  server->Close();
}

// Holds the first delivery open, queues a second post behind it and closes the server from another
// thread. Close must not return before the first delivery does, and the second post must not be
// delivered at all.
TEST_F(Channel, CloseWaitsForABlockedDeliveryAndNothingIsDeliveredAfterIt) {
  CSignal signal;
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  auto handler = NewHandler([&](const WCHAR*, qv::IObject*, qv::IObject**) -> HRESULT {
    // The counter is tested before it is raised, so only the first delivery waits. A second one
    // would pass straight through and leave entered at 2, which the test would see.
    if (entered++ == 0) {
      signal.Notify();
      signal.WaitFor([&] { return release.load(); }, std::chrono::milliseconds(60000));
    }
    return S_OK;
  });
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  ASSERT_EQ(channel->Post(TYPE_A, Message(1)), S_OK);
  ASSERT_TRUE(signal.WaitFor([&] { return entered.load() == 1; }));
  ASSERT_EQ(channel->Post(TYPE_A, Message(2)), S_OK);

  std::atomic<bool> closed{false};
  // Close blocks until the delivery ends, and the delivery ends only when this test raises
  // release, so Close needs a thread of its own.
  std::thread closer([&] {
    server->Close();
    closed = true;
    signal.Notify();
  });
  // Close is expected to be still waiting after 300 ms, so here the time running out is the good
  // outcome.
  EXPECT_FALSE(signal.WaitFor([&] { return closed.load(); }, std::chrono::milliseconds(300)));
  signal.Raise(release);
  EXPECT_TRUE(signal.WaitFor([&] { return closed.load(); }));
  closer.join();
  // Still 1 after Close has returned: the second post, already sent, did not reach the handler.
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(server->Send(TYPE_A, nullptr, Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED));
  // A closed server refuses a new handler with a code of its own, unlike Send, which reports a
  // lost connection.
  EXPECT_EQ(server->RegisterHandler(TYPE_A, handler, nullptr), E_UNEXPECTED);
}

TEST_F(Channel, CloseAndTheLastReleaseInsideADeliveryReturn) {
  // Declared ahead of the handler and filled in afterwards, because the handler itself closes and
  // releases it.
  CObjectPtr<qv::IIpcServerChannel> server;
  CSignal signal;
  std::atomic<bool> done{false};
  auto handler = NewHandler([&](const WCHAR*, qv::IObject*, qv::IObject**) -> HRESULT {
    // Close normally waits for running deliveries. Called from inside one it must not wait for
    // itself, or this line would never return.
    EXPECT_EQ(server->Close(), S_OK);
    server.Release();  // the last reference goes on the library's own thread
    done = true;
    signal.Notify();
    return S_OK;
  });
  server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClientChannel> channel;
  ASSERT_EQ(m_manager->OpenClientChannel(NAME, channel.Receive()), S_OK);
  ASSERT_EQ(channel->Post(TYPE_A, Message(1)), S_OK);
  ASSERT_TRUE(signal.WaitFor([&] { return done.load(); }));
  channel.Release();
  // The library's threads end on their own; the count comes back to 0.
  m_manager.Release();
  // Those threads may outlive the test's last reference for a moment, so the count is watched for
  // up to 400 times 50 ms, or 20 seconds.
  for (int i = 0; i < 400 && m_library.GetObjectCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(Channel, ACommandWithoutAnswerTimesOut) {
  CSignal signal;
  std::atomic<bool> release{false};
  auto handler = NewHandler([&](const WCHAR*, qv::IObject*, qv::IObject**) -> HRESULT {
    // The handler must hold on longer than a command waits for its answer, so that the client
    // gives up first; 90 seconds only bounds the test should release not come.
    signal.WaitFor([&] { return release.load(); }, std::chrono::milliseconds(90000));
    return S_OK;
  });
  auto server = OpenServer(NAME, handler);
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  EXPECT_EQ(client->Send(TYPE_A, Message(1), nullptr), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  // Lets the handler go before Close, which waits for a running delivery.
  signal.Raise(release);
  server->Close();
}

TEST_F(Channel, AtMost64ConnectionsAtOnce) {
  auto server = OpenServer(NAME, nullptr);
  std::vector<std::unique_ptr<CRawPeer>> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(std::make_unique<CRawPeer>(NAME));
    // Each peer sends its handshake, since a connection without one is dropped after 5 seconds and
    // would give up its place among the 64.
    ASSERT_TRUE(peers.back()->SendBytes(qvipc::HandshakeFrame()));
  }
  ASSERT_EQ(server->AcceptPending(), S_OK);
  // Starts only when the 64 are in, so the trace found below can only belong to the extra
  // connection.
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  CRawPeer extra(NAME);
  // The transport itself still accepts the 65th peer; the refusal is the server's, which then ends
  // the connection.
  ASSERT_TRUE(extra.Connected());
  server->AcceptPending();
  EXPECT_TRUE(extra.WaitForClose());
  EXPECT_TRUE(capture.Contains("one more refused"));
  server->Close();
}

// Each bad stream closes its own connection, traced; the server serves the others on.
TEST_F(Channel, MalformedFramesCloseTheirConnectionOnly) {
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  qvipc::COutFrame encoded;
  qvipc::EncodeFrame(qvipc::FrameKind::Post, TYPE_A, 0, 0, Message(9), encoded);
  const std::string post(encoded.Bytes());
  // Copies the good post and changes one byte. The first four bytes are the length, so offset 4 is
  // the frame's kind and offset 6 the reserved byte used in the cases below.
  auto withByte = [&](size_t at, char value) {
    std::string frame = post;
    frame[at] = value;
    return frame;
  };
  std::string tooLong = post;
  // The length is refused from 16,777,216 on, so this is the smallest value that is too long.
  uint32_t huge = 16u << 20;
  memcpy(&tooLong[0], &huge, 4);
  std::string tooShort = post;
  // The header takes 32 bytes, so 31 is the largest length that is too short.
  uint32_t small = 31;
  memcpy(&tooShort[0], &small, 4);
  std::string otherHandshake = qvipc::HandshakeFrame();
  otherHandshake[28] = 9;  // another protocol version
  struct Case {
    const char* what;
    std::string bytes;
    const char* trace;
  };
  // Each case pairs a byte stream with the trace text it must cause. A peer is cut off for other
  // reasons too, so the closed connection alone would not show that the right rule caught it.
  const Case cases[] = {
      {"length below the header", qvipc::HandshakeFrame() + tooShort, "bad frame length"},
      {"length past 16 MiB", qvipc::HandshakeFrame() + tooLong, "bad frame length"},
      {"kind 0", qvipc::HandshakeFrame() + withByte(4, 0), "bad frame header"},
      {"kind 5", qvipc::HandshakeFrame() + withByte(4, 5), "bad frame header"},
      {"reserved byte set", qvipc::HandshakeFrame() + withByte(6, 1), "bad frame header"},
      {"a post before the handshake", post, "longer than the handshake"},
      {"another protocol", otherHandshake, "without the handshake"},
      {"a second handshake", qvipc::HandshakeFrame() + qvipc::HandshakeFrame(), "frame of kind 1"},
      {"a reply to nothing", qvipc::HandshakeFrame() + withByte(4, 4), "frame of kind 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture and a new peer for each case, so that the trace of one case cannot satisfy the
    // next.
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    CRawPeer peer(NAME);
    ASSERT_TRUE(peer.SendBytes(c.bytes));
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_TRUE(capture.Contains(c.trace));
  }
  // None of the bad streams may have reached the handler, not even the well-formed post that came
  // before its handshake.
  EXPECT_TRUE(handler->Deliveries().empty());

  // A payload that does not load drops that frame only; the connection goes on. The same for a
  // large one, whose collection is read into a stream of its own.
  auto trailingBytes = [](std::string frame, size_t count) {
    // Adds bytes behind the collection and corrects the length to match, so the frame itself is
    // sound and only its payload has a surplus. The length leaves out its own four bytes: 100
    // bytes plus 1 gives 101 - 4 = 97.
    frame.append(count, 'x');
    const uint32_t length = static_cast<uint32_t>(frame.size() - 4);
    memcpy(&frame[0], &length, 4);
    return frame;
  };
  std::string large(encoded.Bytes());
  {
    auto message = Message(9);
    // The blob alone has the size from which a body counts as large, so the whole body is sure to
    // take that path.
    std::vector<uint8_t> blob(qvipc::CFrameReader::LARGE_BODY);
    message->SetBinary(2, blob.data(), blob.size());
    qvipc::COutFrame frame;
    ASSERT_EQ(qvipc::EncodeFrame(qvipc::FrameKind::Post, TYPE_A, 0, 0, message, frame), S_OK);
    large = frame.Bytes();
  }
  for (const std::string& good : {post, large}) {
    SCOPED_TRACE(good.size());
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    CRawPeer peer(NAME);
    std::string broken = good;
    // Offset 52: 4 length bytes, the 32 of the header, then 16 into the collection. The XOR flips
    // seven bits, so the byte is sure to differ from the good one.
    broken[4 + 32 + 16] ^= 0x7F;  // the collection's first item
    // Deliveries pile up over both rounds, so each round counts from where it starts.
    const size_t before = handler->Deliveries().size();
    // Three frames with bad payloads, then a good one, all on one connection. The good one arrives
    // only if the server skipped each bad frame by its exact length and kept the connection open.
    ASSERT_TRUE(
        peer.SendBytes(qvipc::HandshakeFrame() + broken + trailingBytes(good, 1) + trailingBytes(post, 70000) + good));
    ASSERT_TRUE(handler->WaitForCount(before + 1));
    EXPECT_EQ(handler->Deliveries()[before].value, 9u);
    EXPECT_TRUE(capture.Contains("does not load"));
  }
  // No handshake within 5 s.
  {
    qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
    CRawPeer silent(NAME);
    EXPECT_TRUE(silent.WaitForClose(30000));
    EXPECT_TRUE(capture.Contains("no handshake"));
  }
  // After all the bad peers an ordinary client still gets its command answered, which shows that
  // the damage stayed with their connections.
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  EXPECT_EQ(client->Send(TYPE_A, Message(10), nullptr), S_OK);
  client.Release();
  server->Close();
}

// A peer that has left before the server's handshake could be written to it is let go there and
// then, traced, and never served; the channel goes on serving the next.
TEST_F(Channel, APeerThatLeavesBeforeItsHandshakeIsWrittenIsLetGoUnserved) {
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  // Captures from warning level, unlike the error level elsewhere here, because a peer leaving
  // early is not traced as an error.
  qvp::CTraceCapture capture(TRACE_LEVEL_WARNING);
  // Whether the server takes a peer before or after it has left is up to the threads: enough
  // peers that some leave first.
  for (int i = 0; i < 200 && !capture.Contains("handshake cannot be written"); ++i) {
    // The peer sends nothing and is destroyed at the end of each pass, so it leaves right after
    // connecting. The loop stops at the first trace, or after 200 peers.
    CRawPeer peer(NAME);
    ASSERT_TRUE(peer.Connected());
  }
  EXPECT_TRUE(capture.Contains("handshake cannot be written"));
  CObjectPtr<qv::IIpcClient> client;
  ASSERT_EQ(m_manager->Connect(NAME, client.Receive()), S_OK);
  EXPECT_EQ(client->Send(TYPE_A, Message(3), nullptr), S_OK);
  ASSERT_TRUE(handler->WaitForCount(1));
  client.Release();
  server->Close();
}

// Before its handshake a peer is read no further than a handshake: one that announces a 16 MiB
// frame is cut at its length, long before its bytes could be taken in.
TEST_F(Channel, BeforeTheHandshakeNoMoreThanAHandshakeIsRead) {
  auto handler = NewHandler();
  auto server = OpenServer(NAME, handler);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  CRawPeer peer(NAME);
  ASSERT_TRUE(peer.Connected());
  std::string announce = qvipc::HandshakeFrame();
  // 16,777,212, which with the four length bytes makes a frame of exactly 16 MiB. A server that
  // had its handshake would not refuse this length, so what is tested is the tighter limit that
  // holds before it.
  const uint32_t length = (16u << 20) - 4;
  memcpy(&announce[0], &length, 4);
  ASSERT_TRUE(peer.SendBytes(announce));
  // Sent in pieces of 64 KiB until a send fails because the server has ended the connection, or
  // until the whole announced length has gone out.
  const std::string chunk(64 << 10, 'x');
  size_t taken = 0;
  while (taken < length && peer.SendBytes(chunk)) taken += chunk.size();
  // Some bytes are taken by the transport's own buffers before the cut is noticed, so the limit is
  // 4 MiB, or 64 chunks: well above zero and far below the announced 16 MiB.
  EXPECT_LT(taken, size_t(4) << 20);
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_TRUE(capture.Contains("longer than the handshake"));
  EXPECT_TRUE(handler->Deliveries().empty());
  server->Close();
}

}  // namespace
