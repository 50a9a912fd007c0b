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

typedef VOID (*PFN_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT Object);
typedef VOID (*PFN_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT Object);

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

typedef NTSTATUS (*PFN_WDF_IO_TARGET_QUERY_REMOVE)(WDFIOTARGET IoTarget);
typedef VOID (*PFN_WDF_IO_TARGET_REMOVE_CANCELED)(WDFIOTARGET IoTarget);
typedef VOID (*PFN_WDF_IO_TARGET_REMOVE_COMPLETE)(WDFIOTARGET IoTarget);

constexpr ACCESS_MASK GENERIC_ALL_ACCESS = 0x1F01FF;  // every right on a file object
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

typedef NTSTATUS (*PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef VOID (*PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER Driver);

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
  NTSTATUS(*WdfDriverCreate)
  (PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG, WDFDRIVER*,
   PLATFORM_SITE);
  WDFDRIVER (*WdfGetDriver)(PWDF_DRIVER_GLOBALS, PLATFORM_SITE);
  PWSTR (*WdfDriverGetRegistryPath)(PWDF_DRIVER_GLOBALS, WDFDRIVER, PLATFORM_SITE);
  NTSTATUS (*WdfDeviceCreate)(PWDF_DRIVER_GLOBALS, PWDFDEVICE_INIT*, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE*, PLATFORM_SITE);
  WDFIOTARGET (*WdfDeviceGetIoTarget)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PLATFORM_SITE);
  NTSTATUS (*WdfIoTargetCreate)(PWDF_DRIVER_GLOBALS, WDFDEVICE, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET*, PLATFORM_SITE);
  NTSTATUS (*WdfIoTargetOpen)(PWDF_DRIVER_GLOBALS, WDFIOTARGET, PWDF_IO_TARGET_OPEN_PARAMS, PLATFORM_SITE);
  NTSTATUS (*WdfRequestCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFIOTARGET, WDFREQUEST*, PLATFORM_SITE);
  VOID (*WdfObjectDelete)(PWDF_DRIVER_GLOBALS, WDFOBJECT, PLATFORM_SITE);
  NTSTATUS(*WdfIoTargetSendIoctlSynchronously)
  (PWDF_DRIVER_GLOBALS, WDFIOTARGET, WDFREQUEST, ULONG, PWDF_MEMORY_DESCRIPTOR, PWDF_MEMORY_DESCRIPTOR,
   PWDF_REQUEST_SEND_OPTIONS, PULONG_PTR, PLATFORM_SITE);
  NTSTATUS(*WdfIoTargetSendWriteSynchronously)
  (PWDF_DRIVER_GLOBALS, WDFIOTARGET, WDFREQUEST, PWDF_MEMORY_DESCRIPTOR, PLONGLONG, PWDF_REQUEST_SEND_OPTIONS,
   PULONG_PTR, PLATFORM_SITE);
  ULONG (*WdfCmResourceListGetCount)(PWDF_DRIVER_GLOBALS, WDFCMRESLIST, PLATFORM_SITE);
  PCM_PARTIAL_RESOURCE_DESCRIPTOR(*WdfCmResourceListGetDescriptor)
  (PWDF_DRIVER_GLOBALS, WDFCMRESLIST, ULONG, PLATFORM_SITE);
  NTSTATUS (*WdfWaitLockCreate)(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES, WDFWAITLOCK*, PLATFORM_SITE);
  NTSTATUS (*WdfWaitLockAcquire)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK, PLONGLONG, PLATFORM_SITE);
  VOID (*WdfWaitLockRelease)(PWDF_DRIVER_GLOBALS, WDFWAITLOCK, PLATFORM_SITE);
} WDF_FUNCTIONS;

// The driver's bindings, filled by the loader before the driver's entry runs.
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;
extern const WDF_FUNCTIONS* WdfFunctions;

inline NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                WDFDRIVER* Driver, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes, DriverConfig,
                                       Driver, Site);
}
inline WDFDRIVER WdfGetDriver(PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfGetDriver(WdfDriverGlobals, Site);
}
inline PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfDriverGetRegistryPath(WdfDriverGlobals, Driver, Site);
}
inline NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device,
                                PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfDeviceCreate(WdfDriverGlobals, DeviceInit, DeviceAttributes, Device, Site);
}
inline WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfDeviceGetIoTarget(WdfDriverGlobals, Device, Site);
}
inline NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget,
                                  PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfIoTargetCreate(WdfDriverGlobals, Device, IoTargetAttributes, IoTarget, Site);
}
inline NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams,
                                PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfIoTargetOpen(WdfDriverGlobals, IoTarget, OpenParams, Site);
}
inline NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request,
                                 PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfRequestCreate(WdfDriverGlobals, RequestAttributes, IoTarget, Request, Site);
}
inline VOID WdfObjectDelete(WDFOBJECT Object, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  WdfFunctions->WdfObjectDelete(WdfDriverGlobals, Object, Site);
}
inline NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                  PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                  PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned,
                                                  PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfIoTargetSendIoctlSynchronously(WdfDriverGlobals, IoTarget, Request, IoctlCode, InputBuffer,
                                                         OutputBuffer, RequestOptions, BytesReturned, Site);
}
inline NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                  PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                                  PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesWritten,
                                                  PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfIoTargetSendWriteSynchronously(WdfDriverGlobals, IoTarget, Request, InputBuffer, DeviceOffset,
                                                         RequestOptions, BytesWritten, Site);
}
inline ULONG WdfCmResourceListGetCount(WDFCMRESLIST List, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfCmResourceListGetCount(WdfDriverGlobals, List, Site);
}
inline PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index,
                                                                      PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfCmResourceListGetDescriptor(WdfDriverGlobals, List, Index, Site);
}
inline NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock,
                                  PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfWaitLockCreate(WdfDriverGlobals, LockAttributes, Lock, Site);
}
// Timeout none: wait as long as it takes; the result is then always STATUS_SUCCESS.
inline NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  return WdfFunctions->WdfWaitLockAcquire(WdfDriverGlobals, Lock, Timeout, Site);
}
inline VOID WdfWaitLockRelease(WDFWAITLOCK Lock, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  WdfFunctions->WdfWaitLockRelease(WdfDriverGlobals, Lock, Site);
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
NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                        PWDF_DRIVER_GLOBALS* Globals);
NTSTATUS WdfVersionUnbind(PCUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals);
NTSTATUS WdfVersionBindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals, PWDF_CLASS_BIND_INFO ClassBindInfo);
VOID WdfVersionUnbindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals, PWDF_CLASS_BIND_INFO ClassBindInfo);
}
