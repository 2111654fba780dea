// A value an element event object may carry (code 0x102). No object of this module answers it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IEventValueData = framework::MakeGuid("052383C2-312E-47D5-BB05-581B8F7159C3");

class IEventValueData : public qv::IObject {
 public:
  virtual int32_t GetValue() = 0;

 protected:
  ~IEventValueData() = default;
};
