// The driver framework (version 1.15) as the driver sees it: object handles, the records it fills, and the
// services it calls. The services are reached through a function table that the framework loader fills when
// it binds the driver (WdfVersionBind); each wrapper passes the driver's framework globals first.
#pragma once

#include "platform/kernel.h"
#include "platform/resources.h"

typedef PVOID WDFOBJECT;  // any framework handle converts to it
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef struct WDFIOTARGET__* WDFIOTARGET;
typedef struct WDFWAITLOCK__* WDFWAITLOCK;
typedef struct WDFCMRESLIST__* WDFCMRESLIST;
typedef struct WDFMEMORY__* WDFMEMORY;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
typedef struct _MDL* PMDL;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr
#define WDF_NO_SEND_OPTIONS nullptr

typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent = 1,
  WdfExecutionLevelPassive = 2,
  WdfExecutionLevelDispatch = 3,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent = 1,
  WdfSynchronizationScopeDevice = 2,
  WdfSynchronizationScopeQueue = 3,
  WdfSynchronizationScopeNone = 4,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID(NTAPI* PFN_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT Object);
typedef VOID(NTAPI* PFN_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT Object);

// Describes a context area the framework allocates with an object, zero-filled.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCSTR ContextName;
  SIZE_T ContextSize;
  const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
  PVOID EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  SIZE_T ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

// The framework's standard initialisation: own size, levels inherited from the parent, everything else zero.
inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
  *Attributes = WDF_OBJECT_ATTRIBUTES{};
  Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

constexpr ULONG WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x00000001;

typedef struct _WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  alignas(8) LONGLONG Timeout;  // relative when negative, 100-ns units; used only with the time-out flag
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;

inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags) {
  *Options = WDF_REQUEST_SEND_OPTIONS{};
  Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
  Options->Flags = Flags;
}

inline VOID WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout) {
  Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
  Options->Timeout = Timeout;
}

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer = 1,
  WdfMemoryDescriptorTypeMdl = 2,
  WdfMemoryDescriptorTypeHandle = 3,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  union {
    struct {
      PVOID Buffer;
      ULONG Length;
    } BufferType;
    struct {
      PMDL Mdl;
      ULONG BufferLength;
    } MdlType;
    struct {
      WDFMEMORY Memory;
      PVOID Offsets;
    } HandleType;
  } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG Length) {
  *Descriptor = WDF_MEMORY_DESCRIPTOR{};
  Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  Descriptor->u.BufferType.Buffer = Buffer;
  Descriptor->u.BufferType.Length = Length;
}

typedef enum _WDF_IO_TARGET_OPEN_TYPE {
  WdfIoTargetOpenUndefined = 0,
  WdfIoTargetOpenUseExistingDevice = 1,
  WdfIoTargetOpenByName = 2,
  WdfIoTargetOpenReopen = 3,
  WdfIoTargetOpenLocalTargetByFile = 4,
} WDF_IO_TARGET_OPEN_TYPE;

typedef NTSTATUS(NTAPI* PFN_WDF_IO_TARGET_QUERY_REMOVE)(WDFIOTARGET IoTarget);
typedef VOID(NTAPI* PFN_WDF_IO_TARGET_REMOVE_CANCELED)(WDFIOTARGET IoTarget);
typedef VOID(NTAPI* PFN_WDF_IO_TARGET_REMOVE_COMPLETE)(WDFIOTARGET IoTarget);

constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x1F01FF;  // every right on a file object
constexpr ULONG FILE_OPEN = 0x00000001;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

typedef struct _WDF_IO_TARGET_OPEN_PARAMS {
  ULONG Size;
  WDF_IO_TARGET_OPEN_TYPE Type;
  PFN_WDF_IO_TARGET_QUERY_REMOVE EvtIoTargetQueryRemove;
  PFN_WDF_IO_TARGET_REMOVE_CANCELED EvtIoTargetRemoveCanceled;
  PFN_WDF_IO_TARGET_REMOVE_COMPLETE EvtIoTargetRemoveComplete;
  PVOID TargetDeviceObject;
  PVOID TargetFileObject;
  PUNICODE_STRING TargetDeviceName;
  ACCESS_MASK DesiredAccess;
  ULONG ShareAccess;
  ULONG FileAttributes;
  ULONG CreateDisposition;
  ULONG CreateOptions;
  PVOID EaBuffer;
  ULONG EaBufferLength;
  PLONGLONG AllocationSize;
  ULONG FileInformation;
  UNICODE_STRING FileName;
  ULONG FileObjectPolicy;
} WDF_IO_TARGET_OPEN_PARAMS, *PWDF_IO_TARGET_OPEN_PARAMS;

