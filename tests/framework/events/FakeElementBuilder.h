// The element builder of the page DOM, as the tests set it.
#pragma once

#include <functional>

#include "dom/DOMElementImpl.h"

namespace fake {
// What DOMElementImpl::CreateFromJson does; null: E_FAIL.
void SetElementBuilder(std::function<HRESULT(const WCHAR*, IDOMElement**)> builder);
}  // namespace fake
