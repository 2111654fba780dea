// Every read of a page element, as the fuzz targets run it.
#pragma once

#include "dom/IDOMElement.h"

// Runs the getters in a row on one element and ignores their results, so failing getters are
// exercised too.
inline void ReadEveryGetter(IDOMElement* element) {
  BSTR text = nullptr;
  // The getter runs first, as the lambda's argument, so text already holds its string when freed.
  // Clearing it keeps a later getter that fails without writing from causing a second free.
  auto take = [&text](HRESULT) {
    SysFreeString(text);
    text = nullptr;
  };
  take(element->GetInnerHtml(&text));
  take(element->GetInnerText(&text));
  take(element->GetOuterHtml(&text));
  take(element->GetTagName(&text));
  take(element->GetValue(&text));
  take(element->GetNodeName(&text));
  take(element->GetElementJson(&text));
  take(element->GetAttribute(TEXT("id"), &text));
  take(element->GetAttribute(TEXT("name"), &text));
  take(element->GetAttribute(TEXT("type"), &text));
  uint32_t number = 0;
  element->GetHeight(&number);
  element->GetWidth(&number);
  element->GetNodeType(&number);
  element->GetSelectedIndex(&number);
  element->GetReferenceIndex(&number);
  RECT rect = {};
  element->GetBoundingClientRect(&rect);
  IDOMAttributeList* list = nullptr;
  element->GetAttributes(&list);
}
