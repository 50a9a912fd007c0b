// The per-device record shared by every callback and the device's polling worker. The class extension
// provides it zero-filled, at a fixed address for the device's whole life.
#pragma once

#include "platform/kernel.h"
#include "platform/sensors_clx.h"
#include "platform/wdf.h"

typedef struct _DEVICE_CONTEXT {
  WDFDEVICE Device;
  // The driver's only lock, a wait lock acquired without time-out. Held by power enable, start and stop
  // acquisition for all their work, and by the worker around each reading (sample delivery included).
  WDFWAITLOCK Lock;
  WDFIOTARGET I2cTarget;  // the chip's I2C connection; a child of the device, never closed by the driver
  // Microtesla per count, X, Y, Z; row 0 at 14-bit and row 1 at 16-bit resolution. Written only during hardware
  // initialization, read by the conversion without synchronisation.
  FLOAT ScaleFactor14[3];
  FLOAT ScaleFactor16[3];
  FLOAT RotationMatrix[9];  // row-major; row r gives device axis r as weights of chip X, Y, Z
  BOOLEAN RotationValid;
  // PowerEnabled and IntervalMs are written under Lock and read by the worker without it, each access
  // indivisible (ReadIndivisible / WriteIndivisible). The worker reads IntervalMs only after IntervalEvent woke
  // it, and the writer stores it before signalling.
  BOOLEAN PowerEnabled;
  ULONG IntervalMs;
  PKTHREAD WorkerThread;  // referenced from creation to teardown
  KEVENT ExitEvent;       // auto-reset
  KEVENT IntervalEvent;   // auto-reset
  UCHAR Cntl1Shadow;      // the CNTL1 value the driver wants: bits 0-3 mode, bit 4 OUTPUT16; bits 5-7 never set
  // Set by stop acquisition and cleared by a start that wakes the worker, both under Lock; the worker reads it
  // under Lock before each reading, so no sample is delivered after a stop has returned.
  BOOLEAN AcquisitionStopped;
} DEVICE_CONTEXT;
