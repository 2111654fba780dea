// Page snapshot text through a document: LoadJson, the last-entry element, the element function
// over the first 64 entries and every getter of each element made.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../ElementGetters.h"
#include "bridge/Utf8Text.h"
#include "dom/DOMDocumentImpl.h"
#include "dom/IDOMElementCollection.h"
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::WString text = Utf8Text::ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  IDOMDocument* document = nullptr;
  if (FAILED(DOMDocumentImpl::Create(3, nullptr, &document))) return 0;
  document->LoadJson(text.c_str());
  IDOMElement* element = nullptr;
  if (SUCCEEDED(document->GetElementFromJson(&element))) {
    ReadEveryGetter(element);
    element->Release();
  }
  for (uint32_t i = 0; i < 64; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_UI4;
    index.ulVal = i;
    IDOMElementCollection* collection = nullptr;
    if (FAILED(document->GetElementsEx(TEXT("qrzGetElement"), &index, 1, &collection))) continue;
    IDOMElement* item = nullptr;
    if (SUCCEEDED(collection->Item(0, &item))) {
      ReadEveryGetter(item);
      item->Release();
    }
    collection->Release();
  }
  document->Release();
  return 0;
}
