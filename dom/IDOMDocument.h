// The page document that feature plug-ins read and change. Operations in their slot order; the
// reserved slots keep the places of operations this system does not use.
#pragma once

#include <windows.h>

#include "FrameworkGuid.h"
#include "qvObject.h"

namespace qv {
// Declared inside qv because the same name at global scope would be a different, unrelated type.
class IKeyValueCollection;
}
// Declarations are enough, since the methods below only take pointers to these types.
// IDOMElement.h declares IDOMDocument the same way, so neither header has to include the other.
class IDOMElement;
class IDOMEvent;
class IDOMElementCollection;
class IDomEventListener;

inline constexpr GUID IID_IDOMDocument = framework::MakeGuid("B3D7FACD-E0BB-470C-8990-6B559BE5FEB2");

// Callers reach a method by its place in the virtual table, so a method moved, inserted or removed
// shifts every later one. Implementations must define the reserved methods too, as they are pure.
// Tab ids are 64 bits wide in slots 33 and 34 but 32 bits in slots 36 to 39, so 0x100000001 passed
// on to those arrives as 1. On Windows, windows.h makes CreateEvent a macro, so slot 23 compiles
// under the name CreateEventW or CreateEventA, depending on UNICODE; its place stays the same.
class IDOMDocument : public qv::IObject {
 public:
  // 3: reserved
  virtual HRESULT Reserved3() = 0;
  // 4: reserved
  virtual HRESULT Reserved4() = 0;
  // 5: reserved
  virtual HRESULT Reserved5() = 0;
  // 6: reserved
  virtual HRESULT Reserved6() = 0;
  // 7: reserved
  virtual HRESULT Reserved7() = 0;
  // 8: reserved
  virtual HRESULT Reserved8() = 0;
  // 9: reserved
  virtual HRESULT Reserved9() = 0;
  // 10: reserved
  virtual HRESULT Reserved10() = 0;
  // 11
  virtual HRESULT GetUrl(BSTR* out) = 0;
  // 12
  virtual HRESULT GetTitle(BSTR* out) = 0;
  // 13: reserved
  virtual HRESULT Reserved13() = 0;
  // 14: reserved
  virtual HRESULT Reserved14() = 0;
  // 15: reserved
  virtual HRESULT Reserved15(void* pointer) = 0;
  // 16
  virtual HRESULT GetElementFromJson(IDOMElement** out) = 0;
  // 17
  virtual HRESULT GetReferrer(BSTR* out) = 0;
  // 18: reserved
  virtual HRESULT Reserved18() = 0;
  // 19
  virtual HRESULT IsReady(bool* out) = 0;
  // 20
  virtual HRESULT GetElements(const WCHAR* functionName, VARIANT* args, uint32_t argCount) = 0;
  // 21: reserved
  virtual HRESULT Reserved21() = 0;
  // 22: reserved
  virtual HRESULT Reserved22() = 0;
  // 23
  virtual HRESULT CreateEvent(uint32_t type, IDOMEvent** out) = 0;
  // 24: reserved
  virtual HRESULT Reserved24() = 0;
  // 25: reserved
  virtual HRESULT Reserved25() = 0;
  // 26
  virtual HRESULT GetElementsEx(const WCHAR* functionName, VARIANT* args, uint32_t argCount, IDOMElementCollection** out) = 0;
  // 27: reserved
  virtual HRESULT Reserved27() = 0;
  // 28
  virtual HRESULT SetUrl(const WCHAR* value) = 0;
  // 29
  virtual HRESULT SetFrameId(uint64_t id) = 0;
  // 30
  virtual HRESULT GetFrameId(uint64_t* out) = 0;
  // 31
  virtual HRESULT GetWindowId(uint64_t* out) = 0;
  // 32
  virtual HRESULT SetWindowId(uint64_t id) = 0;
  // 33
  virtual HRESULT GetTabId(uint64_t* out) = 0;
  // 34
  virtual HRESULT SetTabId(uint64_t id) = 0;
  // 35
  virtual HRESULT PostRequest(qv::IKeyValueCollection* request) = 0;
  // 36
  virtual HRESULT HasHtmlElementById(const WCHAR* id, uint32_t tabId) = 0;
  // 37
  virtual HRESULT SetHtmlElementInnerHtml(const WCHAR* id, uint32_t tabId, const WCHAR* html) = 0;
  // 38
  virtual HRESULT SetHtmlElementText(const WCHAR* id, uint32_t tabId, const WCHAR* text) = 0;
  // 39
  virtual HRESULT SetHtmlElementAttribute(const WCHAR* id, uint32_t tabId, const WCHAR* name, const WCHAR* value) = 0;
  // 40
  virtual HRESULT LoadJson(const WCHAR* json) = 0;
  // 41
  virtual HRESULT SendRequest(const char* utf8Json, uint32_t timeoutMs, qv::IKeyValueCollection** reply) = 0;
  // 42
  virtual HRESULT AddDomEventListener(IDomEventListener* listener) = 0;
  // 43
  virtual HRESULT SetReferrer(const WCHAR* value) = 0;
  // 44
  virtual HRESULT SetTitle(const WCHAR* value) = 0;
  // 45
  virtual HRESULT SetReadyState(const WCHAR* value) = 0;
  // 46
  virtual HRESULT PerformAnalysis(uint64_t frameId) = 0;
  // 47
  virtual HRESULT AddAjaxEventListener(uint64_t frameId) = 0;

 protected:
  // Protected, so deleting through an interface pointer does not compile and holders must use
  // Release. It is not virtual here, and making it so would add to the table whose order callers
  // depend on.
  ~IDOMDocument() = default;
};
