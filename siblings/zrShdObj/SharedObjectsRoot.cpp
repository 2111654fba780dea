/*
 * Hands out objects by index: a list of search URLs, read from a file and built anew on each
 * request, or one of two key/value collections that are kept until the module unloads.
 * GetSharedObject chooses between them and gives the caller a reference in either case. The two
 * collections sit in one function-local static, whose lock covers their creation.
 */
#include "SharedObjectsRoot.h"

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "SearchUrlList.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvTrace.h"
#include "qvSiblingFiles.h"
#include "qvWString.h"

namespace zrshd {
namespace {

// The module's shared collections, made on first use and released when the module unloads.
struct SharedCollections {
  std::mutex lock;
  qv::IKeyValueCollection* first = nullptr;
  qv::IKeyValueCollection* second = nullptr;
  ~SharedCollections() {
    if (first != nullptr) first->Release();
    if (second != nullptr) second->Release();
  }
};

SharedCollections& Collections() {
  static SharedCollections collections;
  return collections;
}

HRESULT SearchUrls(qv::IObject** out) {
  qv::IIndexValueCollection* list = qv::CIndexValueCollectionImpl::Create();
  if (list == nullptr) return E_OUTOFMEMORY;
  // Read one byte past the most a valid list can hold, so that a huge file is not read whole.
  const size_t limit = MAX_SEARCH_URLS * (MAX_SEARCH_URL_BYTES + 2);
  std::string bytes;
  // A file that cannot be read leaves the list empty, and so does a refused one; both still return
  // S_OK.
  if (qvsib::ReadFileStart(qvsib::OwnFolder() + "/search-urls.txt", limit, bytes)) {
    std::vector<qv::WString> urls;
    // The limit is 256 * (2048 + 2) = 524800 bytes, the 2 being for CR LF; a longer text cannot be
    // a valid list.
    if (bytes.size() > limit || !ParseSearchUrlList(bytes.data(), bytes.size(), urls)) {
      QV_TRACE_ERROR(1, TEXT("search-urls.txt refused"));
    } else {
      for (const auto& url : urls) {
        if (!list->AddStringW(url.c_str())) {
          list->Release();
          return E_OUTOFMEMORY;
        }
      }
    }
  }
  *out = list;
  return S_OK;
}

}  // namespace

qv::Result CSharedObjectsRoot::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (id == qv::PRIMARY_INTERFACE_ID || id == qv::IID_ISharedObjectsRoot) {
    return qv::AnswerInterface(static_cast<qv::ISharedObjectsRoot*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CSharedObjectsRoot::GetSharedObject(uint32_t index, qv::IObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (index == qv::SHARED_OBJECT_SEARCH_URLS) return SearchUrls(out);
  if (index != qv::SHARED_OBJECT_15 && index != qv::SHARED_OBJECT_16) return E_INVALIDARG;
  SharedCollections& shared = Collections();
  std::lock_guard<std::mutex> guard(shared.lock);
  // A reference to the field itself, so that a collection made below stays in the shared structure
  // for the next caller.
  qv::IKeyValueCollection*& slot = index == qv::SHARED_OBJECT_15 ? shared.first : shared.second;
  if (slot == nullptr) {
    slot = qv::CKeyValueCollectionImpl::Create();
    if (slot == nullptr) return E_OUTOFMEMORY;
  }
  // The field keeps the reference that Create gave; the caller gets one of its own to release.
  slot->AddRef();
  *out = slot;
  return S_OK;
}

}  // namespace zrshd
