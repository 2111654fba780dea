// The toolbar and page-analysis settings readers and the "productInfo" answer, on a private
// installation with the product's settings library and feature-manager stand-in.
#include <gtest/gtest.h>

#include <string>

#include "BridgeTestSupport.h"
#include "FakeComponent.h"
#include "JsonText.h"
#include "NoTabModel.h"
#include "ProductTestSupport.h"
#include "ScriptManager.h"
#include "TLK_FeatureManager.h"
#include "product/ProductInfo.h"
#include "product/WNVersion.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"
#include "qvPrivilege.h"
#include "qvWString.h"

namespace {

using bridge_test::CFakeHostResolver;
using bridge_test::CFakeUsageStats;
using bridge_test::CScriptedSender;
using qv::CObjectPtr;

// Uses the bridge's own message parser, so requests take the form the handlers expect. A parse
// failure is recorded, but the value is still returned and the test goes on.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_EQ(JsonText::ParseMessage(text, value), S_OK) << text;
  return value;
}

// The toolbar settings are kept per user, under the SID of the user the thread runs as. Writing to
// a fixed path would miss the branch that the readers use.
qv::WString ToolbarKey() {
  CStringW sid;
  EXPECT_TRUE(qv::GetThreadUserSidString(sid));
  return TEXT("Dynamic\\QEL\\Settings\\Toolbar\\") + qv::WString(sid.GetString());
}

// Brings both sides of a comparison to one string type.
qv::WString Text(const CStringW& text) { return qv::WString(text.GetString()); }

// Runs a ScriptManager against fakes: the instance factory hands out the fake usage statistics and
// host resolver, and m_sender records replies. Tests of the settings readers go through Readers(),
// which needs no start; tests of messages call Start() first and then OnMessage or a handler.
class ProductAnswers : public producttest::CProductFixture {
 protected:
  void SetUp() override {
    CProductFixture::SetUp();
    qv::IInstanceFactory* factory = qv::GetInstanceFactory();
    ASSERT_NE(factory, nullptr);
    // Registered before any manager exists, so that whatever asks the factory for these two
    // classes during a test gets the fakes.
    factory->RegisterCreateFunction(qv::CLSID_UsageStats, &CFakeUsageStats::Create);
    factory->RegisterCreateFunction(qv::CLSID_HostResolver, &CFakeHostResolver::Create);
    // The feature file of the test before may still be the one the feature manager holds.
    WaitPastFeatureCheck();
    // Both editions run the same tests. The expected address and value name follow this flag
    // instead of being fixed.
    m_partner = CProductInfo::IsPartnerEdition();
  }
  void TearDown() override {
    // The manager goes first, while the fakes it may use are still registered and the base
    // fixture's installation is still in place.
    m_manager.Release();
    if (qv::IInstanceFactory* factory = qv::GetInstanceFactory()) {
      factory->Unregister(qv::CLSID_UsageStats);
      factory->Unregister(qv::CLSID_HostResolver);
    }
    CProductFixture::TearDown();
  }

