// A handle on one element of a live page (a web page of a tab, or the toolbar or information-bar
// HTML the extension renders): reads ask the page and wait, changes are posted.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"
#include "qvStringObject.h"

inline constexpr GUID IID_IHTMLElement = framework::MakeGuid("D54034E5-DAC3-4A53-847A-8ACAB3BBA0A8");

class IHTMLElement : public qv::IObject {
 public:
  virtual HRESULT GetElementByIdW(const WCHAR* id, IHTMLElement** out) = 0;
  virtual HRESULT GetElementById(const char* id, IHTMLElement** out) = 0;
  virtual HRESULT GetId(qv::IString** inout) = 0;
  virtual HRESULT GetParentElement(IHTMLElement** out) = 0;
  virtual HRESULT GetType(qv::IString** inout) = 0;
  virtual HRESULT GetElementText(qv::IString** out, bool encrypted) = 0;
  virtual HRESULT GetElementHtml(qv::IString** out, uint32_t outer) = 0;
  virtual HRESULT GetAttributeByName(const char* name, qv::IString** out) = 0;
  virtual HRESULT GetElementLocation(RECT* out, uint32_t locationType) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT ReplaceElementHtml(const char* utf8Html, uint32_t length) = 0;
  virtual HRESULT SetElementText(const WCHAR* text, uint32_t length) = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT SetAttributeByName(const char* name, const WCHAR* value) = 0;
  virtual HRESULT Reserved4(uint32_t first, uint32_t second, bool flag) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT SetInnerHtml(const WCHAR* html) = 0;

 protected:
  ~IHTMLElement() = default;
};
