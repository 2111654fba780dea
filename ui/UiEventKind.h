// The kind a surface hands its plug-in side for an element event, from the event's code.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvObject.h"

enum UiEventKind : uint32_t {
  UiEventClick = 0,       // code 0
  UiEventCode2 = 1,       // code 2
  UiEventCode128 = 2,     // code 0x80
  UiEventValueSet = 3,    // code 0x102, value not 0
  UiEventValueClear = 4,  // code 0x102, value 0
  UiEventKeyUp = 5,       // code 0x101
};

inline constexpr uint32_t UI_EVENT_CODE_2 = 2;
inline constexpr uint32_t UI_EVENT_CODE_128 = 0x80;
inline constexpr uint32_t UI_EVENT_CODE_KEYUP = 0x101;
inline constexpr uint32_t UI_EVENT_CODE_VALUE = 0x102;

// The kind of `code`; false (nothing to deliver) for an unknown code, and for 0x102 when `event`
// does not answer IEventValueData.
bool MapUiEventCode(uint32_t code, qv::IObject* event, uint32_t* kind);
