// The ordered elements an element function of a document returns, and the attribute-list shape
// that the element's GetAttributes names (no object of it is made).
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

class IDOMElement;

inline constexpr GUID IID_IDOMElementCollection = framework::MakeGuid("B187EA24-8E3E-49F0-B006-DC13E17EFFE6");
inline constexpr GUID IID_IDOMAttributeList = framework::MakeGuid("73A6250F-425E-4FB9-BF15-2186E14267C7");

class IDOMElementCollection : public qv::IObject {
 public:
  // 3: E_INVALIDARG before anything was added, E_FAIL past the end
  virtual HRESULT Item(uint32_t index, IDOMElement** out) = 0;
  // 4: reserved
  virtual HRESULT Reserved1() = 0;
  // 5: reserved
  virtual HRESULT Reserved2(const WCHAR* name) = 0;
  // 6
  virtual HRESULT Add(IDOMElement** element) = 0;

 protected:
  ~IDOMElementCollection() = default;
};

class IDOMAttributeList : public qv::IObject {
 public:
  // 3
  virtual HRESULT Item(uint32_t index, BSTR* name, BSTR* value) = 0;
  // 4
  virtual HRESULT GetCount(uint32_t* out) = 0;

 protected:
  ~IDOMAttributeList() = default;
};