typedef NTSTATUS(NTAPI* PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef VOID(NTAPI* PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER Driver);

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
  *Config = WDF_DRIVER_CONFIG{};
  Config->Size = sizeof(WDF_DRIVER_CONFIG);
  Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// What the framework keeps for one bound driver; the driver passes it back on every call.
typedef struct _WDF_DRIVER_GLOBALS {
  WDFDRIVER Driver;
  ULONG DriverFlags;
  ULONG DriverTag;
  CHAR DriverName[32];
  BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

// The framework's function table, in the order the loader fills it.
typedef struct _WDF_FUNCTIONS {
  NTSTATUS(NTAPI* WdfDriverCreate)
  (PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG, WDFDRIVER*);
  WDFDRIVER(NTAPI* WdfGetDriver)(PWDF_DRIVER_GLOBALS);
  PWSTR(NTAPI* WdfDriverGetRegistryPath)(PWDF_DRIVER_GLOBALS, WDFDRIVER);
  NTSTATUS(NTAPI* WdfDeviceCreate)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT*, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE*);
  WDFIOTARGET(NTAPI* WdfDeviceGetIoTarget)(PWDF_DRIVER_GLOBALS, WDFDEVICE);
  NTSTATUS(NTAPI* WdfIoTargetCreate)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET*);
  NTSTATUS(NTAPI* WdfIoTargetOpen)(PWDF_DRIVER_GLOBALS, WDFIOTARGET, PWDF_IO_TARGET_OPEN_PARAMS);
  NTSTATUS(NTAPI* WdfRequestCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET, WDFREQUEST*);
  VOID(NTAPI* WdfObjectDelete)(PWDF_DRIVER_GLOBALS, WDFOBJECT);
  NTSTATUS(NTAPI* WdfIoTargetSendIoctlSynchronously)
  (PWDF_DRIVER_GLOBALS, WDFIOTARGET, WDFREQUEST, ULONG, PWDF_MEMORY_DESCRIPTOR, PWDF_MEMORY_DESCRIPTOR,
   PWDF_REQUEST_SEND_OPTIONS, PULONG_PTR);
  NTSTATUS(NTAPI* WdfIoTargetSendWriteSynchronously)
  (PWDF_DRIVER_GLOBALS, WDFIOTARGET, WDFREQUEST, PWDF_MEMORY_DESCRIPTOR, PLONGLONG, PWDF_REQUEST_SEND_OPTIONS,
   PULONG_PTR);
  ULONG(NTAPI* WdfCmResourceListGetCount)(PWDF_DRIVER_GLOBALS, WDFCMRESLIST);
  PCM_PARTIAL_RESOURCE_DESCRIPTOR(NTAPI* WdfCmResourceListGetDescriptor)
  (PWDF_DRIVER_GLOBALS, WDFCMRESLIST, ULONG);
  NTSTATUS(NTAPI* WdfWaitLockCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFWAITLOCK*);
  NTSTATUS(NTAPI* WdfWaitLockAcquire)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK, PLONGLONG);
  VOID(NTAPI* WdfWaitLockRelease)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK);
} WDF_FUNCTIONS;

// The driver's bindings, filled by the loader before the driver's entry runs.
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;
extern const WDF_FUNCTIONS* WdfFunctions;

