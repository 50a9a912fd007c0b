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

typedef enum _WDF_EXECUTION_LEVEL : int {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent = 1,
  WdfExecutionLevelPassive = 2,
  WdfExecutionLevelDispatch = 3,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE : int {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent = 1,
  WdfSynchronizationScopeDevice = 2,
  WdfSynchronizationScopeQueue = 3,
  WdfSynchronizationScopeNone = 4,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID(NTAPI* PFN_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT Object);
typedef VOID(NTAPI* PFN_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT Object);

// The caller-pops convention of the one routine type the framework declares so; the default on 64-bit targets.
#if defined(__i386__)
#define WDF_CDECL __attribute__((cdecl))
#else
#define WDF_CDECL
#endif

typedef const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO(WDF_CDECL* PFN_GET_UNIQUE_CONTEXT_TYPE)(VOID);

// Describes a context area the framework allocates with an object, zero-filled.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCHAR ContextName;
  SIZE_T ContextSize;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
  PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;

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

// The framework's standard initialization: own size, levels inherited from the parent, everything else zero.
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

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE : int {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer = 1,
  WdfMemoryDescriptorTypeMdl = 2,
  WdfMemoryDescriptorTypeHandle = 3,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDFMEMORY_OFFSET {
  SIZE_T BufferOffset;
  SIZE_T BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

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
      PWDFMEMORY_OFFSET Offsets;
    } HandleType;
  } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG Length) {
  *Descriptor = WDF_MEMORY_DESCRIPTOR{};
  Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  Descriptor->u.BufferType.Buffer = Buffer;
  Descriptor->u.BufferType.Length = Length;
}

typedef enum _WDF_IO_TARGET_OPEN_TYPE : int {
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
  PDEVICE_OBJECT TargetDeviceObject;
  PFILE_OBJECT TargetFileObject;
  UNICODE_STRING TargetDeviceName;  // the record's own counted string (its buffer stays the caller's)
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
} WDF_IO_TARGET_OPEN_PARAMS, *PWDF_IO_TARGET_OPEN_PARAMS;

typedef NTSTATUS(NTAPI* PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef VOID(NTAPI* PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER Driver);

// WDF_DRIVER_CONFIG.DriverInitFlags.
constexpr ULONG WdfDriverInitNonPnpDriver = 0x00000001;
constexpr ULONG WdfDriverInitNoDispatchOverride = 0x00000002;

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

// The framework's function table as version 1.15 lays it out: 444 entries, each at the index the framework's
// function enumeration gives it. The entries the driver calls are typed; the others are present as untyped slots
// so that every typed entry sits at its index (checked below). The driver calls through it only by the wrappers
// further down, each passing the driver's framework globals first.
typedef VOID(NTAPI* WDFFUNC)(VOID);

// The indices of the entries the driver calls, and the table's length, in the 1.15 enumeration.
enum WDFFUNCENUM : ULONG {
  WdfDeviceGetIoTargetTableIndex = 42,
  WdfDeviceCreateTableIndex = 75,
  WdfDriverCreateTableIndex = 116,
  WdfDriverGetRegistryPathTableIndex = 117,
  WdfIoTargetCreateTableIndex = 167,
  WdfIoTargetOpenTableIndex = 168,
  WdfIoTargetSendWriteSynchronouslyTableIndex = 184,
  WdfIoTargetSendIoctlSynchronouslyTableIndex = 186,
  WdfObjectDeleteTableIndex = 208,
  WdfRequestCreateTableIndex = 247,
  WdfCmResourceListGetCountTableIndex = 304,
  WdfCmResourceListGetDescriptorTableIndex = 305,
  WdfWaitLockCreateTableIndex = 312,
  WdfWaitLockAcquireTableIndex = 313,
  WdfWaitLockReleaseTableIndex = 314,
  WdfFunctionTableNumEntries = 444,
};

typedef NTSTATUS(NTAPI* PFN_WDFDRIVERCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, PDRIVER_OBJECT DriverObject,
                                             PCUNICODE_STRING RegistryPath, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                             PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
typedef PWSTR(NTAPI* PFN_WDFDRIVERGETREGISTRYPATH)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFDRIVER Driver);
typedef NTSTATUS(NTAPI* PFN_WDFDEVICECREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, PWDFDEVICE_INIT* DeviceInit,
                                             PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
typedef WDFIOTARGET(NTAPI* PFN_WDFDEVICEGETIOTARGET)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFDEVICE Device);
typedef NTSTATUS(NTAPI* PFN_WDFIOTARGETCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFDEVICE Device,
                                               PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget);
typedef NTSTATUS(NTAPI* PFN_WDFIOTARGETOPEN)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFIOTARGET IoTarget,
                                             PWDF_IO_TARGET_OPEN_PARAMS OpenParams);
typedef NTSTATUS(NTAPI* PFN_WDFREQUESTCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals,
                                              PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                              WDFREQUEST* Request);
typedef VOID(NTAPI* PFN_WDFOBJECTDELETE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFOBJECT Object);
typedef NTSTATUS(NTAPI* PFN_WDFIOTARGETSENDIOCTLSYNCHRONOUSLY)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFIOTARGET IoTarget,
                                                               WDFREQUEST Request, ULONG IoctlCode,
                                                               PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                               PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                               PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                               PULONG_PTR BytesReturned);