  qv::WString DefaultSearch() const {
    return m_partner ? TEXT("https://www.korvane.com/kdqdefaultsearch") : TEXT("https://www.korvane.com/defaultsearch");
  }
  // Must stay in step with DefaultSearch: each edition has its own value name next to its own
  // address.
  const WCHAR* DefaultSearchValue() const {
    return m_partner ? TEXT("DefaultSearchSettingsUrl_Cablora") : TEXT("DefaultSearchSettingsUrl");
  }
  // A string of a toolbar key as the store holds it; empty when absent.
  qv::WString Stored(const qv::WString& path, const WCHAR* name) const {
    // A missing key gives "<no key>", which lets a test tell it from a key that lacks the value.
    // An absent value and a stored empty text both come back as "".
    CObjectPtr<qv::ISettingsKey> key;
    if (qv::Failed(Settings()->OpenKey(path.c_str(), key.Receive()))) return TEXT("<no key>");
    WCHAR buffer[300] = {};
    // The size is counted in characters, not bytes, and matches the buffer above.
    size_t characters = 300;
    if (qv::Failed(key->GetString(name, buffer, &characters))) return TEXT("");
    return buffer;
  }
  // Hands the settings object back as well, because a changed key has to be committed through the
  // object that created it. The helper returns a value, so failures are recorded with EXPECT and
  // do not stop the caller.
  CObjectPtr<qv::ISettingsKey> PageAnalysisKey(CObjectPtr<qv::IPageAnalysisSettings>& settings) const {
    EXPECT_EQ(tlk::CreateProductObject(qv::CLSID_PageAnalysisSettings, qv::IID_IPageAnalysisSettings,
                                       settings.ReceiveVoid()),
              S_OK);
    CObjectPtr<qv::ISettingsKey> key;
    EXPECT_EQ(settings->CreateKey(TEXT("QEL\\DVRQX\\Pellick\\Config"), key.Receive()), qv::Result::Ok);
    return key;
  }
  // A null server or report is not written. The flag is taken as a number, not a bool, so that
  // tests can store values such as 2.
  void WritePageAnalysis(uint32_t secure, const WCHAR* server, const WCHAR* report) const {
    CObjectPtr<qv::IPageAnalysisSettings> settings;
    CObjectPtr<qv::ISettingsKey> key = PageAnalysisKey(settings);
    ASSERT_EQ(key->SetDWORD(TEXT("SecureWRSLookup"), secure), qv::Result::Ok);
    if (server != nullptr) {
      ASSERT_EQ(key->SetString(TEXT("ServerIP"), server), qv::Result::Ok);
    }
    if (report != nullptr) {
      ASSERT_EQ(key->SetString(TEXT("ReportServer"), report), qv::Result::Ok);
    }
    ASSERT_EQ(settings->CommitKey(key), qv::Result::Ok);
  }

  // A script manager for its settings readers, which need no start.
  ScriptManager& Readers() {
    // Made on first use and then kept, so several reads in one test share one manager.
    if (!m_manager) Make();
    return *m_manager;
  }
  void Make() {
    m_manager.Attach(qv::NewCountedObject([]() -> ScriptManager* { return new bridge_test::CScriptManagerWithoutTabModel(); }));
  }
  // Always makes a new manager, replacing one that Readers() may have left, and connects it to
  // m_sender. Settings that must be in place at initialization have to be written before this
  // call.
  HRESULT Start() {
    Make();
    return m_manager ? m_manager->Initialize(&m_sender) : E_OUTOFMEMORY;
  }

  bool m_partner = false;
  // Declared before m_manager, so it is destroyed after it. The manager holds this object's
  // address from Initialize on.
  CScriptedSender m_sender;
  CObjectPtr<ScriptManager> m_manager;
};

TEST_F(ProductAnswers, DefaultSearchPageIsStoredOnceTheKeyExists) {
  CStringW url;
  // No "DefaultSearch" key: the default is answered and nothing is stored.
  ASSERT_EQ(Readers().GetDefaultSearchSettingsUrl(url), S_OK);
  EXPECT_EQ(Text(url), DefaultSearch());
  EXPECT_EQ(Stored(ToolbarKey() + TEXT("\\DefaultSearch"), DefaultSearchValue()), TEXT("<no key>"));

  // An empty stored text counts as none; the key without the value gets the default written.
  SetText((ToolbarKey() + TEXT("\\DefaultSearch")).c_str(), TEXT("Other"), TEXT(""));
  // Emptied so that the address below must come from this second call and not from the first.
  url.Empty();
  ASSERT_EQ(Readers().GetDefaultSearchSettingsUrl(url), S_OK);
  EXPECT_EQ(Text(url), DefaultSearch());
  EXPECT_EQ(Stored(ToolbarKey() + TEXT("\\DefaultSearch"), DefaultSearchValue()), DefaultSearch());

  // The value exists now but is empty, and the answer is the default again.
  SetText((ToolbarKey() + TEXT("\\DefaultSearch")).c_str(), DefaultSearchValue(), TEXT(""));
  ASSERT_EQ(Readers().GetDefaultSearchSettingsUrl(url), S_OK);
  EXPECT_EQ(Text(url), DefaultSearch());

  // A stored text that is not empty wins over the default.
  SetText((ToolbarKey() + TEXT("\\DefaultSearch")).c_str(), DefaultSearchValue(),
          TEXT("https://search.example/settings"));
  ASSERT_EQ(Readers().GetDefaultSearchSettingsUrl(url), S_OK);
  EXPECT_EQ(Text(url), TEXT("https://search.example/settings"));

  // The lower reader leaves the caller's text alone when it read nothing.
  CStringW kept(TEXT("kept"));
  // Unlike GetDefaultSearchSettingsUrl, this reader has no default to fall back on: a missing
  // value is E_FAIL.
  EXPECT_EQ(Readers().GetDefaultSearchUrl(TEXT("NoSuchValue"), kept), E_FAIL);
  EXPECT_EQ(Text(kept), TEXT("kept"));
}

