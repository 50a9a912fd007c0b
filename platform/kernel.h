// Kernel services the driver calls: threads, events and waits, delays, the interrupt clock, timer resolution,
// non-paged pool, counted-string conversions, bounded wide-string formatting and the debug print.
// They are imported by name; whatever hosts the driver provides them. Each has the kernel's own parameter list and
// calling convention; the formatting helpers, variadic, are the caller-pops convention.
#pragma once

#include "platform/ntdef.h"

typedef CHAR KPROCESSOR_MODE;
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

// Enumerations hold an int, as the kit's compiler gives every enumeration: a value outside the enumerators is
// passed as it is, for the callee to judge.
typedef enum _EVENT_TYPE : int { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON : int { Executive = 0 } KWAIT_REASON;
typedef enum _WAIT_TYPE : int { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _POOL_TYPE : int { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

// Every waitable kernel object begins with this header.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // DISPATCHER_TYPE_*: what the object is
  UCHAR Reserved1;
  UCHAR Size;
  UCHAR Reserved2;
  LONG SignalState;
  PVOID WaitListHead[2];
} DISPATCHER_HEADER;

// The kernel's object types as the header's Type byte holds them: an event's is its EVENT_TYPE.
constexpr UCHAR DISPATCHER_TYPE_NOTIFICATION_EVENT = 0;
constexpr UCHAR DISPATCHER_TYPE_SYNCHRONIZATION_EVENT = 1;
constexpr UCHAR DISPATCHER_TYPE_THREAD = 6;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Thread objects are the kernel's; the driver holds them only through referenced pointers.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KWAIT_BLOCK* PKWAIT_BLOCK;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

typedef SHORT CSHORT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _DRIVER_EXTENSION* PDRIVER_EXTENSION;
typedef struct _FAST_IO_DISPATCH* PFAST_IO_DISPATCH;
typedef struct _IRP* PIRP;
struct _DRIVER_OBJECT;

// The routines a driver hands the I/O manager through its driver object.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr ULONG IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// The system's record of a loaded driver image (0xA8 bytes on the 32-bit kernel). The loader fills it before the
// image's entry runs; the entry may set DriverUnload, which the loader calls when it unloads the image. This
// driver sets no dispatch routines of its own: the framework fills MajorFunction.
typedef struct _DRIVER_OBJECT {
  CSHORT Type;  // IO_TYPE_DRIVER
  CSHORT Size;  // sizeof(DRIVER_OBJECT)
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;  // where the image is mapped
  ULONG DriverSize;   // bytes of the mapped image
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\vy3310"
  PUNICODE_STRING HardwareDatabase;
  PFAST_IO_DISPATCH FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Name, ULONG Flags, HANDLE Root,
                                       PVOID SecurityDescriptor) {
  Attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  Attributes->RootDirectory = Root;
  Attributes->ObjectName = Name;
  Attributes->Attributes = Flags;
  Attributes->SecurityDescriptor = SecurityDescriptor;
  Attributes->SecurityQualityOfService = nullptr;
}

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID NTAPI KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;

// OBJECT_ATTRIBUTES.Attributes: the handle goes into the system's handle table, not the current process's.
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// The kernel's exported data is reached through the image's import table on Windows.
#if defined(_WIN32)
#define NTSYSAPI_DATA __declspec(dllimport)
#else
#define NTSYSAPI_DATA
#endif

// The floating-point state of the thread a driver's code runs on, saved while the driver uses the x87 or SSE
// registers (on the 32-bit kernel no other code may be assumed to have saved them).
#if PLATFORM_X86
typedef struct _KFLOATING_SAVE {
  ULONG ControlWord;
  ULONG StatusWord;
  ULONG ErrorOffset;
  ULONG ErrorSelector;
  ULONG DataOffset;
  ULONG DataSelector;
  ULONG Cr0NpxState;
  ULONG Spare1;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
#else
typedef struct _KFLOATING_SAVE {
  ULONG Dummy;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
#endif

// The debug print's component for drivers without one of their own.
constexpr ULONG DPFLTR_DEFAULT_ID = 101;

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG NTAPI KeResetEvent(PRKEVENT Event);

// Timeout: none waits forever; a negative value is relative, in 100-ns units.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray);
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
ULONGLONG NTAPI KeQueryInterruptTime();

// Returns the resolution in effect afterwards, in 100-ns units.
ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext);
NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation);
// The thread object type, the kernel's exported variable: ObReferenceObjectByHandle with *PsThreadType refuses a
// handle to anything but a thread.
extern NTSYSAPI_DATA POBJECT_TYPE* PsThreadType;
LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object);
NTSTATUS NTAPI ZwClose(HANDLE Handle);
// Waits for the object behind a handle (a thread: until it ends). Timeout as for KeWaitForSingleObject.
NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// Between a successful save and its restore, on the same thread, the driver may use floating point; saves nest
// and are restored in reverse order. The save can fail (STATUS_INSUFFICIENT_RESOURCES): the driver must then not
// touch floating point.
NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);

VOID NTAPI RtlInitAnsiString(PANSI_STRING Destination, PCSZ Source);
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
// With AllocateDestinationString FALSE the text goes into Destination's own buffer, followed by a zero when
// there is room; STATUS_BUFFER_OVERFLOW when the text and its zero do not fit.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source,
                                            BOOLEAN AllocateDestinationString);
NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// Bounded wide-string formatting. %s takes a wide string; %I64x a 64-bit value; '*' widths are supported.
// Never writes past the destination; STATUS_BUFFER_OVERFLOW (with the text cut short) when it does not fit.
NTSTATUS RtlStringCchPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, ...);
// Formats into the counted string's buffer (MaximumLength bytes) and sets its Length; adds no zero.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...);

ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list Arguments);

}  // extern "C"
