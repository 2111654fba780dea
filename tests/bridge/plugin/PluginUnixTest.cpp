// The plug-in's start-up pass where the platform layer's run folder and token seams refuse it.
#include <sys/stat.h>

#include "PluginTestSupport.h"
#include <qvplatform/security.h>

namespace plugintest {
namespace {

using UnixPlugin = PluginFixture;

TEST_F(UnixPlugin, UnsafeRunFolderStopsThePassAtTheChannel) {
  chmod(m_runFolder.Path().c_str(), 0777);
  MakePlugin();
  ASSERT_EQ(m_face->Start(), S_OK);
  EXPECT_EQ(m_face->Stop(), S_OK);
  chmod(m_runFolder.Path().c_str(), 0700);
  EXPECT_EQ(m_recorder.Order(), (std::vector<std::string>{"getBroker", "shutdown"}));
}

// A user whose SID cannot be read gets no channel: the pass ends at the name, and Stop still
// undoes what the pass loaded.
TEST_F(UnixPlugin, UnreadableSidOpensNoChannel) {
  struct CUnreadable {
    CUnreadable() { qvp::SetTokenUserUnreadableForTest(true); }
    ~CUnreadable() { qvp::SetTokenUserUnreadableForTest(false); }
  } unreadable;
  EXPECT_TRUE(UserSessionChromePlugin::ChannelName().empty());
  MakePlugin();
  ASSERT_EQ(m_face->Start(), S_OK);
  EXPECT_EQ(m_face->Stop(), S_OK);
  EXPECT_EQ(m_recorder.Order(), (std::vector<std::string>{"getBroker", "shutdown"}));
  EXPECT_EQ(m_plugin->Send(HostMessage("{}"), nullptr), E_FAIL);
  CObjectPtr<qv::IIpcClientChannel> client;
  EXPECT_EQ(m_manager->OpenClientChannel(m_name.c_str(), client.Receive()), qv::IPC_E_NO_SERVER);
}

}  // namespace
}  // namespace plugintest