TEST_F(ProductAnswers, HomePageAndSearchBoxDates) {
  // One preset text serves both failing calls, so a reader that cleared or changed it would show
  // below.
  CStringW text(TEXT("kept"));
  EXPECT_EQ(Readers().GetHomePageUrl(text), E_FAIL);
  EXPECT_EQ(Readers().GetSearchBoxBornDate(BROWSER_KIND_CHROME, text), E_FAIL);
  EXPECT_EQ(Text(text), TEXT("kept"));

  SetText((ToolbarKey() + TEXT("\\Homepage")).c_str(), TEXT("HomePageDefaultURL"), TEXT("https://home.example/"));
  // The dates lie directly in the toolbar key, one value per browser, while the home page has a
  // subkey of its own.
  SetText(ToolbarKey().c_str(), TEXT("SearchBoxBornDate_IE"), TEXT("2019-04-01"));
  SetText(ToolbarKey().c_str(), TEXT("SearchBoxBornDate_Chrome"), TEXT("2020-05-02"));
  ASSERT_EQ(Readers().GetHomePageUrl(text), S_OK);
  EXPECT_EQ(Text(text), TEXT("https://home.example/"));
  // Kind 1 reads the IE date and kind 3 the Chrome date. Kinds 2 and 0 are refused as arguments
  // even though dates are stored.
  struct {
    uint32_t kind;
    HRESULT result;
    qv::WString text;
  } cases[] = {{1, S_OK, TEXT("2019-04-01")},
               {3, S_OK, TEXT("2020-05-02")},
               {2, E_INVALIDARG, TEXT("kept")},
               {0, E_INVALIDARG, TEXT("kept")}};
  for (const auto& c : cases) {
    // Preset again in each round, otherwise the refused kinds would show the date read before
    // them.
    text = TEXT("kept");
    EXPECT_EQ(Readers().GetSearchBoxBornDate(c.kind, text), c.result) << c.kind;
    EXPECT_EQ(Text(text), c.text) << c.kind;
  }
  // A value longer than the 260-character buffer is not read.
  SetText((ToolbarKey() + TEXT("\\Homepage")).c_str(), TEXT("HomePageDefaultURL"), qv::WString(300, TEXT('a')).c_str());
  EXPECT_EQ(Readers().GetHomePageUrl(text), E_FAIL);
}

TEST_F(ProductAnswers, PageAnalysisConfiguration) {
  CStringW server(TEXT("s")), report(TEXT("r"));
  bool secure = true;
  // Nothing stored: the caller's preset flag and texts stay.
  EXPECT_EQ(ScriptManager::ReadPellickConfig(server, report, secure), E_FAIL);
  EXPECT_TRUE(secure);
  EXPECT_EQ(Text(server), TEXT("s"));
  EXPECT_EQ(Text(report), TEXT("r"));

  // The stored 2 has to read as false although it isn't zero; the next write shows that 1 reads as
  // true.
  WritePageAnalysis(2, TEXT("10.0.0.1"), TEXT("report.example"));
  ASSERT_EQ(ScriptManager::ReadPellickConfig(server, report, secure), S_OK);
  EXPECT_FALSE(secure);
  EXPECT_EQ(Text(server), TEXT("10.0.0.1"));
  EXPECT_EQ(Text(report), TEXT("report.example"));

  // No report server is passed here, and the read must still succeed.
  WritePageAnalysis(1, TEXT("10.0.0.2"), nullptr);
  ASSERT_EQ(ScriptManager::ReadPellickConfig(server, report, secure), S_OK);
  EXPECT_TRUE(secure);
  EXPECT_EQ(Text(server), TEXT("10.0.0.2"));

  // A "ServerIP" whose size query does not answer "buffer too small" fails the whole read.
  CObjectPtr<qv::IPageAnalysisSettings> settings;
  CObjectPtr<qv::ISettingsKey> key = PageAnalysisKey(settings);
  // Storing a number under a name that is read as text provokes the failing size query.
  ASSERT_EQ(key->SetDWORD(TEXT("ServerIP"), 7), qv::Result::Ok);
  ASSERT_EQ(settings->CommitKey(key), qv::Result::Ok);
  // Set to false on purpose. The stored flag is still 1 from the second write, so finding true
  // afterwards proves that the flag was read before the failure.
  secure = false;
  EXPECT_EQ(ScriptManager::ReadPellickConfig(server, report, secure), E_FAIL);
  EXPECT_TRUE(secure);  // read before the failing step
}

