// Element JSON text through CreateFromJson and every getter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../ElementGetters.h"
#include "bridge/Utf8Text.h"
#include "dom/DOMElementImpl.h"
#include "qvWString.h"

// Widens the input from UTF-8 and tries to build one element from it; only a successful build is
// read through ReadEveryGetter and then released, while refused text ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::WString text = Utf8Text::ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  IDOMElement* element = nullptr;
  if (SUCCEEDED(DOMElementImpl::CreateFromJson(text.c_str(), &element))) {
    ReadEveryGetter(element);
    element->Release();
  }
  return 0;
}