FORCEINLINE NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                     PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                     WDFDRIVER* Driver) {
  return WdfFunctions->WdfDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes, DriverConfig,
                                       Driver);
}
FORCEINLINE WDFDRIVER WdfGetDriver() {
  return WdfFunctions->WdfGetDriver(WdfDriverGlobals);
}
FORCEINLINE PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
  return WdfFunctions->WdfDriverGetRegistryPath(WdfDriverGlobals, Driver);
}
FORCEINLINE NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                     WDFDEVICE* Device) {
  return WdfFunctions->WdfDeviceCreate(WdfDriverGlobals, DeviceInit, DeviceAttributes, Device);
}
FORCEINLINE WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
  return WdfFunctions->WdfDeviceGetIoTarget(WdfDriverGlobals, Device);
}
FORCEINLINE NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                                       WDFIOTARGET* IoTarget) {
  return WdfFunctions->WdfIoTargetCreate(WdfDriverGlobals, Device, IoTargetAttributes, IoTarget);
}
FORCEINLINE NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
  return WdfFunctions->WdfIoTargetOpen(WdfDriverGlobals, IoTarget, OpenParams);
}
FORCEINLINE NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                      WDFREQUEST* Request) {
  return WdfFunctions->WdfRequestCreate(WdfDriverGlobals, RequestAttributes, IoTarget, Request);
}
FORCEINLINE VOID WdfObjectDelete(WDFOBJECT Object) {
  WdfFunctions->WdfObjectDelete(WdfDriverGlobals, Object);
}
FORCEINLINE NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                       PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                       PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PULONG_PTR BytesReturned) {
  return WdfFunctions->WdfIoTargetSendIoctlSynchronously(WdfDriverGlobals, IoTarget, Request, IoctlCode, InputBuffer,
                                                         OutputBuffer, RequestOptions, BytesReturned);
}
FORCEINLINE NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                       PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PULONG_PTR BytesWritten) {
  return WdfFunctions->WdfIoTargetSendWriteSynchronously(WdfDriverGlobals, IoTarget, Request, InputBuffer, DeviceOffset,
                                                         RequestOptions, BytesWritten);
}
FORCEINLINE ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
  return WdfFunctions->WdfCmResourceListGetCount(WdfDriverGlobals, List);
}
FORCEINLINE PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
  return WdfFunctions->WdfCmResourceListGetDescriptor(WdfDriverGlobals, List, Index);
}
FORCEINLINE NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
  return WdfFunctions->WdfWaitLockCreate(WdfDriverGlobals, LockAttributes, Lock);
}
// Timeout none: wait as long as it takes; the result is then always STATUS_SUCCESS.
FORCEINLINE NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
  return WdfFunctions->WdfWaitLockAcquire(WdfDriverGlobals, Lock, Timeout);
}
FORCEINLINE VOID WdfWaitLockRelease(WDFWAITLOCK Lock) {
  WdfFunctions->WdfWaitLockRelease(WdfDriverGlobals, Lock);
}

// Loader services: bind the framework and a class extension to a driver, and undo it.
typedef struct _WDF_VERSION {
  ULONG Major;
  ULONG Minor;
  ULONG Build;
} WDF_VERSION;

typedef struct _WDF_BIND_INFO {
  ULONG Size;
  PCWSTR Component;  // u"KmdfLibrary"
  WDF_VERSION Version;
  ULONG FuncCount;  // entries of WDF_FUNCTIONS the driver was built with
  const WDF_FUNCTIONS** FuncTable;
  PVOID Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;

typedef struct _WDF_CLASS_BIND_INFO {
  ULONG Size;
  PCWSTR ClassName;  // u"SensorsClx"
  WDF_VERSION Version;
  ULONG FunctionTableCount;  // slots in the class's function table
  PVOID FunctionTable;       // the driver's storage for that table, filled by the binder
  PVOID ClassModule;
} WDF_CLASS_BIND_INFO, *PWDF_CLASS_BIND_INFO;

extern "C" {
NTSTATUS NTAPI WdfVersionBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                              PWDF_DRIVER_GLOBALS* Globals);
NTSTATUS NTAPI WdfVersionUnbind(PCUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals);
NTSTATUS NTAPI WdfVersionBindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals,
                                   PWDF_CLASS_BIND_INFO ClassBindInfo);
VOID NTAPI WdfVersionUnbindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals,
                                 PWDF_CLASS_BIND_INFO ClassBindInfo);
}
