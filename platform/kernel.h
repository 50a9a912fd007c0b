// Kernel services the driver calls: threads, events and waits, delays, the interrupt clock, timer resolution,
// non-paged pool, counted-string conversions, bounded wide-string formatting and the debug print.
// They are imported by name; whatever hosts the driver provides them.
#pragma once

#include "platform/ntdef.h"

typedef CHAR KPROCESSOR_MODE;
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

// Every waitable kernel object begins with this header.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // DISPATCHER_TYPE_*: what the object is; 0 in memory that was never initialised
  UCHAR Reserved1;
  UCHAR Size;
  UCHAR Reserved2;
  LONG SignalState;
  PVOID WaitListHead[2];
} DISPATCHER_HEADER;

constexpr UCHAR DISPATCHER_TYPE_NOTIFICATION_EVENT = 0x10;
constexpr UCHAR DISPATCHER_TYPE_SYNCHRONIZATION_EVENT = 0x11;
constexpr UCHAR DISPATCHER_TYPE_THREAD = 0x16;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Thread objects are the kernel's; the driver holds them only through referenced pointers.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KWAIT_BLOCK* PKWAIT_BLOCK;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

// The system's record of a loaded driver image. The loader fills it before the image's entry runs; the entry
// may set DriverUnload, which the loader calls when it unloads the image.
struct _DRIVER_OBJECT;
typedef VOID (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef struct _DRIVER_OBJECT {
  USHORT Type;
  USHORT Size;
  PVOID DriverStart;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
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

typedef VOID (*PKSTART_ROUTINE)(PVOID StartContext);

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;

// Driver-visible debug print component and the timer resolution the driver asks for.
constexpr ULONG DPFLTR_SENSOR_COMPONENT = 101;

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
LONG KeResetEvent(PRKEVENT Event, PLATFORM_SITE Site = PLATFORM_SITE_HERE);

// Timeout: none waits forever; a negative value is relative, in 100-ns units.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval,
                                PLATFORM_SITE Site = PLATFORM_SITE_HERE);
ULONGLONG KeQueryInterruptTime(PLATFORM_SITE Site = PLATFORM_SITE_HERE);

// Returns the resolution in effect afterwards, in 100-ns units.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution, PLATFORM_SITE Site = PLATFORM_SITE_HERE);

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                            PLATFORM_SITE Site = PLATFORM_SITE_HERE);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag, PLATFORM_SITE Site = PLATFORM_SITE_HERE);

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation,
                                   PLATFORM_SITE Site = PLATFORM_SITE_HERE);
LONG ObfDereferenceObject(PVOID Object, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
NTSTATUS ZwClose(HANDLE Handle, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
// Waits for the object behind a handle (a thread: until it ends). Timeout as for KeWaitForSingleObject.
NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                               PLATFORM_SITE Site = PLATFORM_SITE_HERE);

VOID RtlInitAnsiString(PANSI_STRING Destination, PCSZ Source, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
// With AllocateDestinationString FALSE the text goes into Destination's own buffer, followed by a zero when
// there is room; STATUS_BUFFER_OVERFLOW when the text and its zero do not fit.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source,
                                      BOOLEAN AllocateDestinationString, PLATFORM_SITE Site = PLATFORM_SITE_HERE);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value,
                                   PLATFORM_SITE Site = PLATFORM_SITE_HERE);

// Bounded wide-string formatting. %s takes a wide string; %I64x a 64-bit value; '*' widths are supported.
// Never writes past the destination; STATUS_BUFFER_OVERFLOW (with the text cut short) when it does not fit.
NTSTATUS RtlStringCchPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, ...);
// Formats into the counted string's buffer (MaximumLength bytes) and sets its Length; adds no zero.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...);

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list Arguments);

}  // extern "C"
