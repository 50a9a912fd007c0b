// Compiled only by scripts/windows_abi/ddk_compare.sh, twice, for 32-bit Windows (i686-w64-mingw32): once as C
// against the genuine kernel headers that Debian's mingw-w64 ships (VY_GENUINE; they do not compile as C++ with
// this compiler), once as C++ against platform/. Both compile the same lists, written in the part of C and C++
// the two share: what the two declare alike. ddk_compare.sh compares what each compilation says.
//
// - Record sizes, field offsets and constant values are written into the assembly as lines "@@ name value"
//   (compiled with -S; never assembled).
// - Each service's address is taken, so the object names it as the import it needs: "_Name@N" for stdcall (N
//   the bytes of its parameters), "@Name@N" for fastcall, "_Name" for the caller-pops convention.
// - Each routine type the driver hands over receives a routine declared with the kernel's convention here: the
//   compilation fails when a header's type has another convention or other parameters.
#ifdef VY_GENUINE
#include <ddk/ntifs.h>
#include <ddk/wdm.h>
// acpiioct.h after wdm.h: it uses the kernel's types.
#include <ddk/acpiioct.h>
#else
#include <stddef.h>

#include "platform/acpi.h"
#include "platform/kernel.h"
#include "platform/resources.h"
#include "platform/wdf.h"
#endif

#ifdef __cplusplus
#define VY_EXTERN_C extern "C"
#else
#define VY_EXTERN_C
#endif

#define VY_VALUE(name, value) __asm__ volatile("\n.ascii \"@@ " name " %c0\"\n" : : "i"((unsigned long)(value)))
#define VY_SIZE(T) VY_VALUE("sizeof " #T, sizeof(T))
#define VY_OFFSET(T, F) VY_VALUE("offsetof " #T "." #F, offsetof(T, F))
#define VY_CONSTANT(C) VY_VALUE(#C, C)

