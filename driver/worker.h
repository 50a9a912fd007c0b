// The polling worker: one system thread per device, the only source of samples.
#pragma once

#include "driver/device_context.h"

// The worker's start routine; the context is the device's. Ends when ExitEvent is signalled.
VOID NTAPI VYLThreadProc(PVOID StartContext);

// One reading, converted, rotated and delivered. Called by the worker with Lock held.
NTSTATUS ProcessMagData(DEVICE_CONTEXT* Context);
