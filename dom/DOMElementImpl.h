// The page element object: one element of the page as the extension described it in JSON. The
// framework's form-element event makes elements through CreateFromJson.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <atomic>
#include <string>

#include "IDOMElement.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"
#include "qvWString.h"

class DOMElementImpl : public qv::CHostedObject, public IDOMElement {
 public:
  // S_OK with a new element (one reference) that holds the text and has parsed it, also when it
  // does not parse; E_INVALIDARG for a null text; E_OUTOFMEMORY; E_UNEXPECTED when constructing
  // the element raises an exception.
  static HRESULT CreateFromJson(const WCHAR* elementJson, IDOMElement** out);
  // The same for an entry of a document's snapshot: its index and the document (one reference
  // held). E_INVALIDARG for a null index, document or text.
  static HRESULT CreateFromDocument(const uint32_t* index, IDOMDocument* document, const WCHAR* jsonText,
                                    IDOMElement** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT GetAttribute(const WCHAR* name, BSTR* out) override;
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12(void* pointer) override { return pointer != nullptr ? S_OK : E_INVALIDARG; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT FillCheckState(bool state) override;
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT GetHeight(uint32_t* out) override;
  // A bad escape or %00 gives E_FAIL with out null.
  HRESULT GetInnerHtml(BSTR* out) override;
  HRESULT Reserved20() override { return E_NOTIMPL; }
  HRESULT GetInnerText(BSTR* out) override;
  HRESULT Reserved22() override { return E_NOTIMPL; }
  HRESULT GetOuterHtml(BSTR* out) override;
  HRESULT Reserved24() override { return E_NOTIMPL; }
  HRESULT GetTagName(BSTR* out) override;
  HRESULT GetValue(BSTR* out) override;
  HRESULT FillText(const WCHAR* text) override;
  HRESULT GetWidth(uint32_t* out) override;
  HRESULT Reserved29() override { return E_NOTIMPL; }
  HRESULT Reserved30() override { return E_NOTIMPL; }
  HRESULT Reserved31() override { return E_NOTIMPL; }
  HRESULT Reserved32() override { return E_NOTIMPL; }
  HRESULT GetDocument(IDOMDocument** out) override;
  HRESULT Reserved34() override { return E_NOTIMPL; }
  HRESULT Reserved35() override { return E_NOTIMPL; }
  HRESULT Reserved36() override { return E_NOTIMPL; }
  HRESULT Reserved37() override { return E_NOTIMPL; }
  HRESULT Reserved38() override { return E_NOTIMPL; }
  HRESULT Reserved39() override { return E_NOTIMPL; }
  HRESULT GetNodeName(BSTR* out) override;
  HRESULT GetNodeType(uint32_t* out) override;
  HRESULT GetAttributes(IDOMAttributeList** out) override;
  HRESULT Reserved43() override { return S_OK; }
  HRESULT GetBoundingClientRect(RECT* out) override;
  HRESULT Reserved45() override { return E_NOTIMPL; }
  HRESULT Reserved46() override { return E_NOTIMPL; }
  HRESULT AddEventListener(uint32_t eventType) override;
  HRESULT Reserved48() override { return E_NOTIMPL; }
  HRESULT Reserved49() override { return E_NOTIMPL; }
  HRESULT GetSelectedIndex(uint32_t* out) override;
  HRESULT FillSelectedIndex(uint32_t index) override;
  HRESULT Reserved52() override { return E_NOTIMPL; }
  HRESULT GetReferenceIndex(uint32_t* out) override {
    *out = m_index;
    return S_OK;
  }
  HRESULT Reserved54() override { return E_NOTIMPL; }
  HRESULT GetUseReplay(bool* out) override {
    *out = m_useReplay;
    return S_OK;
  }
  HRESULT SetUseReplay(const bool* value) override { return Store(m_useReplay, value); }
  HRESULT GetElementJson(BSTR* out) override;
  HRESULT SetInputType(const uint32_t* value) override { return Store(m_inputType, value); }
  HRESULT GetInputType(uint32_t* out) override {
    *out = m_inputType;
    return S_OK;
  }
  HRESULT SetFieldType(const uint32_t* value) override { return Store(m_fieldType, value); }
  HRESULT GetFieldType(uint32_t* out) override {
    *out = m_fieldType;
    return S_OK;
  }
  HRESULT SetLoginFieldType(const uint32_t* value) override { return Store(m_loginFieldType, value); }
  HRESULT GetLoginFieldType(uint32_t* out) override {
    *out = m_loginFieldType;
    return S_OK;
  }
  HRESULT Reserved64() override { return E_NOTIMPL; }
  HRESULT Reserved65() override { return E_NOTIMPL; }
  HRESULT GetGroupType(uint32_t* out) override {
    *out = m_groupType;
    return S_OK;
  }
  HRESULT SetGroupType(const uint32_t* value) override { return Store(m_groupType, value); }
  HRESULT GetRtl(bool* out) override {
    *out = m_rtl;
    return S_OK;
  }
  HRESULT SetRtl(bool value) override {
    m_rtl = value;
    return S_OK;
  }
  HRESULT SetHtmlElementInnerHtml(const WCHAR* id, const WCHAR* html) override;
  HRESULT Reserved71() override { return E_NOTIMPL; }

 private:
  enum class FillKind { Text, CheckState, SelectedIndex };

  DOMElementImpl(uint32_t index, IDOMDocument* document);
  ~DOMElementImpl() override = default;

  static HRESULT Create(uint32_t index, IDOMDocument* document, const WCHAR* jsonText, IDOMElement** out);
  template <class T>
  static HRESULT Store(std::atomic<T>& field, const T* value) {
    if (value == nullptr) {
      return E_INVALIDARG;
    }
    field = *value;
    return S_OK;
  }

  // Under the parse lock.
  HRESULT ParseJson();
  // Runs `read` on the parsed element under the parse lock, parsing first when nothing is parsed.
  template <class TRead>
  HRESULT ReadParsed(TRead read);
  HRESULT GetStringMember(const char* name, BSTR* out);
  HRESULT GetNumberMember(const char* name, uint32_t* out);

  // The document's tab and frame ids; `send` false when the request must not go out.
  HRESULT DocumentIds(uint32_t& tabId, uint32_t& frameId, bool& send);
  HRESULT SendToPage(const Json::Value& message);
  HRESULT Fill(FillKind kind, const WCHAR* text, bool state, uint32_t index);

  const uint32_t m_index;
  std::atomic<bool> m_useReplay{false};
  qv::CObjectPtr<IDOMDocument> m_document;
  qv::WString m_jsonText;
  // Getters parse lazily, so two threads' first getters would race without it.
  qv::CCriticalSection m_parseLock;
  Json::Value m_parsed{0};
  Json::Value m_attributes;
  std::atomic<uint32_t> m_inputType{0};
  std::atomic<uint32_t> m_fieldType{0};
  std::atomic<uint32_t> m_loginFieldType{0};
  std::atomic<uint32_t> m_groupType{0};
  std::atomic<bool> m_rtl{false};
};
