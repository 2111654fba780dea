// The page element object: its creator from the element's JSON text. Defined with the page DOM;
// the framework's form-element event calls it.
#pragma once

#include <windows.h>

#include "IDOMElement.h"

class DOMElementImpl {
 public:
  // S_OK with a new element (one reference) that holds the text and has parsed it, also when it
  // does not parse; E_INVALIDARG for a null text; E_OUTOFMEMORY; E_UNEXPECTED when constructing
  // the element raises an exception.
  static HRESULT CreateFromJson(const WCHAR* elementJson, IDOMElement** out);
};
