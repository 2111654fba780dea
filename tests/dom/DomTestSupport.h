// Helpers of the page DOM tests: BSTR holders, element and document makers, the live-object
// baseline.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dom/DOMDocumentImpl.h"
#include "dom/DOMElementImpl.h"
#include "qvModuleState.h"
#include "qvWString.h"

namespace domtest {

class CBstrHolder {
 public:
  CBstrHolder() = default;
  ~CBstrHolder() { SysFreeString(m_text); }
  CBstrHolder(const CBstrHolder&) = delete;
  CBstrHolder& operator=(const CBstrHolder&) = delete;
  BSTR* Out() {
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
  }
  BSTR Get() const { return m_text; }
  qv::WString Text() const { return m_text == nullptr ? qv::WString() : qv::WString(m_text, SysStringLen(m_text)); }

 private:
  BSTR m_text = nullptr;
};

inline qv::CObjectPtr<IDOMElement> Element(const WCHAR* json) {
  qv::CObjectPtr<IDOMElement> element;
  EXPECT_EQ(DOMElementImpl::CreateFromJson(json, element.Receive()), S_OK);
  return element;
}

inline qv::CObjectPtr<IDOMDocument> Document() {
  qv::CObjectPtr<IDOMDocument> document;
  EXPECT_EQ(DOMDocumentImpl::Create(3, nullptr, document.Receive()), S_OK);
  return document;
}

// Every object a test made is gone when it ends.
class CLiveObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { m_liveAtStart = qv::GetLiveObjectCount(); }
  void TearDown() override { EXPECT_EQ(qv::GetLiveObjectCount(), m_liveAtStart); }

 private:
  uint32_t m_liveAtStart = 0;
};

}  // namespace domtest