typedef NTSTATUS(NTAPI* PFN_WDFIOTARGETSENDWRITESYNCHRONOUSLY)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFIOTARGET IoTarget,
                                                               WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                               PLONGLONG DeviceOffset,
                                                               PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                               PULONG_PTR BytesWritten);
typedef ULONG(NTAPI* PFN_WDFCMRESOURCELISTGETCOUNT)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFCMRESLIST List);
typedef PCM_PARTIAL_RESOURCE_DESCRIPTOR(NTAPI* PFN_WDFCMRESOURCELISTGETDESCRIPTOR)(PWDF_DRIVER_GLOBALS DriverGlobals,
                                                                                   WDFCMRESLIST List, ULONG Index);
typedef NTSTATUS(NTAPI* PFN_WDFWAITLOCKCREATE)(PWDF_DRIVER_GLOBALS DriverGlobals, PWDF_OBJECT_ATTRIBUTES LockAttributes,
                                               WDFWAITLOCK* Lock);
typedef NTSTATUS(NTAPI* PFN_WDFWAITLOCKACQUIRE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFWAITLOCK Lock, PLONGLONG Timeout);
typedef VOID(NTAPI* PFN_WDFWAITLOCKRELEASE)(PWDF_DRIVER_GLOBALS DriverGlobals, WDFWAITLOCK Lock);

// Untyped slots from index First up to (not including) the next typed entry's index Next.
#define WDF_UNTYPED_SLOTS(First, Next) WDFFUNC Untyped##First[(Next) - (First)]

typedef struct _WDF_FUNCTIONS {
  WDF_UNTYPED_SLOTS(0, WdfDeviceGetIoTargetTableIndex);
  PFN_WDFDEVICEGETIOTARGET WdfDeviceGetIoTarget;
  WDF_UNTYPED_SLOTS(43, WdfDeviceCreateTableIndex);
  PFN_WDFDEVICECREATE WdfDeviceCreate;
  WDF_UNTYPED_SLOTS(76, WdfDriverCreateTableIndex);
  PFN_WDFDRIVERCREATE WdfDriverCreate;
  PFN_WDFDRIVERGETREGISTRYPATH WdfDriverGetRegistryPath;
  WDF_UNTYPED_SLOTS(118, WdfIoTargetCreateTableIndex);
  PFN_WDFIOTARGETCREATE WdfIoTargetCreate;
  PFN_WDFIOTARGETOPEN WdfIoTargetOpen;
  WDF_UNTYPED_SLOTS(169, WdfIoTargetSendWriteSynchronouslyTableIndex);
  PFN_WDFIOTARGETSENDWRITESYNCHRONOUSLY WdfIoTargetSendWriteSynchronously;
  WDF_UNTYPED_SLOTS(185, WdfIoTargetSendIoctlSynchronouslyTableIndex);
  PFN_WDFIOTARGETSENDIOCTLSYNCHRONOUSLY WdfIoTargetSendIoctlSynchronously;
  WDF_UNTYPED_SLOTS(187, WdfObjectDeleteTableIndex);
  PFN_WDFOBJECTDELETE WdfObjectDelete;
  WDF_UNTYPED_SLOTS(209, WdfRequestCreateTableIndex);
  PFN_WDFREQUESTCREATE WdfRequestCreate;
  WDF_UNTYPED_SLOTS(248, WdfCmResourceListGetCountTableIndex);
  PFN_WDFCMRESOURCELISTGETCOUNT WdfCmResourceListGetCount;
  PFN_WDFCMRESOURCELISTGETDESCRIPTOR WdfCmResourceListGetDescriptor;
  WDF_UNTYPED_SLOTS(306, WdfWaitLockCreateTableIndex);
  PFN_WDFWAITLOCKCREATE WdfWaitLockCreate;
  PFN_WDFWAITLOCKACQUIRE WdfWaitLockAcquire;
  PFN_WDFWAITLOCKRELEASE WdfWaitLockRelease;
  WDF_UNTYPED_SLOTS(315, WdfFunctionTableNumEntries);
} WDF_FUNCTIONS;

