/*
 * Answers whether a module file is trusted, asked by path or by an address inside a loaded module.
 * Both ways first find the module's file and then meet in CheckFile, which looks it up in the
 * trust list of the folder that OwnFolder gives. Both run inside Guarded with "not trusted" as the
 * fallback value. No answer is kept, so a changed list takes effect at the next check.
 */
#include "TrustVerifier.h"

#include <string>

#include "TrustList.h"
#include "qvSiblingFiles.h"
#include "qvSiblingModule.h"
#include "qvTrace.h"

namespace qvtrust {

namespace {

uint32_t Answer(bool trusted) { return trusted ? qv::TRUST_TRUSTED : qv::TRUST_NOT_TRUSTED; }

// Confirms the one known query and answers 0 to others; it says nothing about any module.
uint32_t AnswerReady(uint32_t query) { return query == qv::TRUST_READY_QUERY ? qv::TRUST_TRUSTED : 0; }

// `module` is a file-system path of the module file. Every failure on the way answers "not trusted".
uint32_t CheckFile(const std::string& module, uint32_t check, bool matchFileName) {
  // One kind of check is known; other values are refused before a file is opened.
  if (check != qv::TRUST_CHECK_MODULE) return qv::TRUST_NOT_TRUSTED;
  std::string folder = qvsib::OwnFolder();
  // Without a folder there is no list to consult, so the answer is no.
  bool trusted = !folder.empty() && IsTrustedFile(folder, module, matchFileName);
  if (!trusted) QV_TRACE_WARNING(41, TEXT("module file %hs is not trusted"), module.c_str());
  return Answer(trusted);
}

}  // namespace

qv::Result CTrustObject::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_ITrustObject) {
    return qv::AnswerInterface(static_cast<qv::ITrustObject*>(this), out);
  }
  // Both interfaces belong to the same object and so share its file name option.
  if (interfaceId == qv::IID_ITrustVerifier) {
    return qv::AnswerInterface(static_cast<qv::ITrustVerifier*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Takes effect for checks that reach CheckFile afterwards; one already there keeps the value it
// was given.
qv::Result CTrustObject::SetOption(bool matchFileName) {
  m_matchFileName = matchFileName;
  return qv::Result::Ok;
}

uint32_t CTrustObject::Ready(uint32_t query) { return AnswerReady(query); }

uint32_t CTrustObject::VerifyFile(const WCHAR* path, uint32_t check) {
  return qvsib::Guarded(qv::TRUST_NOT_TRUSTED, [&] {
    if (path == nullptr || path[0] == 0) return qv::TRUST_NOT_TRUSTED;
    // The file the loader loads for this path, by the loader's own rule.
    std::string module = ModuleFileOfPath(path);
    if (module.empty()) {
      QV_TRACE_WARNING(40, TEXT("module file %s does not exist"), path);
      return qv::TRUST_NOT_TRUSTED;
    }
    return CheckFile(module, check, m_matchFileName);
  });
}

qv::Result CAddressTrustVerifier::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IAddressTrustVerifier) {
    return qv::AnswerInterface(static_cast<qv::IAddressTrustVerifier*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

uint32_t CAddressTrustVerifier::Ready(uint32_t query) { return AnswerReady(query); }

uint32_t CAddressTrustVerifier::VerifyAddress(const void* address, uint32_t check) {
  return qvsib::Guarded(qv::TRUST_NOT_TRUSTED, [&] {
    const std::string path = ModuleFileOfAddress(address);
    // An address outside any module has no file and is therefore not trusted.
    if (path.empty()) return qv::TRUST_NOT_TRUSTED;
    // This class has no option to relax, so the listed name must match along with the digest.
    return CheckFile(path, check, true);
  });
}

}  // namespace qvtrust
