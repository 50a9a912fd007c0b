// Byte layouts of the records exchanged across the platform boundary. Records without addresses have one
// layout everywhere; those holding addresses are checked byte for byte in the 32-bit reference build.
#include <stddef.h>

#include "platform/acpi.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/sensors_clx.h"
#include "platform/spb.h"
#include "platform/wdf.h"

// Compile-time checks only: nothing here runs or takes space, and a failed assertion stops the
// build. A size check catches a field added, dropped or widened at the end, while the offset
// checks catch a move or swap inside that leaves the size alone. The groups above the conditional
// hold on each target. Those under PLATFORM_X86 depend on four-byte pointers, so a 64-bit build
// does not test them.
static_assert(sizeof(MAG_SAMPLE) == 56);
static_assert(offsetof(MAG_SAMPLE, Size) == 0);
static_assert(offsetof(MAG_SAMPLE, Reserved) == 4);
// Offset 8 suits a 64-bit value whether the compiler aligns it to four or to eight bytes, so
// Reserved must keep filling the gap after Size.
static_assert(offsetof(MAG_SAMPLE, Timestamp) == 8);
static_assert(offsetof(MAG_SAMPLE, SensorType) == 16);
static_assert(offsetof(MAG_SAMPLE, Zero) == 20);
// Field and Bias span 12 bytes each (24 to 36, 36 to 48), and Reserved2 takes the last 8 of the
// 56.
static_assert(offsetof(MAG_SAMPLE, Field) == 24);
static_assert(offsetof(MAG_SAMPLE, Bias) == 36);
static_assert(offsetof(MAG_SAMPLE, Reserved2) == 48);

static_assert(sizeof(DEVICE_INFORMATION) == 24);
static_assert(offsetof(DEVICE_INFORMATION, Version) == 0);
static_assert(offsetof(DEVICE_INFORMATION, Size) == 2);
static_assert(offsetof(DEVICE_INFORMATION, SensorType) == 4);
static_assert(offsetof(DEVICE_INFORMATION, SampleSize) == 8);
static_assert(offsetof(DEVICE_INFORMATION, Flags) == 12);
static_assert(offsetof(DEVICE_INFORMATION, ReportingType) == 16);
static_assert(offsetof(DEVICE_INFORMATION, Reserved) == 20);

static_assert(sizeof(SENSOR_TIMING) == 12);
static_assert(offsetof(SENSOR_TIMING, Flags) == 0);
static_assert(offsetof(SENSOR_TIMING, Reserved) == 4);
static_assert(offsetof(SENSOR_TIMING, MinimumIntervalMs) == 8);

// With MethodName at 4, 256 bytes remain for it up to the end of the record.
static_assert(sizeof(ACPI_EVAL_INPUT_BUFFER_EX) == 260);
static_assert(offsetof(ACPI_EVAL_INPUT_BUFFER_EX, MethodName) == 4);
static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Signature) == 0);
static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Length) == 4);
static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Count) == 8);
// The header length is compared with an offset because sizeof would also count what the record
// declares from Argument on.
static_assert(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) == ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH);
static_assert(offsetof(ACPI_METHOD_ARGUMENT, Type) == 0);
static_assert(offsetof(ACPI_METHOD_ARGUMENT, DataLength) == 2);
static_assert(offsetof(ACPI_METHOD_ARGUMENT, Data) == ACPI_METHOD_ARGUMENT_HEADER_LENGTH);

static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, Type) == 0);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.Class) == 4);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.Type) == 5);
// The connection id is held as two halves, at 8 and 12. The record's total size is checked only in
// the 32-bit group.
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.IdLowPart) == 8);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Connection.IdHighPart) == 12);

static_assert(sizeof(WDF_REQUEST_SEND_OPTIONS) == 16);
static_assert(offsetof(WDF_REQUEST_SEND_OPTIONS, Flags) == 4);
static_assert(offsetof(WDF_REQUEST_SEND_OPTIONS, Timeout) == 8);

#if PLATFORM_X86
// MajorFunction starts at 56 and has 0x1B + 1 = 28 four-byte pointers: 56 + 112 = 168 = 0xA8.
static_assert(sizeof(DRIVER_OBJECT) == 0xA8);
static_assert(offsetof(DRIVER_OBJECT, Size) == 2);
static_assert(offsetof(DRIVER_OBJECT, DeviceObject) == 4);
static_assert(offsetof(DRIVER_OBJECT, Flags) == 8);
static_assert(offsetof(DRIVER_OBJECT, DriverStart) == 12);
static_assert(offsetof(DRIVER_OBJECT, DriverSize) == 16);
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 24);
static_assert(offsetof(DRIVER_OBJECT, DriverName) == 28);
static_assert(offsetof(DRIVER_OBJECT, HardwareDatabase) == 36);
static_assert(offsetof(DRIVER_OBJECT, DriverInit) == 44);
// FxDriverEntry reads and replaces this pointer, so a shifted offset would make it overwrite a
// neighbouring field.
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 52);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 56);
// Four single bytes, a four-byte SignalState and two four-byte list pointers make 16.
static_assert(sizeof(KEVENT) == 16);

