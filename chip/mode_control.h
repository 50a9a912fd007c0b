// Changing the chip's operating mode. Every mode change of the driver goes through Vyl3310ChangeMode, which
// works from the CNTL1 value it reads from the chip, never from Cntl1Shadow.
#pragma once

#include "driver/device_context.h"

// Puts the chip in Mode (power-down, measure, self-test or fuse access), passing through power-down when the chip
// is in another mode. CNTL1 bits 4-7 are kept as read. STATUS_INVALID_PARAMETER for any other mode.
NTSTATUS Vyl3310ChangeMode(DEVICE_CONTEXT* Context, UCHAR Mode);

// Cntl1Shadow updates shared by every caller: bits 0-3 replaced, bits 4-7 kept.
inline VOID Vyl3310SetShadowMode(DEVICE_CONTEXT* Context, UCHAR Mode) {
  Context->Cntl1Shadow = static_cast<UCHAR>((Context->Cntl1Shadow & 0xF0) | (Mode & 0x0F));
}
inline UCHAR Vyl3310ShadowMode(const DEVICE_CONTEXT* Context) {
  return Context->Cntl1Shadow & 0x0F;
}