// Fills each source the answer draws on, sends one request through OnMessage and checks the reply
// member by member. The sources are the silo key, its "Identifiers" subkey, the toolbar settings
// and the page-analysis settings.
TEST_F(ProductAnswers, ProductInfoReplySnapshot) {
  HKEY silo = CreateKey(producttest::SiloRoot());
  SetString(silo, TEXT("PRODUCTID"), TEXT("QEL-2027"));
  SetString(silo, TEXT("PRODUCTVERSION"), TEXT("27.1.0.5"));
  RegCloseKey(silo);
  HKEY identifiers = CreateKey(producttest::SiloRoot() + TEXT("\\Identifiers"));
  SetString(identifiers, TEXT("MID"), TEXT("00112233445566778899aabbccddeeff"));
  SetBinary(identifiers, TEXT("CAT"), std::vector<BYTE>(64, 0x21));
  RegCloseKey(identifiers);
  SetText((ToolbarKey() + TEXT("\\Homepage")).c_str(), TEXT("HomePageDefaultURL"), TEXT("https://home.example/"));
  WritePageAnalysis(0, TEXT("10.0.0.1"), TEXT("report.example"));
  ASSERT_EQ(Start(), S_OK);

  // "extra" is a member the handler has no use for, with a nested null, to show that unknown
  // content survives the round trip.
  Json::Value request = Parse(R"({"messageName":"productInfo","windowId":5,"tabId":9,"callerId":"c-1","extra":[1,{"a":null}]})");
  ASSERT_EQ(m_manager->OnMessage(request), S_OK);
  auto sent = m_sender.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].windowId, 5u);
  EXPECT_EQ(sent[0].browserKind, BROWSER_KIND_CHROME);
  Json::Value reply = sent[0].json;
  // The request comes back whole.
  for (const char* name : {"messageName", "windowId", "tabId", "callerId", "extra"})
    EXPECT_EQ(reply[name], request[name]) << name;
  EXPECT_EQ(reply["productId"], "QEL-2027");
  EXPECT_EQ(reply["productVersion"], "27.1.0.5");
  EXPECT_EQ(reply["lang"], "0901");
  EXPECT_EQ(reply["mid"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(reply["TavrelHomePageUrl"], "https://home.example/");
  // The iterator constructor narrows character by character, which suits an address made of ASCII.
  const qv::WString search = DefaultSearch();
  EXPECT_EQ(reply["DSSettingsURL"].asString(), std::string(search.begin(), search.end()));
  ASSERT_TRUE(reply["catId"].isString());
  // Two characters for each of the 64 stored bytes. The content is not compared, only its type and
  // length.
  EXPECT_EQ(reply["catId"].asString().size(), 128u);
  EXPECT_EQ(reply["wrsserver"], "10.0.0.1");
  EXPECT_EQ(reply["wrsreportserver"], "report.example");
  ASSERT_TRUE(reply["wrshttps"].isBool());
  EXPECT_FALSE(reply["wrshttps"].asBool());
  EXPECT_EQ(reply["partnerId"], "0810");
  // Integers 0 and 1, never booleans.
  for (const char* name : {"sitelumeEnabled", "sitelumeMarkupEnabled", "FynSearchValid", "antiphishingEnabled", "DRLLayout"}) {
    ASSERT_TRUE(reply[name].isInt() && !reply[name].isBool()) << name;
  }
  EXPECT_EQ(reply["sitelumeEnabled"], 1);
  EXPECT_EQ(reply["sitelumeMarkupEnabled"], 1);
  EXPECT_EQ(reply["antiphishingEnabled"], 1);
  EXPECT_EQ(reply["DRLLayout"], 0);
  EXPECT_FALSE(reply.isMember("error_code"));
  // The form-data host has no provider here: no list.
  EXPECT_FALSE(reply.isMember("safeSearchUrls"));
  // Looks at the raw text too, because the page receives that and not a parsed value: the number
  // must appear as a bare 1 and the flag as a bare false.
  const std::string text = sent[0].text;
  EXPECT_NE(text.find("\"sitelumeEnabled\":1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"wrshttps\":false"), std::string::npos) << text;
}

TEST_F(ProductAnswers, ProductInfoWithoutValuesOrRoute) {
  ASSERT_EQ(Start(), S_OK);
  // Nothing in the registry or the settings: only the always-present members are added.
  Json::Value request = Parse(R"({"messageName":"productInfo","windowId":5,"tabId":9,"result":["kept"]})");
  // Missing values do not fail the request. It is answered with the members concerned left out.
  ASSERT_EQ(m_manager->OnMessage(request), S_OK);
  ASSERT_EQ(m_sender.SentCount(), 1u);
  Json::Value reply = m_sender.SentMessages()[0].json;
  for (const char* name : {"productId", "productVersion", "mid", "catId", "wrsserver", "wrsreportserver", "TavrelHomePageUrl"})
    EXPECT_FALSE(reply.isMember(name)) << name;
  // With nothing stored the flag is true, while the stored 0 in ProductInfoReplySnapshot makes it
  // false.
  EXPECT_TRUE(reply["wrshttps"].asBool());
  // Without a provider the request's own "result" becomes the list.
  EXPECT_EQ(reply["safeSearchUrls"], Parse(R"(["kept"])"));

  // Both ids are required, and a window id of -1 or null is refused just like a missing one.
  struct {
    const char* request;
    HRESULT result;
  } cases[] = {
      {R"({"messageName":"productInfo","windowId":5})", E_INVALIDARG},
      {R"({"messageName":"productInfo","tabId":5})", E_INVALIDARG},
      {R"({"messageName":"productInfo","windowId":-1,"tabId":5})", E_INVALIDARG},
      {R"({"messageName":"productInfo","windowId":null,"tabId":5})", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    Json::Value message = Parse(c.request);
    // Calls the handler directly, to compare its exact result for each request.
    EXPECT_EQ(m_manager->HandleProductInfo(BROWSER_KIND_CHROME, message), c.result) << c.request;
  }
  // Window 0 is processed in full and then refused by the reply path.
  Json::Value zero = Parse(R"({"messageName":"productInfo","windowId":0,"tabId":5})");
  EXPECT_TRUE(FAILED(m_manager->HandleProductInfo(BROWSER_KIND_CHROME, zero)));
  // Still the one reply from the start of the test: neither the refused requests nor window 0 sent
  // anything.
  EXPECT_EQ(m_sender.SentCount(), 1u);
}

TEST_F(ProductAnswers, NoSiteRatingFeatureMeansNoAnswer) {
  // The entry is there but its "properties" are empty. Written before Start, so the manager meets
  // this file from the beginning.
  WriteFeatureFile(
      R"({"features": {"{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "ProductAttributes", "properties": {}}}})");
  ASSERT_EQ(Start(), S_OK);
  Json::Value request = Parse(R"({"messageName":"productInfo","windowId":5,"tabId":9})");
  // A failure here means silence: the page gets no reply, not even one with an error code.
  EXPECT_TRUE(FAILED(m_manager->HandleProductInfo(BROWSER_KIND_CHROME, request)));
  EXPECT_EQ(m_sender.SentCount(), 0u);
}

