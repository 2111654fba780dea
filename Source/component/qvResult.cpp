/*
 * Translates between the component model's 32-bit codes and HRESULTs through one table read in
 * both directions. Each direction scans the rows from the top and has its own fallback for a value
 * without a row. Row order matters only towards codes, where an HRESULT can stand in two rows.
 */
#include "qvResult.h"

#include "qvTrace.h"

namespace qv {
namespace {

struct ResultMapping {
  uint32_t code;
  HRESULT hr;
};

// Searched from the top; each code stands in one row.
constexpr ResultMapping RESULT_MAP[] = {
    {0x00010000u, S_OK},
    {0x8001FFFFu, E_FAIL},
    {0x80010203u, E_INVALIDARG},
    {0x80010200u, E_NOINTERFACE},
    {0x80010201u, E_OUTOFMEMORY},
    {0x80010202u, E_NOTIMPL},
    {0x80010204u, E_ACCESSDENIED},
    {0x80010300u, static_cast<HRESULT>(0x80070003u)},
    {0x80010302u, static_cast<HRESULT>(0x8007007Fu)},
    {0x80010303u, static_cast<HRESULT>(0x8007000Bu)},
    {0x00010001u, S_FALSE},
    // Codes of the product's settings library.
    {0x80000100u, static_cast<HRESULT>(0x80070490u)},
    {0x80000200u, static_cast<HRESULT>(0x8007007Au)},
    {0x80000202u, static_cast<HRESULT>(0x8007054Fu)},
    {0x80000203u, static_cast<HRESULT>(0x800401F0u)},
    {0x80000204u, static_cast<HRESULT>(0x80010110u)},
    {0x80000206u, static_cast<HRESULT>(0x800706F8u)},
    {0x80000207u, static_cast<HRESULT>(0x80004011u)},
    {0x80000208u, static_cast<HRESULT>(0x80028CA0u)},
    {0x8000020Du, static_cast<HRESULT>(0x80070020u)},
    {0x8000020Cu, static_cast<HRESULT>(0x80070070u)},
    {0x8000020Fu, static_cast<HRESULT>(0x80070570u)},
    {0x80000213u, static_cast<HRESULT>(0x80071A90u)},
    {0x80000205u, E_UNEXPECTED},
    {0x80000201u, static_cast<HRESULT>(0x80028CA0u)},
};

}  // namespace

// The sign decides the fallback: unlisted 0x80000209 is negative and gives E_FAIL, unlisted 5
// gives S_OK.
HRESULT ResultToHResult(int32_t code) {
  if (code < 0) {
    QV_TRACE_ERROR(2101, TEXT("result code 0x%08x"), static_cast<uint32_t>(code));
  }
  for (const ResultMapping& row : RESULT_MAP) {
    // The cast keeps the bits, so a negative code compares equal to its unsigned row value.
    if (row.code == static_cast<uint32_t>(code)) {
      return row.hr;
    }
  }
  return code < 0 ? E_FAIL : S_OK;
}

// Not a full inverse: 0x80000201 maps to 0x80028CA0, which comes back as 0x80000208 because that
// row stands higher.
int32_t HResultToResult(HRESULT hr) {
  for (const ResultMapping& row : RESULT_MAP) {
    if (row.hr == hr) {
      return static_cast<int32_t>(row.code);
    }
  }
  // Success HRESULTs without a row end here too: 2 becomes Fail.
  return static_cast<int32_t>(Result::Fail);
}

}  // namespace qv
