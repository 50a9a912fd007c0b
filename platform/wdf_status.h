// The framework's own statuses that its checks of the driver's records answer (facility 0x20).
#pragma once

#include "platform/ntdef.h"

constexpr NTSTATUS STATUS_WDF_OBJECT_ATTRIBUTES_INVALID = static_cast<NTSTATUS>(0xC0200209);
constexpr NTSTATUS STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED = static_cast<NTSTATUS>(0xC020020F);
constexpr NTSTATUS STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID = static_cast<NTSTATUS>(0xC0200210);
constexpr NTSTATUS STATUS_WDF_EXECUTION_LEVEL_INVALID = static_cast<NTSTATUS>(0xC0200211);