VY_EXTERN_C void VyProbeValues(void) {
  // Records.
  VY_SIZE(LARGE_INTEGER);
  VY_SIZE(UNICODE_STRING);
  VY_OFFSET(UNICODE_STRING, MaximumLength);
  VY_OFFSET(UNICODE_STRING, Buffer);
  VY_SIZE(ANSI_STRING);
  VY_OFFSET(ANSI_STRING, Buffer);
  VY_SIZE(DISPATCHER_HEADER);
  VY_OFFSET(DISPATCHER_HEADER, SignalState);
  VY_OFFSET(DISPATCHER_HEADER, WaitListHead);
  VY_SIZE(KEVENT);
  VY_OFFSET(KEVENT, Header);
  VY_SIZE(DRIVER_OBJECT);
  VY_OFFSET(DRIVER_OBJECT, Type);
  VY_OFFSET(DRIVER_OBJECT, Size);
  VY_OFFSET(DRIVER_OBJECT, DeviceObject);
  VY_OFFSET(DRIVER_OBJECT, Flags);
  VY_OFFSET(DRIVER_OBJECT, DriverStart);
  VY_OFFSET(DRIVER_OBJECT, DriverSize);
  VY_OFFSET(DRIVER_OBJECT, DriverSection);
  VY_OFFSET(DRIVER_OBJECT, DriverExtension);
  VY_OFFSET(DRIVER_OBJECT, DriverName);
  VY_OFFSET(DRIVER_OBJECT, HardwareDatabase);
  VY_OFFSET(DRIVER_OBJECT, FastIoDispatch);
  VY_OFFSET(DRIVER_OBJECT, DriverInit);
  VY_OFFSET(DRIVER_OBJECT, DriverStartIo);
  VY_OFFSET(DRIVER_OBJECT, DriverUnload);
  VY_OFFSET(DRIVER_OBJECT, MajorFunction);
  VY_SIZE(OBJECT_ATTRIBUTES);
  VY_OFFSET(OBJECT_ATTRIBUTES, RootDirectory);
  VY_OFFSET(OBJECT_ATTRIBUTES, ObjectName);
  VY_OFFSET(OBJECT_ATTRIBUTES, Attributes);
  VY_OFFSET(OBJECT_ATTRIBUTES, SecurityDescriptor);
  VY_OFFSET(OBJECT_ATTRIBUTES, SecurityQualityOfService);
  VY_SIZE(KFLOATING_SAVE);
  VY_OFFSET(KFLOATING_SAVE, Cr0NpxState);
  VY_SIZE(CLIENT_ID);
  VY_OFFSET(CLIENT_ID, UniqueThread);
  VY_SIZE(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, ShareDisposition);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, Flags);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Generic.Start);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Generic.Length);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Interrupt.Vector);
  VY_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Interrupt.Affinity);
  VY_SIZE(ACPI_EVAL_INPUT_BUFFER_EX);
  VY_OFFSET(ACPI_EVAL_INPUT_BUFFER_EX, MethodName);
  VY_SIZE(ACPI_METHOD_ARGUMENT);
  VY_OFFSET(ACPI_METHOD_ARGUMENT, DataLength);
  VY_OFFSET(ACPI_METHOD_ARGUMENT, Argument);
  VY_OFFSET(ACPI_METHOD_ARGUMENT, Data);
  VY_SIZE(ACPI_EVAL_OUTPUT_BUFFER);
  VY_OFFSET(ACPI_EVAL_OUTPUT_BUFFER, Length);
  VY_OFFSET(ACPI_EVAL_OUTPUT_BUFFER, Count);
  VY_OFFSET(ACPI_EVAL_OUTPUT_BUFFER, Argument);

  // Status values.
  VY_CONSTANT(STATUS_SUCCESS);
  VY_CONSTANT(STATUS_WAIT_0);
  VY_CONSTANT(STATUS_WAIT_1);
  VY_CONSTANT(STATUS_TIMEOUT);
  VY_CONSTANT(STATUS_BUFFER_OVERFLOW);
  VY_CONSTANT(STATUS_UNSUCCESSFUL);
  VY_CONSTANT(STATUS_NOT_IMPLEMENTED);
  VY_CONSTANT(STATUS_INFO_LENGTH_MISMATCH);
  VY_CONSTANT(STATUS_INVALID_HANDLE);
  VY_CONSTANT(STATUS_INVALID_PARAMETER);
  VY_CONSTANT(STATUS_NO_SUCH_DEVICE);
  VY_CONSTANT(STATUS_INVALID_DEVICE_REQUEST);
  VY_CONSTANT(STATUS_BUFFER_TOO_SMALL);
  VY_CONSTANT(STATUS_OBJECT_TYPE_MISMATCH);
  VY_CONSTANT(STATUS_OBJECT_NAME_INVALID);
  VY_CONSTANT(STATUS_OBJECT_NAME_NOT_FOUND);
  VY_CONSTANT(STATUS_INSUFFICIENT_RESOURCES);
  VY_CONSTANT(STATUS_DEVICE_NOT_READY);
  VY_CONSTANT(STATUS_IO_TIMEOUT);
  VY_CONSTANT(STATUS_DEVICE_PROTOCOL_ERROR);
  VY_CONSTANT(STATUS_INVALID_DEVICE_STATE);
  VY_CONSTANT(STATUS_ACPI_INVALID_DATA);

  // Constants and enumerators.
  VY_CONSTANT(KernelMode);
  VY_CONSTANT(UserMode);
  VY_CONSTANT(NotificationEvent);
  VY_CONSTANT(SynchronizationEvent);
  VY_CONSTANT(Executive);
  VY_CONSTANT(WaitAll);
  VY_CONSTANT(WaitAny);
  VY_CONSTANT(NonPagedPool);
  VY_CONSTANT(PagedPool);
  VY_CONSTANT(NonPagedPoolNx);
  VY_CONSTANT(THREAD_ALL_ACCESS);
  VY_CONSTANT(OBJ_KERNEL_HANDLE);
  VY_CONSTANT(FILE_ALL_ACCESS);
  VY_CONSTANT(FILE_OPEN);
  VY_CONSTANT(FILE_NON_DIRECTORY_FILE);
  VY_CONSTANT(DPFLTR_DEFAULT_ID);
  VY_CONSTANT(IO_TYPE_DRIVER);
  VY_CONSTANT(IRP_MJ_MAXIMUM_FUNCTION);
  VY_CONSTANT(CmResourceTypeNull);
  VY_CONSTANT(CmResourceTypePort);
  VY_CONSTANT(CmResourceTypeInterrupt);
  VY_CONSTANT(CmResourceTypeMemory);
  VY_CONSTANT(IOCTL_ACPI_EVAL_METHOD_EX);
  VY_CONSTANT(ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX);
  VY_CONSTANT(ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
  VY_CONSTANT(ACPI_METHOD_ARGUMENT_INTEGER);
  VY_CONSTANT(ACPI_METHOD_ARGUMENT_STRING);
  VY_CONSTANT(ACPI_METHOD_ARGUMENT_BUFFER);
  VY_CONSTANT(ACPI_METHOD_ARGUMENT_PACKAGE);
  VY_CONSTANT(ACPI_METHOD_ARGUMENT_PACKAGE_EX);
}

