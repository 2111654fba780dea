/*
 * Keeps elements in an index store and hands them back by position. Add reduces an element to its
 * primary interface before storing it, and Item queries the stored object to get the element
 * interface back. The store is made by the first Add, so Item fails until Add has run.
 */
#include "DOMElementCollectionImpl.h"

#include <new>

#include "IDOMElement.h"
#include "qvTrace.h"

HRESULT DOMElementCollectionImpl::Create(IDOMElementCollection** out) {
  DOMElementCollectionImpl* collection = new (std::nothrow) DOMElementCollectionImpl();
  if (collection == nullptr) {
    return E_OUTOFMEMORY;
  }
  collection->AddRef();
  *out = collection;
  return S_OK;
}

qv::Result DOMElementCollectionImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IDOMElementCollection) {
    return qv::AnswerInterface(static_cast<IDOMElementCollection*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT DOMElementCollectionImpl::Item(uint32_t index, IDOMElement** out) {
  // Without a store the answer is E_INVALIDARG; an index that the store cannot answer gives E_FAIL
  // instead.
  if (!m_items) {
    QV_TRACE_ERROR(1, TEXT("DOMElementCollectionImpl::Item: nothing added"));
    return E_INVALIDARG;
  }
  qv::CObjectPtr<qv::IObject> stored;
  if (!m_items->GetObject(index, stored.Receive()) || !stored) {
    QV_TRACE_ERROR(2, TEXT("DOMElementCollectionImpl::Item: no element at %u"), index);
    return E_FAIL;
  }
  // The store holds plain objects, so the typed pointer comes from a query and not a cast. *out is
  // written only on success.
  IDOMElement* element = nullptr;
  if (stored->QueryInterface(IID_IDOMElement, reinterpret_cast<void**>(&element)) != qv::Result::Ok) {
    QV_TRACE_ERROR(3, TEXT("DOMElementCollectionImpl::Item: not an element at %u"), index);
    return E_INVALIDARG;
  }
  *out = element;
  return S_OK;
}

HRESULT DOMElementCollectionImpl::Reserved1() {
  return E_NOTIMPL;
}

HRESULT DOMElementCollectionImpl::Reserved2(const WCHAR* name) {
  return name == nullptr ? E_INVALIDARG : E_NOTIMPL;
}

HRESULT DOMElementCollectionImpl::Add(IDOMElement** element) {
  if (!m_items) {
    m_items.Attach(qv::CIndexValueCollectionImpl::Create());
    if (!m_items) {
      QV_TRACE_ERROR(4, TEXT("DOMElementCollectionImpl::Add: no store"));
      return E_FAIL;
    }
  }
  // The store already exists here, so even a null element moves Item past its first check.
  if (element == nullptr || *element == nullptr) {
    return S_OK;
  }
  qv::CObjectPtr<qv::IObject> object;
  if ((*element)->QueryInterface(qv::PRIMARY_INTERFACE_ID, reinterpret_cast<void**>(object.Receive())) !=
      qv::Result::Ok) {
    // An object that does not answer the query is skipped, so S_OK does not prove that the list
    // grew.
    return S_OK;
  }
  if (!m_items->AddObject(object.Get())) {
    QV_TRACE_ERROR(5, TEXT("DOMElementCollectionImpl::Add: not stored"));
    return E_FAIL;
  }
  return S_OK;
}
