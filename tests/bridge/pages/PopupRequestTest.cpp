// "showSitelumePopupBrowser": handed to the tab's toolbar host; answered true whether or not the
// tab has one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "PageMessagesFixture.h"

namespace {

// The tests dispatch the popup request and then read the surface journal to see whether a toolbar
// host was made and asked. The HRESULT alone cannot tell, because a tab without a host gives S_OK
// as well. Refused ids must leave neither a tab nor a journal line.
class PopupRequest : public bridge_test::CPageMessagesFixture {
 protected:
  bool Journaled(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(PopupRequest, AnUnknownTabIsMadeWithItsHostAndAsked) {
  SurfaceJournal();
  EXPECT_EQ(Dispatch(R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":7})"), S_OK);
  ASSERT_TRUE(Find(7));
  const auto journal = SurfaceJournal();
  EXPECT_TRUE(Journaled(journal, "toolbar on tab thread"));
  ASSERT_TRUE(Journaled(journal, "toolbar.Popup"));
  // Compares the first position of each line: the host must be made on the tab's thread before it
  // is asked for the popup.
  EXPECT_LT(std::find(journal.begin(), journal.end(), "toolbar on tab thread") - journal.begin(),
            std::find(journal.begin(), journal.end(), "toolbar.Popup") - journal.begin());
  EXPECT_EQ(m_sender->SentCount(), 0u);
}

TEST_F(PopupRequest, ATabWithoutHostStillAnswersTrue) {
  // Set before InstallSite, so that the site installed for this test provides no toolbar host.
  m_withSurfaces = false;
  InstallSite();
  EXPECT_EQ(Dispatch(R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":7})"), S_OK);
  EXPECT_TRUE(Find(7));
  EXPECT_FALSE(Journaled(SurfaceJournal(), "toolbar.Popup"));
}

TEST_F(PopupRequest, RefusedIdsMakeNoTab) {
  // Covers zero, missing, null, negative and textual ids, and 1e12, which is too large for 32
  // bits.
  for (const char* text : {
           R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":0})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":0,"tabId":7})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":3})",
           R"({"messageName":"showSitelumePopupBrowser","tabId":7})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":null})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":-7})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":"7"})",
           R"({"messageName":"showSitelumePopupBrowser","windowId":3,"tabId":1e12})",
       }) {
    EXPECT_EQ(Dispatch(text), E_FAIL) << text;
  }
  EXPECT_FALSE(Find(7));
  EXPECT_FALSE(Journaled(SurfaceJournal(), "toolbar.Popup"));
}

}  // namespace
