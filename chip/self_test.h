// The chip's self-test: one reading of its own test field, judged against a fixed window in microtesla.
#pragma once

#include "driver/device_context.h"

// STATUS_SUCCESS inside the window, STATUS_UNSUCCESSFUL outside it, else the first failing step's status.
// The scale factors must have been computed.
NTSTATUS Vyl3310RunSelfTest(DEVICE_CONTEXT* Context);

// Converts the self-test reading and judges it against the window (bounds excluded); Whole receives each axis in
// whole microtesla, for the message. Uses floating point: the caller holds a saved floating-point state.
BOOLEAN Vyl3310JudgeSelfTest(DEVICE_CONTEXT* Context, const UCHAR Block[8], LONG Whole[3]);