// JsonCpp keeps object members sorted by name, so the exact lists compared below do not depend on
// the order in which the handler adds them.
std::vector<std::string> Members(const Json::Value& reply) { return reply.getMemberNames(); }

TEST_F(ProductAnswers, FeedbackParamsOnlyWhenFeedbackIsAllowed) {
  ASSERT_EQ(Start(), S_OK);
  // Written after Start, and still found in the reply further down: the product id is looked up
  // when the request arrives.
  HKEY silo = CreateKey(producttest::SiloRoot());
  SetString(silo, TEXT("PRODUCTID"), TEXT("QEL-2027"));
  RegCloseKey(silo);
  SetText(ToolbarKey().c_str(), TEXT("SearchBoxBornDate_Chrome"), TEXT("2020-05-02"));
  const std::string request = R"({"messageName":"getExtensionFeedbackParams","windowId":4,"tabId":2,"callerId":"x"})";

  // Absent, then any value other than 0: two members only.
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("Other"), 1);
  // -1 stands for "leave the value out". The key itself already exists because of "Other", so the
  // first round tests a missing value and not a missing key.
  for (int disabled : {-1, 1, 2}) {
    if (disabled >= 0) SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), disabled);
    // Parsed anew each time, so no round depends on what an earlier one did to the message object.
    Json::Value message = Parse(request);
    ASSERT_EQ(m_manager->OnMessage(message), S_OK);
    Json::Value reply = m_sender.SentMessages().back().json;
    EXPECT_EQ(Members(reply), (std::vector<std::string>{"ShowUninstallSurveyZKW", "callerId"})) << disabled;
    // The reply carries the message name here, not the "x" that the request sent as its callerId.
    EXPECT_EQ(reply["callerId"], "getExtensionFeedbackParams");
    EXPECT_EQ(reply["ShowUninstallSurveyZKW"], 0);
  }

  // An explicit 0 is what allows feedback; an absent value counts as disabled, as the loop above
  // shows.
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), 0);
  Json::Value message = Parse(request);
  ASSERT_EQ(m_manager->OnMessage(message), S_OK);
  Json::Value reply = m_sender.SentMessages().back().json;
  EXPECT_EQ(reply["callerId"], "getExtensionFeedbackParams");
  EXPECT_EQ(reply["ShowUninstallSurveyZKW"], 1);
  EXPECT_EQ(reply["productId"], "QEL-2027");
  EXPECT_EQ(reply["doi"], "2020-05-02");
  EXPECT_EQ(reply["partnerId"], "0810");
  EXPECT_EQ(reply["lang"], "0901");
  ASSERT_TRUE(reply["DRLLayout"].isInt() && !reply["DRLLayout"].isBool());
  // Unlike "productInfo", this reply does not echo the request: the routing members stay out.
  for (const char* name : {"messageName", "windowId", "tabId", "error_code", "mid", "productVersion"})
    EXPECT_FALSE(reply.isMember(name)) << name;

  Json::Value noTab = Parse(R"({"messageName":"getExtensionFeedbackParams","windowId":4})");
  EXPECT_EQ(m_manager->HandleGetExtensionFeedbackParams(BROWSER_KIND_CHROME, noTab), E_INVALIDARG);
  // These two handlers refuse browser kind 1 with E_FAIL, although GetSearchBoxBornDate accepts
  // that kind.
  EXPECT_EQ(m_manager->HandleGetExtensionFeedbackParams(1, message), E_FAIL);
  EXPECT_EQ(m_manager->HandleGetLandingPageParams(1, message), E_FAIL);
}