// The services: their addresses make the object import each by its decorated name.
VY_EXTERN_C const void* const VyProbeServices[] = {
    (const void*)&KeInitializeEvent,
    (const void*)&KeSetEvent,
    (const void*)&KeResetEvent,
    (const void*)&KeWaitForSingleObject,
    (const void*)&KeWaitForMultipleObjects,
    (const void*)&KeDelayExecutionThread,
    (const void*)&KeQueryInterruptTime,
    (const void*)&ExSetTimerResolution,
    (const void*)&KeSaveFloatingPointState,
    (const void*)&KeRestoreFloatingPointState,
    (const void*)&ExAllocatePoolWithTag,
    (const void*)&ExFreePoolWithTag,
    (const void*)&PsCreateSystemThread,
    (const void*)&ObReferenceObjectByHandle,
    (const void*)&ObfDereferenceObject,
    (const void*)&ZwClose,
    (const void*)&ZwWaitForSingleObject,
    (const void*)&RtlInitAnsiString,
    (const void*)&RtlInitUnicodeString,
    (const void*)&RtlAnsiStringToUnicodeString,
    (const void*)&RtlUnicodeStringToInteger,
    (const void*)&vDbgPrintEx,
};

// Each service's return and parameter types, in order, spelled with the kernel's type names: both compilations
// check them against their header's declaration (the genuine one as C, with __builtin_types_compatible_p; platform/
// as C++, by type identity), so a service whose parameters are swapped, even two of one size, fails one of them.
#define VY_SIGNATURES(X)                                                                                     \
  X(KeInitializeEvent, VOID, NTAPI, (PRKEVENT, EVENT_TYPE, BOOLEAN))                                         \
  X(KeSetEvent, LONG, NTAPI, (PRKEVENT, KPRIORITY, BOOLEAN))                                                 \
  X(KeResetEvent, LONG, NTAPI, (PRKEVENT))                                                                   \
  X(KeWaitForSingleObject, NTSTATUS, NTAPI, (PVOID, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER)) \
  X(KeWaitForMultipleObjects, NTSTATUS, NTAPI,                                                               \
    (ULONG, PVOID*, WAIT_TYPE, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER, PKWAIT_BLOCK))        \
  X(KeDelayExecutionThread, NTSTATUS, NTAPI, (KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER))                     \
  X(KeQueryInterruptTime, ULONGLONG, NTAPI, (void))                                                          \
  X(ExSetTimerResolution, ULONG, NTAPI, (ULONG, BOOLEAN))                                                    \
  X(KeSaveFloatingPointState, NTSTATUS, NTAPI, (PKFLOATING_SAVE))                                            \
  X(KeRestoreFloatingPointState, NTSTATUS, NTAPI, (PKFLOATING_SAVE))                                         \
  X(ExAllocatePoolWithTag, PVOID, NTAPI, (POOL_TYPE, SIZE_T, ULONG))                                         \
  X(ExFreePoolWithTag, VOID, NTAPI, (PVOID, ULONG))                                                          \
  X(PsCreateSystemThread, NTSTATUS, NTAPI,                                                                   \
    (PHANDLE, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID, PKSTART_ROUTINE, PVOID))                        \
  X(ObReferenceObjectByHandle, NTSTATUS, NTAPI,                                                              \
    (HANDLE, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID*, POBJECT_HANDLE_INFORMATION))                \
  X(ObfDereferenceObject, LONG_PTR, FASTCALL, (PVOID))                                                       \
  X(ZwClose, NTSTATUS, NTAPI, (HANDLE))                                                                      \
  X(ZwWaitForSingleObject, NTSTATUS, NTAPI, (HANDLE, BOOLEAN, PLARGE_INTEGER))                               \
  X(RtlInitAnsiString, VOID, NTAPI, (PANSI_STRING, PCSZ))                                                    \
  X(RtlInitUnicodeString, VOID, NTAPI, (PUNICODE_STRING, PCWSTR))                                            \
  X(RtlAnsiStringToUnicodeString, NTSTATUS, NTAPI, (PUNICODE_STRING, PCANSI_STRING, BOOLEAN))                \
  X(RtlUnicodeStringToInteger, NTSTATUS, NTAPI, (PCUNICODE_STRING, ULONG, PULONG))                           \
  X(vDbgPrintEx, ULONG, NTAPI, (ULONG, ULONG, PCCH, va_list))

