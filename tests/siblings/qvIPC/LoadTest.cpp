// The library as the module reaches it: from the install folder, checked against the trust list,
// through the module host and through a module loader of the caller's own.
#include "HostingTestSupport.h"
#include "qvCreateObjectFromPath.h"
#include "qvIpc.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvKeyValueCollection.h"
#include "qvModuleLoader.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

using qv::CObjectPtr;
using qv::Result;

// Opens a server through the module host and reaches it with clients that a plain and a trusted
// loader create. The Echo handler hands each request back as the reply, so the string that returns
// shows a whole round trip. The server stays open across both rounds. At the end the library's
// GetObjectCount export shows that the host's objects are counted in the module a loader reaches,
// and that releasing them in turn brings the count to zero.
constexpr GUID TYPE = {0x7D312B79, 0x46A9, 0x4E53, {0x84, 0xEA, 0x42, 0xB8, 0xA8, 0xCF, 0x1E, 0xB4}};

class Echo : public qv::IIpcMessageHandler {
 public:
  Result QueryInterface(const GUID&, void** out) override {
    *out = nullptr;
    return Result::NoInterface;
  }
  // Constant counts: the object lives on the test's stack, so no release may delete it.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  HRESULT OnMessage(void*, const WCHAR*, qv::IObject* message, qv::IObject** reply) override {
    if (reply != nullptr) {
      // The reply slot carries a reference of its own, which the receiver gives back.
      message->AddRef();
      *reply = message;
    }
    return S_OK;
  }
};

class IpcLoading : public hosting::CInstallFixture {};

TEST_F(IpcLoading, TheHostAndALoaderBothGiveTheTrustedLibrarysManager) {
  unsetenv("QV_IPC_DIR");  // the run folder of the data folder
  SetInstallDir(QV_BIN_DIR);
  Echo echo;
  CObjectPtr<qv::IObject> object;
  ASSERT_EQ(qv::CreateIpcObject(qv::GetModuleLifetimeMgr(), object.Receive()), Result::Ok);
  CObjectPtr<qv::IIpcManager> hosted;
  ASSERT_EQ(hosted.QueryFrom(object, qv::IID_IIpcManager), Result::Ok);
  CObjectPtr<qv::IIpcServerChannel> server;
  ASSERT_EQ(hosted->CreateServerChannel(TEXT("g_zrKorDSCommandChannel"), server.Receive()), S_OK);
  ASSERT_EQ(server->RegisterHandler(TYPE, &echo, nullptr), S_OK);
  ASSERT_EQ(server->Open(), S_OK);

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted loader" : "plain loader");
    qv::CTrustedModuleLoader checked;
    qv::CModuleLoader plain;
    qv::CModuleLoader& loader = trusted ? checked : plain;
    ASSERT_EQ(loader.LoadIpcLibrary(), Result::Ok);
    {
      // What is made through the loader goes out of scope before the loader itself does.
      CObjectPtr<qv::IIpcManager> direct;
      ASSERT_EQ(loader.CreateObject(qv::IID_IIpcManager, qv::IID_IIpcManager, direct.ReceiveVoid()), Result::Ok);
      CObjectPtr<qv::IIpcClient> client;
      ASSERT_EQ(direct->Connect(TEXT("G_ZRKORDSCOMMANDCHANNEL"), client.Receive()), S_OK);
      CObjectPtr<qv::IKeyValueCollection> request;
      request.Attach(qv::CKeyValueCollectionImpl::Create());
      request->SetStringW(1, TEXT("counter"));
      CObjectPtr<qv::IObject> reply;
      ASSERT_EQ(client->Send(TYPE, request, reply.Receive()), S_OK);
      CObjectPtr<qv::IKeyValueCollection> kv;
      ASSERT_EQ(kv.QueryFrom(reply, qv::IID_IKeyValueCollection), Result::Ok);
      WCHAR text[16] = {};
      EXPECT_TRUE(kv->GetStringW(1, text, sizeof(text)));
      EXPECT_EQ(qv::WString(text), TEXT("counter"));
    }
  }
  // Keeps the module loaded, so that count can still be called after the last hosted object is
  // released.
  qv::CModuleLoader last;
  ASSERT_EQ(last.LoadIpcLibrary(), Result::Ok);
  auto count = reinterpret_cast<uint32_t (*)()>(GetProcAddress(last.GetModule(), "GetObjectCount"));
  ASSERT_NE(count, nullptr);
  EXPECT_GT(count(), 0u);
  server->Close();
  server.Release();
  hosted.Release();
  object.Release();
  EXPECT_EQ(count(), 0u);
}

}  // namespace
