/*
 * Runs ScriptHost_FormData against a root made in the test, which hands out a collection the test
 * fills or a failure it picks. Answer sends the request as its own reply and returns what is left
 * of it as text, so each test prepares the root or the collection first and then compares the
 * whole JSON. TearDown checks that the host gave back its references to the root.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "JsonText.h"
#include "ScriptHost_FormData.h"
#include "qvIndexValueCollection.h"

namespace {

using qv::CObjectPtr;

std::string Text(const Json::Value& value) {
  std::string text;
  EXPECT_EQ(JsonText::Write(value, text), S_OK);
  // Cuts the one character the writer puts after the JSON. On an empty text size() - 1 wraps to
  // npos, so the result is empty and nothing throws.
  return text.substr(0, text.size() - 1);
}

// A root that hands out one object for index 14, or refuses with a chosen code.
class CTestRoot : public qv::ISharedObjectsRoot {
 public:
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    *out = nullptr;
    if (id != qv::IID_ISharedObjectsRoot) return qv::Result::NoInterface;
    AddRef();
    *out = static_cast<qv::ISharedObjectsRoot*>(this);
    return qv::Result::Ok;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  HRESULT GetSharedObject(uint32_t index, qv::IObject** out) override {
    *out = nullptr;
    // A failing m_answer wins over the index; a wrong index alone gives E_INVALIDARG.
    if (index != qv::SHARED_OBJECT_SEARCH_URLS || FAILED(m_answer)) return FAILED(m_answer) ? m_answer : E_INVALIDARG;
    // The caller gets its own reference. An empty m_object is answered with S_OK and a null
    // object.
    if (m_object.Get() != nullptr) m_object->AddRef();
    *out = m_object.Get();
    return S_OK;
  }

  std::atomic<uint64_t> m_refs{1};
  HRESULT m_answer = S_OK;
  CObjectPtr<qv::IObject> m_object;
};

class FormDataHost : public ::testing::Test {
 protected:
  void SetUp() override {
    m_urls.Attach(qv::CIndexValueCollectionImpl::Create());
    m_root.m_object = m_urls.Get();
    m_host.Attach(&m_root, nullptr);
  }
  void TearDown() override {
    m_host.Uninitialize();
    m_root.m_object.Release();
    EXPECT_EQ(m_root.m_refs.load(), 1u) << "the host keeps no reference after Uninitialize";
  }
  std::string Answer(HRESULT expected) {
    Json::Value reply(Json::objectValue);
    reply["messageName"] = "Get_SitelumeSearchURLs";
    EXPECT_EQ(m_host.GetCollection(0, reply), expected);
    // The request doubles as the reply, so its own member goes first and only what the host wrote
    // is compared.
    reply.removeMember("messageName");
    return Text(reply);
  }

  CTestRoot m_root;
  CObjectPtr<qv::IIndexValueCollection> m_urls;
  ScriptHost_FormData m_host;
};

TEST_F(FormDataHost, TheUrlsBecomeAnArrayInTheirOrder) {
  EXPECT_EQ(Answer(S_OK), R"({"error_code":true,"result":[]})");
  ASSERT_TRUE(m_urls->AddStringW(TEXT("https://search.example/q?x=\u00e9")));
  ASSERT_TRUE(m_urls->AddDWORD(7));
  ASSERT_TRUE(m_urls->AddStringW(TEXT("")));
  ASSERT_TRUE(m_urls->AddStringA("narrow"));
  // The number and the narrow string become null but keep their places; the empty wide string
  // stays a string.
  EXPECT_EQ(Answer(S_OK), R"({"error_code":true,"result":["https://search.example/q?x=\u00e9",null,"",null]})");
}

TEST_F(FormDataHost, FailuresAnswerFalse) {
  m_root.m_answer = E_ACCESSDENIED;
  EXPECT_EQ(Answer(E_ACCESSDENIED), R"({"error_code":false})");
  m_root.m_answer = S_OK;
  m_root.m_object.Release();  // an object that is no collection: an empty list
  EXPECT_EQ(Answer(S_OK), R"({"error_code":true,"result":[]})");
  m_host.Uninitialize();
  EXPECT_EQ(Answer(E_POINTER), R"({"error_code":false})");
  // A reply that is no object gets nothing; the outcome is still answered.
  Json::Value notAnObject(Json::arrayValue);
  EXPECT_EQ(m_host.GetCollection(0, notAnObject), E_POINTER);
  EXPECT_TRUE(notAnObject.empty());
}

}  // namespace
