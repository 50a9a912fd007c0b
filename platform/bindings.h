// Binding the driver to the framework and the class extension, as the loader stub in the driver's image does
// before the driver's entry runs.
#pragma once

#include "platform/sensors_clx.h"
#include "platform/wdf.h"

// Binds the framework ("KmdfLibrary" 1.15) and then the class extension ("SensorsClx" 1.0). On failure nothing
// stays bound.
NTSTATUS PlatformBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Whether the framework asked the stub to put itself first in the unload chain (it does for a driver that
// created its framework driver object as a plug-and-play driver).
BOOLEAN PlatformDisplacesDriverUnload();
// Unbinds in the framework's order: the class extension, then the framework.
VOID PlatformUnbind(PUNICODE_STRING RegistryPath);

// The image's entry point: the loader stub (platform/image_entry.cpp). It binds, runs the driver's DriverEntry,
// and then takes the unload routine the framework set and chains its own unbinding after it. In the native image
// (PE) it is the header's entry point and the image exports nothing; in an ELF image it is the one dynamic
// symbol, which the simulated loader looks up.
#if defined(_WIN32)
#define PLATFORM_IMAGE_ENTRY_VISIBLE
#else
#define PLATFORM_IMAGE_ENTRY_VISIBLE __attribute__((visibility("default")))
#endif
extern "C" PLATFORM_IMAGE_ENTRY_VISIBLE NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject,
                                                                     PUNICODE_STRING RegistryPath);
