// Turning the chip's data block into a field vector in the device's frame: the data-ready wait, the conversion
// to microtesla and the mounting rotation.
#pragma once

#include "driver/device_context.h"

// Reads the eight-byte data block from STATUS1 on until its DRDY bit is set. On success Block holds one reading
// from a single transfer in which DRDY was set; after a failure its content is not to be used.
NTSTATUS Vyl3310ReadRegDataWait(DEVICE_CONTEXT* Context, UCHAR Block[8]);

// Clamps the block's three axes to the limits of the reading's own resolution (STATUS2 RESOLUTION16) and scales
// them by that resolution's per-axis factors. Checks none of its arguments. Uses floating point, as does
// TranslateAxes: the caller holds a saved floating-point state.
VOID Vyl3310RegToMicroTesla(DEVICE_CONTEXT* Context, const UCHAR Block[8], FLOAT Field[3]);

// Vector = Matrix x Vector, every row computed from the values on entry.
VOID TranslateAxes(const FLOAT* Matrix, FLOAT* Vector);

// One row per output resolution, indexed by the reading's RESOLUTION16 bit.
struct OUTPUT_RESOLUTION {
  SHORT Lowest;
  SHORT Highest;
  FLOAT NominalSensitivity;  // microtesla per count before the per-axis adjustment
};
extern const OUTPUT_RESOLUTION OutputResolutionTable[2];
