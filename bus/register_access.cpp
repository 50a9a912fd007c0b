/*
 * Carries register reads and writes to the chip as synchronous requests on the I2C target. A read
 * goes out as a two-entry SPB sequence, a write as one plain two-byte buffer. Both follow the same
 * path: check the pointers, create a request, send it under the shared time-out, delete it, and
 * return the status of the step that failed or of the send. No state survives a call.
 */
#include "bus/register_access.h"

#include "platform/spb.h"
#include "platform/trace.h"

namespace {

// Both kinds of transfer use the same request attributes and send options.
VOID InitTransferRequestAttributes(PWDF_OBJECT_ATTRIBUTES Attributes) {
  // No parent or context is set, so the request's lifetime rests on the explicit WdfObjectDelete
  // at the end of each transfer.
  WDF_OBJECT_ATTRIBUTES_INIT(Attributes);
}

VOID InitTransferSendOptions(PWDF_REQUEST_SEND_OPTIONS Options) {
  WDF_REQUEST_SEND_OPTIONS_INIT(Options, 0);
  // The macro also raises the time-out flag, so the zero flags given to the initializer do not
  // leave the send unbounded.
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options, kI2cTransferTimeout);
}

// The entry records the buffer's address and copies nothing, so the buffer has to stay valid until
// the send has returned.
VOID InitSimpleTransfer(PSPB_TRANSFER_LIST_ENTRY Entry, SPB_TRANSFER_DIRECTION Direction, PVOID Buffer, ULONG Length) {
  Entry->Direction = Direction;
  Entry->DelayInUs = 0;
  Entry->Buffer.Format = SpbTransferBufferFormatSimple;
  Entry->Buffer.Simple.Buffer = Buffer;
  Entry->Buffer.Simple.BufferCb = Length;
}

}  // namespace

NTSTATUS I2CSensorReadRegister(WDFIOTARGET Target, UCHAR Register, PUCHAR Buffer, ULONG Length) {
  NTSTATUS Status = STATUS_SUCCESS;
  WDFREQUEST Request = nullptr;

  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+I2CSensorReadRegister\n");

  if (Target == nullptr || Buffer == nullptr) {
    Status = STATUS_INVALID_PARAMETER;
  } else {
    WDF_OBJECT_ATTRIBUTES Attributes;
    InitTransferRequestAttributes(&Attributes);
    Status = WdfRequestCreate(&Attributes, Target, &Request);
    if (!NT_SUCCESS(Status)) {
      // Keeps the clean-up below from deleting a request that was never created.
      Request = nullptr;
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_BUS, "Error: WdfRequestCreate failed. %#x\n", Status);
    } else {
      // The transfer entry needs an address to point at; this local outlives the blocking send.
      UCHAR Address = Register;
      SPB_TRANSFER_LIST_AND_ENTRIES<2> Sequence = {};
      // Size covers the list structure alone. TransferCount tells how many entries there are, and
      // the memory descriptor below carries the length of the whole sequence.
      Sequence.List.Size = sizeof(SPB_TRANSFER_LIST);
      Sequence.List.Reserved = 0;
      Sequence.List.TransferCount = 2;
      InitSimpleTransfer(&Sequence.List.Transfers[0], SpbTransferDirectionToDevice, &Address, sizeof(Address));
      InitSimpleTransfer(&Sequence.List.Transfers[1], SpbTransferDirectionFromDevice, Buffer, Length);

      WDF_MEMORY_DESCRIPTOR Input;
      WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, &Sequence, sizeof(Sequence));
      WDF_REQUEST_SEND_OPTIONS Options;
      InitTransferSendOptions(&Options);

      // The byte count is not examined: a successful send is a successful read.
      ULONG_PTR BytesReturned = 0;
      // There is no output descriptor because the data arrives through the buffer named in the
      // second entry.
      Status = WdfIoTargetSendIoctlSynchronously(Target, Request, IOCTL_SPB_EXECUTE_SEQUENCE, &Input, nullptr, &Options,
                                                 &BytesReturned);
      if (!NT_SUCCESS(Status)) {
        TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_BUS, "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. %#x\n", Status);
      }
    }
  }

  // Reached after a failed send too; the blocking send is finished with the request by then.
  if (Request != nullptr) {
    WdfObjectDelete(Request);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-I2CSensorReadRegister:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS I2CSensorWriteRegister(WDFIOTARGET Target, UCHAR Register, const UCHAR* Value) {
  NTSTATUS Status = STATUS_SUCCESS;
  WDFREQUEST Request = nullptr;

  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+I2CSensorWriteRegister\n");

  // A null Value is legal here, unlike the read's Buffer, so only the target is checked.
  if (Target == nullptr) {
    Status = STATUS_INVALID_PARAMETER;
  } else {
    // Address and value share one buffer so that they go out in a single write: value 0x06 for
    // register 0x0A is sent as 0A 06.
    UCHAR Bytes[2] = {Register, Value != nullptr ? *Value : static_cast<UCHAR>(0x00)};
    WDF_OBJECT_ATTRIBUTES Attributes;
    InitTransferRequestAttributes(&Attributes);
    Status = WdfRequestCreate(&Attributes, Target, &Request);
    if (!NT_SUCCESS(Status)) {
      Request = nullptr;
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_BUS, "I2CSensorWriteRegister Error! WdfRequestCreate failed. %#X\n",
                 Status);
    } else {
      WDF_MEMORY_DESCRIPTOR Input;
      WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, Bytes, sizeof(Bytes));
      WDF_REQUEST_SEND_OPTIONS Options;
      InitTransferSendOptions(&Options);

      // The byte count written is not examined.
      ULONG_PTR BytesWritten = 0;
      // The bus direction does not turn around in a register write, so a plain write does and no
      // sequence is needed.
      Status = WdfIoTargetSendWriteSynchronously(Target, Request, &Input, nullptr, &Options, &BytesWritten);
      if (!NT_SUCCESS(Status)) {
        TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_BUS, "I2CSensorWriteRegister Error! I2C Send Failed. %#X\n", Status);
      }
    }
  }

  if (Request != nullptr) {
    WdfObjectDelete(Request);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-I2CSensorWriteRegister:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
