#include "qvKorErrorInstance.h"

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "qvCrc32.h"
#include "qvKorLogicalFailureAnalyzer.h"
#include "qvStringObject.h"
#include "qvTrace.h"

namespace qv {

namespace {

constexpr HRESULT kNotChosen = static_cast<HRESULT>(0x8007050Cu);

std::atomic<ReportRandomSource> g_randomSource{nullptr};
std::atomic<bool> g_fallbackSeeded{false};

uint32_t DrawRandom() {
  ReportRandomSource source = g_randomSource.load();
  unsigned int value = 0;
  if ((source != nullptr ? source(&value) : rand_s(&value)) == 0) return value;
  if (!g_fallbackSeeded.exchange(true)) srand(GetTickCount());
  // rand() gives 15 bits or more; unsigned arithmetic wraps instead of overflowing.
  return static_cast<uint32_t>(rand()) * 32768u + static_cast<uint32_t>(rand());
}

}  // namespace

__attribute__((noinline)) void CaptureCodeAddress(void** out) {
  if (out != nullptr) *out = __builtin_return_address(0);
}

void SetReportRandomSource(ReportRandomSource source) { g_randomSource.store(source); }

HRESULT DrawReportSample(uint32_t rate) {
  if (rate == 0) return E_INVALIDARG;
  return DrawRandom() % rate != 0 ? kNotChosen : S_OK;
}

HRESULT SetBucketId(IKeyValueCollection* report) {
  if (report == nullptr) return E_INVALIDARG;
  uint64_t offset = 0;
  if (report->GetType(KeyOf(ErrorReportKey::ModuleOffset)) == ValueType::Empty ||
      !report->GetUInt64(KeyOf(ErrorReportKey::ModuleOffset), &offset))
    return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  bytes.reserve(28);
  IObject* object = nullptr;
  if (report->GetType(KeyOf(ErrorReportKey::ModuleName)) != ValueType::Empty &&
      report->GetObject(KeyOf(ErrorReportKey::ModuleName), &object) && object != nullptr) {
    auto* name = dynamic_cast<IString*>(object);
    const WCHAR* text = name != nullptr ? name->GetStringW() : nullptr;
    for (; text != nullptr && *text != 0; ++text) {
      const auto lower = static_cast<WCHAR>(std::towlower(static_cast<wint_t>(*text)));
      bytes.push_back(static_cast<uint8_t>(lower & 0xFF));
      bytes.push_back(static_cast<uint8_t>(lower >> 8));
    }
    object->Release();
  }
  for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(offset >> (8 * b)));
  if (!report->SetDWORD(KeyOf(ErrorReportKey::Bucket), Crc32(bytes.data(), static_cast<uint32_t>(bytes.size()))))
    return E_UNEXPECTED;
  return S_OK;
}

}  // namespace qv