static_assert(sizeof(WDF_OBJECT_ATTRIBUTES) == 32);
static_assert(offsetof(WDF_OBJECT_ATTRIBUTES, EvtCleanupCallback) == 4);
static_assert(offsetof(WDF_OBJECT_ATTRIBUTES, ExecutionLevel) == 12);
static_assert(offsetof(WDF_OBJECT_ATTRIBUTES, SynchronizationScope) == 16);
static_assert(offsetof(WDF_OBJECT_ATTRIBUTES, ParentObject) == 20);

static_assert(sizeof(WDF_MEMORY_DESCRIPTOR) == 12);
static_assert(offsetof(WDF_MEMORY_DESCRIPTOR, u.BufferType.Buffer) == 4);
static_assert(offsetof(WDF_MEMORY_DESCRIPTOR, u.BufferType.Length) == 8);

static_assert(sizeof(SPB_TRANSFER_LIST_ENTRY) == 20);
static_assert(sizeof(SPB_TRANSFER_LIST) == 32);
// The list's 32 bytes are a 12-byte header and one 20-byte entry. A second entry adds exactly 20,
// so it must follow the first with no padding between them.
static_assert(sizeof(SPB_TRANSFER_LIST_AND_ENTRIES<2>) == 52);
static_assert(offsetof(SPB_TRANSFER_LIST, TransferCount) == 8);
static_assert(offsetof(SPB_TRANSFER_LIST, Transfers) == 12);
static_assert(offsetof(SPB_TRANSFER_LIST_ENTRY, DelayInUs) == 4);
static_assert(offsetof(SPB_TRANSFER_LIST_ENTRY, Buffer) == 8);
static_assert(offsetof(SPB_TRANSFER_BUFFER, Simple.Buffer) == 4);
static_assert(offsetof(SPB_TRANSFER_BUFFER, Simple.BufferCb) == 8);

static_assert(sizeof(OBJECT_ATTRIBUTES) == 24);
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16);

static_assert(sizeof(WDF_IO_TARGET_OPEN_PARAMS) == 80);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, Type) == 4);
// The name takes 8 bytes here, a counted string's 32-bit size, which puts DesiredAccess at 36.
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, TargetDeviceName) == 28);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, DesiredAccess) == 36);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, ShareAccess) == 40);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, FileAttributes) == 44);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, CreateDisposition) == 48);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, CreateOptions) == 52);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, FileInformation) == 68);
static_assert(offsetof(WDF_IO_TARGET_OPEN_PARAMS, FileName) == 72);

static_assert(sizeof(WDF_DRIVER_CONFIG) == 20);
static_assert(offsetof(WDF_DRIVER_CONFIG, DriverPoolTag) == 16);

// Two 16-bit lengths and a four-byte pointer; records that embed counted strings, such as
// DRIVER_OBJECT, rely on this size.
static_assert(sizeof(UNICODE_STRING) == 8);
static_assert(sizeof(ANSI_STRING) == 8);
static_assert(sizeof(KEVENT) == 16);

// From offset 12 the table is 16 four-byte slots, 12 + 16 * 4 = 76. Slot n, counted from zero,
// lies at 12 + 4 * n: Slot4 at 28, EvtStartAcquisition (slot 11) at 56, Slot15 at 72. Inserting or
// removing a slot shifts all the later ones.
static_assert(sizeof(CLIENT_REGISTRATION) == 76);
static_assert(offsetof(CLIENT_REGISTRATION, Version) == 0);
static_assert(offsetof(CLIENT_REGISTRATION, Size) == 2);
static_assert(offsetof(CLIENT_REGISTRATION, Revision) == 4);
static_assert(offsetof(CLIENT_REGISTRATION, DriverPoolTag) == 8);
static_assert(offsetof(CLIENT_REGISTRATION, EvtInitializeDevice) == 12);
static_assert(offsetof(CLIENT_REGISTRATION, EvtUnInitializeDevice) == 16);
static_assert(offsetof(CLIENT_REGISTRATION, EvtInitializeHardware) == 20);
static_assert(offsetof(CLIENT_REGISTRATION, EvtQueryDeviceInformation) == 24);
static_assert(offsetof(CLIENT_REGISTRATION, Slot4) == 28);
static_assert(offsetof(CLIENT_REGISTRATION, EvtGetSensorTiming) == 40);
static_assert(offsetof(CLIENT_REGISTRATION, EvtStartAcquisition) == 56);
static_assert(offsetof(CLIENT_REGISTRATION, EvtStopAcquisition) == 60);
static_assert(offsetof(CLIENT_REGISTRATION, EvtPowerEnable) == 64);
static_assert(offsetof(CLIENT_REGISTRATION, EvtInterruptEnable) == 68);
static_assert(offsetof(CLIENT_REGISTRATION, Slot15) == 72);
#endif
