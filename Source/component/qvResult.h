// Result codes of the component model and their mapping onto HRESULTs.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qv {

// A 32-bit code of the model's own; bit 31 clear means success.
enum class Result : uint32_t {
  Ok = 0x00010000u,
  False = 0x00010001u,
  NoInterface = 0x80010200u,
  OutOfMemory = 0x80010201u,
  NotImplemented = 0x80010202u,
  InvalidArgument = 0x80010203u,
  AccessDenied = 0x80010204u,
  ModuleNotFound = 0x80010300u,
  ExportNotFound = 0x80010302u,
  ModuleNotTrusted = 0x80010303u,
  Fail = 0x8001FFFFu,
};

constexpr bool Succeeded(Result r) { return static_cast<int32_t>(r) >= 0; }
constexpr bool Failed(Result r) { return static_cast<int32_t>(r) < 0; }

// Component-model and settings-library codes to HRESULTs; other negative codes give E_FAIL,
// everything else S_OK. Negative codes are traced.
HRESULT ResultToHResult(int32_t code);
inline HRESULT ResultToHResult(Result code) { return ResultToHResult(static_cast<int32_t>(code)); }
// The other direction over the same table: the code of the first row with that HRESULT, Fail
// (0x8001FFFF) when no row has it.
int32_t HResultToResult(HRESULT hr);

}  // namespace qv
