// Binding the driver to the framework and the class extension, as the loader stub in the driver's image does
// before the driver's entry runs.
#pragma once

#include "platform/sensors_clx.h"
#include "platform/wdf.h"

// Binds the framework ("KmdfLibrary" 1.15) and then the class extension ("SensorsClx" 1.0). On failure nothing
// stays bound.
NTSTATUS PlatformBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID PlatformUnbind(PCUNICODE_STRING RegistryPath);