#undef WDF_UNTYPED_SLOTS

// Each typed entry at its index, and the table at its full length.
#define WDF_ENTRY_AT_INDEX(Name) \
  static_assert(offsetof(WDF_FUNCTIONS, Name) == Name##TableIndex * sizeof(WDFFUNC), #Name " is not at its index")
WDF_ENTRY_AT_INDEX(WdfDeviceGetIoTarget);
WDF_ENTRY_AT_INDEX(WdfDeviceCreate);
WDF_ENTRY_AT_INDEX(WdfDriverCreate);
WDF_ENTRY_AT_INDEX(WdfDriverGetRegistryPath);
WDF_ENTRY_AT_INDEX(WdfIoTargetCreate);
WDF_ENTRY_AT_INDEX(WdfIoTargetOpen);
WDF_ENTRY_AT_INDEX(WdfIoTargetSendWriteSynchronously);
WDF_ENTRY_AT_INDEX(WdfIoTargetSendIoctlSynchronously);
WDF_ENTRY_AT_INDEX(WdfObjectDelete);
WDF_ENTRY_AT_INDEX(WdfRequestCreate);
WDF_ENTRY_AT_INDEX(WdfCmResourceListGetCount);
WDF_ENTRY_AT_INDEX(WdfCmResourceListGetDescriptor);
WDF_ENTRY_AT_INDEX(WdfWaitLockCreate);
WDF_ENTRY_AT_INDEX(WdfWaitLockAcquire);
WDF_ENTRY_AT_INDEX(WdfWaitLockRelease);
#undef WDF_ENTRY_AT_INDEX
static_assert(sizeof(WDF_FUNCTIONS) == WdfFunctionTableNumEntries * sizeof(WDFFUNC));

// The driver's bindings, filled by the loader before the driver's entry runs. The table pointer carries the
// version in its name, as every 1.15 driver's does.
extern "C" {
extern PWDF_DRIVER_GLOBALS WdfDriverGlobals;
extern const WDF_FUNCTIONS* WdfFunctions_01015;
}

FORCEINLINE NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                     PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                     WDFDRIVER* Driver) {
  return WdfFunctions_01015->WdfDriverCreate(WdfDriverGlobals, DriverObject, RegistryPath, DriverAttributes,
                                             DriverConfig, Driver);
}
// No table entry: the framework keeps the driver's handle in its globals.
FORCEINLINE WDFDRIVER WdfGetDriver() {
  return WdfDriverGlobals->Driver;
}
FORCEINLINE PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
  return WdfFunctions_01015->WdfDriverGetRegistryPath(WdfDriverGlobals, Driver);
}
FORCEINLINE NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                     WDFDEVICE* Device) {
  return WdfFunctions_01015->WdfDeviceCreate(WdfDriverGlobals, DeviceInit, DeviceAttributes, Device);
}
FORCEINLINE WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device) {
  return WdfFunctions_01015->WdfDeviceGetIoTarget(WdfDriverGlobals, Device);
}
FORCEINLINE NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                                       WDFIOTARGET* IoTarget) {
  return WdfFunctions_01015->WdfIoTargetCreate(WdfDriverGlobals, Device, IoTargetAttributes, IoTarget);
}
FORCEINLINE NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams) {
  return WdfFunctions_01015->WdfIoTargetOpen(WdfDriverGlobals, IoTarget, OpenParams);
}
FORCEINLINE NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                      WDFREQUEST* Request) {
  return WdfFunctions_01015->WdfRequestCreate(WdfDriverGlobals, RequestAttributes, IoTarget, Request);
}
FORCEINLINE VOID WdfObjectDelete(WDFOBJECT Object) {
  WdfFunctions_01015->WdfObjectDelete(WdfDriverGlobals, Object);
}
FORCEINLINE NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                       PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                       PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PULONG_PTR BytesReturned) {
  return WdfFunctions_01015->WdfIoTargetSendIoctlSynchronously(
      WdfDriverGlobals, IoTarget, Request, IoctlCode, InputBuffer, OutputBuffer, RequestOptions, BytesReturned);
}
FORCEINLINE NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                       PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PULONG_PTR BytesWritten) {
  return WdfFunctions_01015->WdfIoTargetSendWriteSynchronously(WdfDriverGlobals, IoTarget, Request, InputBuffer,
                                                               DeviceOffset, RequestOptions, BytesWritten);
}
FORCEINLINE ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
  return WdfFunctions_01015->WdfCmResourceListGetCount(WdfDriverGlobals, List);
}
FORCEINLINE PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
  return WdfFunctions_01015->WdfCmResourceListGetDescriptor(WdfDriverGlobals, List, Index);
}
FORCEINLINE NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
  return WdfFunctions_01015->WdfWaitLockCreate(WdfDriverGlobals, LockAttributes, Lock);
}
// Timeout none: wait as long as it takes; the result is then always STATUS_SUCCESS.
FORCEINLINE NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
  return WdfFunctions_01015->WdfWaitLockAcquire(WdfDriverGlobals, Lock, Timeout);
}
FORCEINLINE VOID WdfWaitLockRelease(WDFWAITLOCK Lock) {
  WdfFunctions_01015->WdfWaitLockRelease(WdfDriverGlobals, Lock);
}

