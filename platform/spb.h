// Simple-peripheral-bus requests: the transfer list of IOCTL_SPB_EXECUTE_SEQUENCE.
#pragma once

#include "platform/ntdef.h"

constexpr ULONG IOCTL_SPB_EXECUTE_SEQUENCE = 0x00041808;

typedef enum _SPB_TRANSFER_DIRECTION : int {
  SpbTransferDirectionNone = 0,
  SpbTransferDirectionFromDevice = 1,
  SpbTransferDirectionToDevice = 2,
} SPB_TRANSFER_DIRECTION;

typedef enum _SPB_TRANSFER_BUFFER_FORMAT : int {
  SpbTransferBufferFormatInvalid = 0,
  SpbTransferBufferFormatSimple = 1,
  SpbTransferBufferFormatList = 2,
  SpbTransferBufferFormatSimpleNonPaged = 3,
  SpbTransferBufferFormatMdl = 4,
} SPB_TRANSFER_BUFFER_FORMAT;

typedef struct _SPB_TRANSFER_BUFFER_LIST_ENTRY {
  PVOID Buffer;
  ULONG BufferCb;
} SPB_TRANSFER_BUFFER_LIST_ENTRY, *PSPB_TRANSFER_BUFFER_LIST_ENTRY;

typedef struct _SPB_TRANSFER_BUFFER {
  SPB_TRANSFER_BUFFER_FORMAT Format;
  union {
    struct {
      PVOID Buffer;
      ULONG BufferCb;
    } Simple;
    struct {
      PSPB_TRANSFER_BUFFER_LIST_ENTRY List;
      ULONG ListCe;
    } BufferList;
    PVOID Mdl;
  };
} SPB_TRANSFER_BUFFER;

typedef struct _SPB_TRANSFER_LIST_ENTRY {
  SPB_TRANSFER_DIRECTION Direction;
  ULONG DelayInUs;
  SPB_TRANSFER_BUFFER Buffer;
} SPB_TRANSFER_LIST_ENTRY, *PSPB_TRANSFER_LIST_ENTRY;

// Size is the size of this structure with its one built-in entry; further entries follow it directly.
typedef struct _SPB_TRANSFER_LIST {
  ULONG Size;
  ULONG Reserved;
  ULONG TransferCount;
  SPB_TRANSFER_LIST_ENTRY Transfers[1];
} SPB_TRANSFER_LIST, *PSPB_TRANSFER_LIST;

// A list with room for a fixed number of entries, as a caller builds it on its stack.
template <ULONG Count>
struct SPB_TRANSFER_LIST_AND_ENTRIES {
  SPB_TRANSFER_LIST List;
  SPB_TRANSFER_LIST_ENTRY MoreEntries[Count - 1];
};
