// Page callbacks: a page script calls the feature plug-ins through the extension; the call is
// published on the tab with a document of its own, and the page-analysis caller's answer may start
// the analysis of its frame.
#include "RequestParam.h"
#include "ScriptManager.h"
#include "TabInstance.h"
#include "Utf8Text.h"
#include "VariantGuard.h"
#include "dom/DOMDocumentImpl.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

// Whether the answer asks for the analysis: an integer whose low 16 bits, read as a signed
// number, are above 0. A boolean true has all 16 bits set, and other types say nothing.
bool AnswerStartsAnalysis(const VARIANT& answer) {
  int64_t value = 0;
  switch (answer.vt) {
    case VT_I1: value = answer.cVal; break;
    case VT_UI1: value = answer.bVal; break;
    case VT_I2: value = answer.iVal; break;
    case VT_UI2: value = answer.uiVal; break;
    case VT_I4: value = answer.lVal; break;
    case VT_UI4: value = answer.ulVal; break;
    case VT_INT: value = answer.intVal; break;
    case VT_UINT: value = answer.uintVal; break;
    case VT_I8: value = answer.llVal; break;
    case VT_UI8: value = static_cast<int64_t>(answer.ullVal); break;
    default: return false;
  }
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)) > 0;
}

// The page-analysis feature names itself with a "qrz" prefix, in any case.
bool IsPageAnalysisCaller(const qv::WString& origin) {
  return origin.size() >= 3 && Utf8Text::EqualsNoCase(Utf8Text::FromWide(origin.substr(0, 3)), "qrz");
}

}  // namespace

bool ScriptManager::HandleChromeCallback(uint32_t browserKind, Json::Value& message) {
  return GuardedHandler([&] {
    RequestParam<uint32_t> windowId{"windowId"};
    RequestParam<uint32_t> tabId{"tabId"};
    RequestParam<uint32_t> frameId{"frameid"};
    RequestParam<qv::WString> origin{"origin"};
    RequestParam<qv::WString> content{"contentData"};
    RequestParam<qv::WString> url{"documentURL"};
    if (!ReadUIntParam(windowId, message) || !ReadUIntParam(tabId, message) || !ReadUIntParam(frameId, message) ||
        !ReadStringParam(origin, message) || !ReadStringParam(content, message) || !ReadStringParam(url, message)) {
      QV_TRACE_ERROR(1550, TEXT("chromeCallback: a member is missing or unreadable"));
      return false;
    }
    RequestParam<qv::WString> snapshot{"collectionData"};
    if (!ReadStringParam(snapshot, message)) {
      QV_TRACE_INFO(1551, TEXT("chromeCallback: no collectionData; the document stays empty"));
    }

    qv::CObjectPtr<TabInstance> tab;
    tab.Attach(GetOrCreateTab(browserKind, windowId.value, tabId.value));
    if (!tab) {
      QV_TRACE_ERROR(1552, TEXT("chromeCallback: no tab %u in window %u"), tabId.value, windowId.value);
      return false;
    }
    qv::CObjectPtr<IDOMDocument> document;
    HRESULT hr = DOMDocumentImpl::Create(browserKind, tab, document.Receive());
    if (FAILED(hr) || !document) {
      QV_TRACE_ERROR(1553, TEXT("chromeCallback: no document: 0x%08X"), static_cast<uint32_t>(hr));
      return false;
    }
    qv::CObjectPtr<qv::IString> arguments;
    arguments.Attach(qv::CStringImpl::CreateW(content.value.c_str()));
    if (!arguments) {
      QV_TRACE_ERROR(1554, TEXT("chromeCallback: no argument object"));
      return false;
    }
    document->SetTabId(tabId.value);
    document->SetFrameId(frameId.value);
    document->SetWindowId(windowId.value);
    document->SetUrl(url.value.c_str());
    document->LoadJson(snapshot.value.c_str());

    CVariantGuard answer;
    hr = tab->OnChromeCallback(origin.value.c_str(), arguments, document, &answer.value);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(1555, TEXT("chromeCallback: %s on tab %u: 0x%08X"), origin.value.c_str(), tabId.value,
                     static_cast<uint32_t>(hr));
      return false;
    }
    // The tab's lock is released here: the request goes out without holding it, and waits for
    // nothing.
    if (AnswerStartsAnalysis(answer.value) && IsPageAnalysisCaller(origin.value)) {
      uint64_t frame = ~0ULL;
      if (SUCCEEDED(document->GetFrameId(&frame)) && frame != ~0ULL) {
        hr = document->PerformAnalysis(frame);
        if (FAILED(hr)) {
          QV_TRACE_WARNING(1556, TEXT("chromeCallback: analysis of frame %I64u not requested: 0x%08X"), frame,
                           static_cast<uint32_t>(hr));
        }
      }
    }
    return true;
  });
}
