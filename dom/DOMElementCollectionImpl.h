// The ordered list of elements an element function of a document returns.
#pragma once

#include <windows.h>

#include "IDOMElementCollection.h"
#include "qvHostedObject.h"
#include "qvIndexValueCollection.h"

class DOMElementCollectionImpl : public qv::CHostedObject, public IDOMElementCollection {
 public:
  // A new empty collection with one reference; E_OUTOFMEMORY.
  static HRESULT Create(IDOMElementCollection** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  HRESULT Item(uint32_t index, IDOMElement** out) override;
  HRESULT Reserved1() override;
  HRESULT Reserved2(const WCHAR* name) override;
  // Appends the element (a null one adds nothing, S_OK). E_FAIL when the store cannot be made or
  // does not take the element.
  HRESULT Add(IDOMElement** element) override;

 private:
  DOMElementCollectionImpl() = default;
  ~DOMElementCollectionImpl() override = default;

  qv::CObjectPtr<qv::IIndexValueCollection> m_items;
};