// Shows where the feature starts to matter. With feedback disabled the short answer goes out
// without it; with feedback allowed the same request fails.
TEST_F(ProductAnswers, FeedbackRefusedWithoutTheFeatureOnlyWhenAllowed) {
  WriteFeatureFile(R"({"features": {}})");
  ASSERT_EQ(Start(), S_OK);
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), 1);
  Json::Value message = Parse(R"({"messageName":"getExtensionFeedbackParams","windowId":4,"tabId":2})");
  EXPECT_EQ(m_manager->HandleGetExtensionFeedbackParams(BROWSER_KIND_CHROME, message), S_OK);
  SetDword(TEXT("Dynamic\\QEL\\Settings\\InstOps"), TEXT("DisableExtensionFeedback"), 0);
  EXPECT_TRUE(FAILED(m_manager->HandleGetExtensionFeedbackParams(BROWSER_KIND_CHROME, message)));
  EXPECT_TRUE(FAILED(m_manager->HandleGetLandingPageParams(BROWSER_KIND_CHROME, message)));
  // The reply counted is the short one from the first call. Both failed calls sent nothing.
  EXPECT_EQ(m_sender.SentCount(), 1u);
}

TEST_F(ProductAnswers, LandingPageParamsByProduct) {
  WNVersion::ResetForTest();
  ASSERT_EQ(Start(), S_OK);
  struct {
    uint32_t productId;
    const WCHAR* version;
    const char* product;
    const char* year;
  } cases[] = {
      {1, TEXT("22.1.0.5"), "ktrd", "2015"}, {3, TEXT("3.0.0.1"), nullptr, nullptr}, {3, TEXT("5.0.0.1"), "ktrc", "5"},
      {10, TEXT("7.2"), "ktri", "v7"},       {9, TEXT("22.1"), nullptr, nullptr},
  };
  // One manager serves all rows while the product key and version change between messages, so each
  // answer has to reflect the values stored at that moment.
  for (const auto& c : cases) {
    WriteProductKey(c.productId);
    HKEY silo = CreateKey(producttest::SiloRoot());
    SetString(silo, TEXT("PRODUCTVERSION"), c.version);
    RegCloseKey(silo);
    Json::Value message = Parse(R"({"messageName":"getLandingPageParams","windowId":4,"tabId":2,"callerId":"x"})");
    ASSERT_EQ(m_manager->OnMessage(message), S_OK);
    Json::Value reply = m_sender.SentMessages().back().json;
    EXPECT_EQ(reply["callerId"], "getLandingPageParams");
    EXPECT_EQ(reply["partnerid"], "0810");
    ASSERT_TRUE(reply["puid"].isUInt());
    EXPECT_EQ(reply["puid"].asUInt(), 4711u);
    // The version goes out unchanged, also for products that get no name or year. The expected
    // text is narrowed character by character, which suits digits and dots.
    EXPECT_EQ(reply["version"].asString(), std::string(c.version, c.version + qv::WString(c.version).size()));
    // Tests absence as well as presence: a member sent with an empty value would fail for the rows
    // that expect none.
    EXPECT_EQ(reply.isMember("product"), c.product != nullptr) << c.productId;
    EXPECT_EQ(reply.isMember("year"), c.year != nullptr) << c.productId;
    if (c.product != nullptr) {
      EXPECT_EQ(reply["product"], c.product);
    }
    if (c.year != nullptr) {
      EXPECT_EQ(reply["year"], c.year);
    }
    // No "LayoutType" stored: present and empty.
    ASSERT_TRUE(reply["layouttype"].isString());
    EXPECT_EQ(reply["layouttype"], "");
    EXPECT_FALSE(reply.isMember("guid"));
    EXPECT_FALSE(reply.isMember("windowId"));
  }
  WNVersion::ResetForTest();
}

TEST_F(ProductAnswers, LandingPageWithoutLandingPageId) {
  // Property 135 holds 4294967295, the largest 32-bit value, and it is the only property in the
  // file.
  WriteFeatureFile(R"({"features": {"{48203A20-2E0B-40DC-BF3E-2BB45512215F}": {"name": "ProductAttributes",)"
                   R"( "properties": {"135": {"dword": 4294967295}}}}})");
  ASSERT_EQ(Start(), S_OK);
  Json::Value message = Parse(R"({"messageName":"getLandingPageParams","windowId":4,"tabId":2})");
  // The missing id is no error: the request succeeds and a reply goes out without it.
  ASSERT_EQ(m_manager->HandleGetLandingPageParams(BROWSER_KIND_CHROME, message), S_OK);
  Json::Value reply = m_sender.SentMessages().back().json;
  // The number from property 135 must not reach the page as if it were an id. The partner id has
  // no entry in this feature file and is left out too.
  EXPECT_FALSE(reply.isMember("puid"));
  EXPECT_FALSE(reply.isMember("partnerid"));
}

}  // namespace
