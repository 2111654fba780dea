// The product's usage-statistics component (outside): takes one event with name/value pairs.
#pragma once

#include <windows.h>

#include "qvObject.h"

namespace qv {

// {26394572-A7A7-4B7C-AEE3-D4887A362675}
inline constexpr GUID CLSID_UsageStats = {0x26394572, 0xA7A7, 0x4B7C, {0xAE, 0xE3, 0xD4, 0x88, 0x7A, 0x36, 0x26, 0x75}};
// {A2A781FF-689D-484E-A6D6-636D296F86FA}
inline constexpr GUID IID_IUsageStats = {0xA2A781FF, 0x689D, 0x484E, {0xA6, 0xD6, 0x63, 0x6D, 0x29, 0x6F, 0x86, 0xFA}};

class IUsageStats : public IObject {
 public:
  // `count` pairs of texts; the arrays are null when count is 0.
  virtual HRESULT SubmitEvent(uint32_t eventId, uint32_t subId, uint8_t flag1, uint8_t flag2, uint32_t count,
                              const WCHAR* const* names, const WCHAR* const* values) = 0;

 protected:
  ~IUsageStats() = default;
};

}  // namespace qv