#ifdef VY_GENUINE
#define VY_SIGNATURE(Name, Return, Convention, Parameters)                                        \
  _Static_assert(__builtin_types_compatible_p(__typeof__(&Name), Return(Convention*) Parameters), \
                 "the genuine " #Name " is not " #Return " " #Parameters);
#else
template <typename A, typename B>
struct VySameType {
  static constexpr bool value = false;
};
template <typename A>
struct VySameType<A, A> {
  static constexpr bool value = true;
};
#define VY_SIGNATURE(Name, Return, Convention, Parameters)                          \
  static_assert(VySameType<decltype(&Name), Return(Convention*) Parameters>::value, \
                "platform/'s " #Name " is not " #Return " " #Parameters);
#endif
VY_SIGNATURES(VY_SIGNATURE)

// The routine types: each takes a routine of the kernel's convention and the driver's parameters.
static VOID NTAPI ThreadStart(PVOID Context) {
  (void)Context;
}
static NTSTATUS NTAPI Entry(PDRIVER_OBJECT Driver, PUNICODE_STRING Path) {
  (void)Driver;
  (void)Path;
  return STATUS_SUCCESS;
}
static VOID NTAPI Unload(PDRIVER_OBJECT Driver) {
  (void)Driver;
}
static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT Device, PIRP Irp) {
  (void)Device;
  (void)Irp;
  return STATUS_SUCCESS;
}
static VOID NTAPI StartIo(PDEVICE_OBJECT Device, PIRP Irp) {
  (void)Device;
  (void)Irp;
}

VY_EXTERN_C const PKSTART_ROUTINE VyProbeThreadStart = ThreadStart;
VY_EXTERN_C const PDRIVER_INITIALIZE VyProbeEntry = Entry;
VY_EXTERN_C const PDRIVER_UNLOAD VyProbeUnload = Unload;
VY_EXTERN_C const PDRIVER_DISPATCH VyProbeDispatch = Dispatch;
VY_EXTERN_C const PDRIVER_STARTIO VyProbeStartIo = StartIo;