// Loader services: bind the framework and a class extension to a driver, and undo it.
typedef ULONG WDF_MAJOR_VERSION;
typedef ULONG WDF_MINOR_VERSION;
typedef ULONG WDF_BUILD_NUMBER;

typedef struct _WDF_VERSION {
  WDF_MAJOR_VERSION Major;
  WDF_MINOR_VERSION Minor;
  WDF_BUILD_NUMBER Build;
} WDF_VERSION;

typedef struct _LIBRARY_MODULE* PLIBRARY_MODULE;

// The driver's bind record for the framework. FuncCount is the length of the table the driver was built with;
// from 1.15 on, FuncTable is the address of the driver's table pointer (WdfFunctions_01015), which the framework
// points at its own table (earlier versions copied the table into FuncTable instead).
typedef struct _WDF_BIND_INFO {
  ULONG Size;
  PWCHAR Component;  // "KmdfLibrary"
  WDF_VERSION Version;
  ULONG FuncCount;
  WDFFUNC* FuncTable;
  PLIBRARY_MODULE Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;

// The class extension's bind record: the framework's published headers do not define it, so this is the layout
// the class extension's contract gives.

typedef struct _WDF_CLASS_BIND_INFO {
  ULONG Size;
  PCWSTR ClassName;  // u"SensorsClx"
  WDF_VERSION Version;
  ULONG FunctionTableCount;  // slots in the class's function table
  PVOID FunctionTable;       // the driver's storage for that table, filled by the binder
  PVOID ClassModule;
} WDF_CLASS_BIND_INFO, *PWDF_CLASS_BIND_INFO;

extern "C" {
NTSTATUS NTAPI WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                              PWDF_DRIVER_GLOBALS* Globals);
NTSTATUS NTAPI WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals);
NTSTATUS NTAPI WdfVersionBindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals,
                                   PWDF_CLASS_BIND_INFO ClassBindInfo);
VOID NTAPI WdfVersionUnbindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals,
                                 PWDF_CLASS_BIND_INFO ClassBindInfo);
}
