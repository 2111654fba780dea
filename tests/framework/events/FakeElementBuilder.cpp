/*
 * Routes DOMElementImpl::CreateFromJson to a global builder that outlives each test, so a test
 * must reset it.
 */
#include "FakeElementBuilder.h"

namespace {
std::function<HRESULT(const WCHAR*, IDOMElement**)> g_builder;
}

void fake::SetElementBuilder(std::function<HRESULT(const WCHAR*, IDOMElement**)> builder) {
  g_builder = std::move(builder);
}

HRESULT DOMElementImpl::CreateFromJson(const WCHAR* elementJson, IDOMElement** out) {
  return g_builder ? g_builder(elementJson, out) : E_FAIL;
}
