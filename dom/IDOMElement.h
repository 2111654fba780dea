// A page element as the extension described it. Operations in their slot order; the reserved
// slots keep the places of operations this system does not use.
#pragma once

#include <windows.h>

#include "FrameworkGuid.h"
#include "qvObject.h"

// Only named here, because GetDocument and GetAttributes need no more than a pointer type. A
// caller that uses the returned object must include the header that defines it.
class IDOMDocument;
class IDOMAttributeList;

// The id that QueryInterface callers pass to ask for this interface. It stands for the exact slot
// order and signatures below, so both sides must agree on all of them; being inline, it can be
// defined in a header that many sources include.
inline constexpr GUID IID_IDOMElement = framework::MakeGuid("B5185058-3DF1-4393-97E7-427A517348A0");

// The slots run from 3 to 71 without a gap, and a new operation can keep the existing places only
// by going after 71. Signatures matter as much as order, even for a reserved slot such as 12 with
// its pointer argument. Several setters take the address of the value (SetUseReplay, SetInputType,
// SetFieldType, SetLoginFieldType, SetGroupType), while SetRtl takes the value itself.
// SetHtmlElementInnerHtml in slot 70 has no tab id parameter, unlike the document's method of the
// same name in slot 37.
class IDOMElement : public qv::IObject {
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
  // 10
  virtual HRESULT GetAttribute(const WCHAR* name, BSTR* out) = 0;
  // 11: reserved
  virtual HRESULT Reserved11() = 0;
  // 12: reserved
  virtual HRESULT Reserved12(void* pointer) = 0;
  // 13: reserved
  virtual HRESULT Reserved13() = 0;
  // 14: reserved
  virtual HRESULT Reserved14() = 0;
  // 15: reserved
  virtual HRESULT Reserved15() = 0;
  // 16
  virtual HRESULT FillCheckState(bool state) = 0;
  // 17: reserved
  virtual HRESULT Reserved17() = 0;
  // 18
  virtual HRESULT GetHeight(uint32_t* out) = 0;
  // 19
  virtual HRESULT GetInnerHtml(BSTR* out) = 0;
  // 20: reserved
  virtual HRESULT Reserved20() = 0;
  // 21
  virtual HRESULT GetInnerText(BSTR* out) = 0;
  // 22: reserved
  virtual HRESULT Reserved22() = 0;
  // 23
  virtual HRESULT GetOuterHtml(BSTR* out) = 0;
  // 24: reserved
  virtual HRESULT Reserved24() = 0;
  // 25
  virtual HRESULT GetTagName(BSTR* out) = 0;
  // 26
  virtual HRESULT GetValue(BSTR* out) = 0;
  // 27
  virtual HRESULT FillText(const WCHAR* text) = 0;
  // 28
  virtual HRESULT GetWidth(uint32_t* out) = 0;
  // 29: reserved
  virtual HRESULT Reserved29() = 0;
  // 30: reserved
  virtual HRESULT Reserved30() = 0;
  // 31: reserved
  virtual HRESULT Reserved31() = 0;
  // 32: reserved
  virtual HRESULT Reserved32() = 0;
  // 33
  virtual HRESULT GetDocument(IDOMDocument** out) = 0;
  // 34: reserved
  virtual HRESULT Reserved34() = 0;
  // 35: reserved
  virtual HRESULT Reserved35() = 0;
  // 36: reserved
  virtual HRESULT Reserved36() = 0;
  // 37: reserved
  virtual HRESULT Reserved37() = 0;
  // 38: reserved
  virtual HRESULT Reserved38() = 0;
  // 39: reserved
  virtual HRESULT Reserved39() = 0;
  // 40
  virtual HRESULT GetNodeName(BSTR* out) = 0;
  // 41
  virtual HRESULT GetNodeType(uint32_t* out) = 0;
  // 42
  virtual HRESULT GetAttributes(IDOMAttributeList** out) = 0;
  // 43: reserved
  virtual HRESULT Reserved43() = 0;
  // 44
  virtual HRESULT GetBoundingClientRect(RECT* out) = 0;
  // 45: reserved
  virtual HRESULT Reserved45() = 0;
  // 46: reserved
  virtual HRESULT Reserved46() = 0;
  // 47
  virtual HRESULT AddEventListener(uint32_t eventType) = 0;
  // 48: reserved
  virtual HRESULT Reserved48() = 0;
  // 49: reserved
  virtual HRESULT Reserved49() = 0;
  // 50
  virtual HRESULT GetSelectedIndex(uint32_t* out) = 0;
  // 51
  virtual HRESULT FillSelectedIndex(uint32_t index) = 0;
  // 52: reserved
  virtual HRESULT Reserved52() = 0;
  // 53
  virtual HRESULT GetReferenceIndex(uint32_t* out) = 0;
  // 54: reserved
  virtual HRESULT Reserved54() = 0;
  // 55
  virtual HRESULT GetUseReplay(bool* out) = 0;
  // 56
  virtual HRESULT SetUseReplay(const bool* value) = 0;
  // 57
  virtual HRESULT GetElementJson(BSTR* out) = 0;
  // 58
  virtual HRESULT SetInputType(const uint32_t* value) = 0;
  // 59
  virtual HRESULT GetInputType(uint32_t* out) = 0;
  // 60
  virtual HRESULT SetFieldType(const uint32_t* value) = 0;
  // 61
  virtual HRESULT GetFieldType(uint32_t* out) = 0;
  // 62
  virtual HRESULT SetLoginFieldType(const uint32_t* value) = 0;
  // 63
  virtual HRESULT GetLoginFieldType(uint32_t* out) = 0;
  // 64: reserved
  virtual HRESULT Reserved64() = 0;
  // 65: reserved
  virtual HRESULT Reserved65() = 0;
  // 66
  virtual HRESULT GetGroupType(uint32_t* out) = 0;
  // 67
  virtual HRESULT SetGroupType(const uint32_t* value) = 0;
  // 68
  virtual HRESULT GetRtl(bool* out) = 0;
  // 69
  virtual HRESULT SetRtl(bool value) = 0;
  // 70
  virtual HRESULT SetHtmlElementInnerHtml(const WCHAR* id, const WCHAR* html) = 0;
  // 71: reserved
  virtual HRESULT Reserved71() = 0;

 protected:
  // Kept out of callers' reach: an element is given up with Release, not delete. Declaring it
  // virtual at this point would also put a destructor into the table after slot 71, so a class
  // that implements the interface would no longer match callers built with the old layout.
  ~IDOMElement() = default;
};
