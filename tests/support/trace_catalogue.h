// Every trace the driver may make, with the level and flags its contract gives it: the entry and exit traces of
// each operation (level 5, flags 4), the error messages (level 2, flags 0x4000, the bus transport's and the range
// write's 0x2000), the informational traces (level 4, flags 0x10 or 0x4000) and the conversion and matrix traces
// (level 5, flags 8 or 0x4000). A trace is known by its format text; the driver's own additions, for cases its
// contract leaves open, are listed apart.
#pragma once

#include <string_view>
#include <vector>

#include "platform/ntdef.h"

namespace testsupport {

// Holds the permitted driver traces as plain data: a record type, named level and flag values, and
// one accessor that returns the whole table. The accessor builds the table on its first call and
// hands each caller a reference to the same read-only vector, so no set-up call is needed and no
// test can alter what the next one sees. The format text, before its arguments are filled in, is
// the key; level and flags are what must go with it. A message reworded in the driver therefore
// needs its entry changed too, or the tests built on PlatformTest that provoke it fail.
struct CataloguedTrace {
  // The table's entries are positional initializers, so the member order here is the column order
  // there. Level and flags are both integers and the constants fit either type: an entry with the
  // two swapped, {kEntryExit, kVerbose, ...}, still compiles and would list level 4 with flags 5.
  LONG level;
  // Every entry carries exactly one of the flag bits below, not a combination. The flags do not
  // follow from the level: level 2 occurs with 0x2000 and with 0x4000, level 5 with 0x4, 0x8 and
  // 0x4000.
  ULONG flags;
  // A view, not a copy: it points at a string literal, whose characters last as long as the
  // program. An entry made from a temporary std::string would be left dangling. The conversions
  // are part of the text, so %#x and %#X make two different formats, and so does a closing newline
  // that is there or not.
  std::string_view format;
};

// The wording of a message does not decide its level: "VYLThreadProc Failed to read mag data :
// %#X\n" has no "Error" in it and is still listed at level 2. In the table this level goes with
// kDriver or kBus.
inline constexpr LONG kError = 2;
// Goes with kDriver for the sensitivity and scale-factor values read at hardware initialization,
// and with kWorker for the worker thread's and the timer's messages.
inline constexpr LONG kInformation = 4;
// Besides the entry, exit and conversion traces, this level has one entry under kDriver, the row
// trace of the mounting matrix, so level 5 with 0x4000 is a valid pair.
inline constexpr LONG kVerbose = 5;
// An entry trace is "+" and the operation's name; an exit trace is "-", the name, then %s and
// %08X. They do not all come in pairs: TranslateAxes and InitTransformationMatrix have only the
// exit trace, VYLThreadProc only the entry trace, so a check that expects a "-" for each "+" would
// not fit this table.
inline constexpr ULONG kEntryExit = 0x4;
// Marks just the two RegToMicroTesla traces, the register values going in and the microtesla
// values coming out.
inline constexpr ULONG kConversion = 0x8;
// Not confined to the thread procedure: the message about the system timer resolution, listed with
// acquisition control, carries this flag too.
inline constexpr ULONG kWorker = 0x10;
// Chosen message by message, not by operation. In Vyl3310PowerEnable a failed range update is
// listed with 0x2000, while a failed ChangeMode in the same operation is listed with 0x4000.
inline constexpr ULONG kBus = 0x2000;
// The only flag used at all three levels: errors at 2, sensitivity and scale values at 4, the
// matrix rows at 5. Seeing it on a trace therefore says nothing about the level to expect.
inline constexpr ULONG kDriver = 0x4000;

// Being inline, the function is one and the same in every translation unit that includes the
// header, and so is the table inside it. Bind the result to a const reference; a plain auto
// variable would copy the whole vector.
inline const std::vector<CataloguedTrace>& trace_catalogue() {
  // Initialized once, on the first call, even if several threads arrive together. Each format text
  // appears once, which a new entry must respect: the same text listed twice with different flags
  // would leave its expected flags undecided. Copy the driver's text to the character, spacing and
  // capitals included. The five messages of the bus connection setup end without a newline, all
  // the others with one, so adding it there for uniformity would make them different texts.
  static const std::vector<CataloguedTrace> catalogue = {
      // Register access over the serial bus.
      {kVerbose, kEntryExit, "+I2CSensorReadRegister\n"},
      {kVerbose, kEntryExit, "-I2CSensorReadRegister:%s:%08X\n"},
      {kVerbose, kEntryExit, "+I2CSensorWriteRegister\n"},
      {kVerbose, kEntryExit, "-I2CSensorWriteRegister:%s:%08X\n"},
      {kError, kBus, "Error: WdfRequestCreate failed. %#x\n"},
      {kError, kBus, "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. %#x\n"},
      {kError, kBus, "I2CSensorWriteRegister Error! WdfRequestCreate failed. %#X\n"},
      {kError, kBus, "I2CSensorWriteRegister Error! I2C Send Failed. %#X\n"},
      // Bus connection setup (inside Vyl3310InitializeDevice, no brackets of its own).
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! Unexpected I2C connection count: %d"},
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: %d"},
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! WdfIoTargetCreate failed %#x )"},
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! Target String Creation Failed %#x"},
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! WdfIoTargetOpen failed. %#x"},
      // Mode control.
      {kVerbose, kEntryExit, "+Vyl3310ChangeMode\n"},
      {kVerbose, kEntryExit, "-Vyl3310ChangeMode:%s:%08X\n"},
      {kError, kDriver, "Vyl3310ChangeMode Error! I2cRead(CNTL1) failed: %#X\n"},
      {kError, kDriver, "Vyl3310ChangeMode Error! I2cWrite(CNTL1) failed: %#X\n"},
      {kError, kDriver, "Vyl3310ChangeMode Error! KeDelayExecutionThread failed: %#X\n"},
      {kError, kDriver, "Vyl3310ChangeMode Error! I2cWrite(CNTL) failed: %#X\n"},
      // Reading and conversion.
      {kVerbose, kEntryExit, "+Vyl3310ReadRegDataWait\n"},
      {kVerbose, kEntryExit, "-Vyl3310ReadRegDataWait:%s:%08X\n"},
      {kError, kDriver, "Vyl3310ReadRegDataWait Error! I2CReadRegister(registers) failed: %#X\n"},
      {kError, kDriver, "Vyl3310ReadRegDataWait Error! Failed waiting for DRDY to be set\n"},
      {kVerbose, kConversion, "Vyl3310RegToMicroTesla RegToMicroTesla Reg:(%d, %d, %d)\n"},
      {kVerbose, kConversion, "Vyl3310RegToMicroTesla RegToMicroTesla uT:(%d, %d, %d)\n"},
      {kError, kDriver, "TranslateAxes ERROR! Invalid parameter!\n"},
      {kVerbose, kEntryExit, "-TranslateAxes:%s:%08X\n"},
      // Self-test.
      {kVerbose, kEntryExit, "+Vyl3310RunSelfTest\n"},
      {kVerbose, kEntryExit, "-Vyl3310RunSelfTest:%s:%08X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: %#X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest Error! I2cWrite(VY3310_REG_ASTC) failed: %#X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_SELF_TEST) failed: %#X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest Error! VY3300_ReadRegData failed: %#X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest ERROR! SelfTest failed: %d, %d, %d\n"},
      // Hardware initialization.
      {kVerbose, kEntryExit, "+Vyl3310InitializeHardware\n"},
      {kVerbose, kEntryExit, "-Vyl3310InitializeHardware:%s:%08X\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! Can not read VY3310_REG_WIA register. %#X\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! DeviceId unexpected: %2.2x != %2.2x\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! Vyl3310ReadAxisSensitivityAdjustment failed: %#X\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! VylCalibrationInit failed: %#X\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! Vyl3310RunSelfTest failed: %#X\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! Vyl3310SoftReset Failed: %#X\n"},
      {kError, kDriver,
       "Vyl3310ReadAxisSensitivityAdjustment Error! Vyl3310ChangeMode(VY3310_CNTL1_FUSE_ACCESS) failed: %#X\n"},
      {kError, kDriver, "Vyl3310ReadAxisSensitivityAdjustment Error! I2cRead(VY3310_REG_ASAX) failed: %#X\n"},
      {kInformation, kDriver, "Vyl3310ReadAxisSensitivityAdjustment VY3300 ASA :0x%x 0x%x 0x%x\n"},
      {kError, kDriver,
       "Vyl3310ReadAxisSensitivityAdjustment Error! Vyl3310ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: %#X\n"},
      {kInformation, kDriver, "Vyl3310InitScaleFactor rawToUT for 14 bit (%d, %d, %d)\n"},
      {kInformation, kDriver, "Vyl3310InitScaleFactor rawToUT for 16 bit (%d, %d, %d)\n"},
      {kVerbose, kEntryExit, "+Vyl3310SoftReset\n"},
      {kVerbose, kEntryExit, "-Vyl3310SoftReset:%s:%08X\n"},
      {kError, kDriver, "Vyl3310SoftReset Error! Vyl3310SoftReset Failed: %#X\n"},
      {kError, kDriver, "Vyl3310SoftReset Cannot verify sensor state: %#X\n"},
      {kError, kDriver, "Vyl3310SoftReset Retry %d: Sensor NOT reset.\n"},
      {kError, kDriver, "Vyl3310SoftReset Reach max retries %d: Sensor NOT reset.\n"},
      // Rotation entry parsing.
      {kVerbose, kEntryExit, "+StringToFloat\n"},
      {kVerbose, kEntryExit, "-StringToFloat:%s:%08X\n"},
      {kVerbose, kEntryExit, "+ParseRotationMatrixEntry\n"},
      {kVerbose, kEntryExit, "-ParseRotationMatrixEntry:%s:%08X\n"},
      {kError, kDriver, "StringToFloat ERROR! Invalid parameter %#x!\n"},
      {kError, kDriver, "StringToFloat ERROR! Failed to convert to unicode %#x!\n"},
      {kError, kDriver, "StringToFloat ERROR! Failed to convert unicode to integer %#x!\n"},
      {kError, kDriver, "ParseRotationMatrixEntry ERROR! Invalid parameter %#x!\n"},
      // Mounting matrix from ACPI. The row trace prints "%f" of each value; the kernel's print formats no floating
      // point, so the driver hands it the same characters through "%s".
      {kVerbose, kEntryExit, "+GetRotationMatrixFromAcpi\n"},
      {kVerbose, kEntryExit, "-GetRotationMatrixFromAcpi:%s:%08X\n"},
      {kVerbose, kEntryExit, "-InitTransformationMatrix:%s:%08X\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! Invalid parameter %#x!\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! Failed to allocate memory for out buffer!\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed %#x!\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! Failed to parse RotationEntry %#x!\n"},
      {kError, kDriver, "InitTransformationMatrix ERROR! Invalid parameter %#x!\n"},
      {kError, kDriver, "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. %#X\n"},
      {kVerbose, kDriver, "InitTransformationMatrix RotationMatrix axis [%d]:[%s, %s, %s]\n"},
      // Polling worker and sample delivery.
      {kVerbose, kEntryExit, "+VYLThreadProc\n"},
      {kInformation, kWorker, "VYLThreadProc Polling worker thread woke up\n"},
      {kInformation, kWorker, "VYLThreadProc Polling worker thread exiting\n"},
      {kError, kDriver, "VYLThreadProc Error! KeWaitForMultipleObjects failed %#X\n"},
      {kError, kDriver, "VYLThreadProc Failed to read mag data : %#X\n"},
      {kVerbose, kEntryExit, "+ProcessMagData\n"},
      {kVerbose, kEntryExit, "-ProcessMagData:%s:%08X\n"},
      {kError, kDriver, "ProcessMagData Error! VY3300_ReadRegData failed: %#X\n"},
      {kError, kDriver, "ProcessMagData Error! VylProcessSample failed: %#X\n"},
      {kError, kDriver, "ProcessMagData Error! SENSOR_CLX_SampleReady failed: %#X\n"},
      // Power and acquisition control.
      {kVerbose, kEntryExit, "+Vyl3310PowerEnable\n"},
      {kVerbose, kEntryExit, "-Vyl3310PowerEnable:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310InterruptEnable\n"},
      {kVerbose, kEntryExit, "-Vyl3310InterruptEnable:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310QueryDeviceInformation\n"},
      {kVerbose, kEntryExit, "-Vyl3310QueryDeviceInformation:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310GetSensorTiming\n"},
      {kVerbose, kEntryExit, "-Vyl3310GetSensorTiming:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310StartAcquisition\n"},
      {kVerbose, kEntryExit, "-Vyl3310StartAcquisition:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310StopAcquisition\n"},
      {kVerbose, kEntryExit, "-Vyl3310StopAcquisition:%s:%08X\n"},
      {kError, kDriver, "ERROR! Vyl3310PowerEnable, no valid sensor context\n"},
      {kError, kBus, "Vyl3310PowerEnable Error! Can not update sensor range. %#X\n"},
      {kError, kDriver, "Vyl3310PowerEnable Error! ChangeMode failed: %#X\n"},
      {kError, kDriver, "Vyl3310InterruptEnable Error! Bad input parameter\n"},
      {kError, kDriver, "ERROR! Vyl3310GetSensorTiming\n"},
      {kError, kDriver, "Vyl3310StartAcquisition Error! Bad input parameter\n"},
      {kInformation, kWorker, "System timer resolution set to %u (100's ns)\n"},
      // Device lifecycle.
      {kVerbose, kEntryExit, "+Vyl3310InitializeDevice\n"},
      {kVerbose, kEntryExit, "-Vyl3310InitializeDevice:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310UnInitializeDevice\n"},
      {kVerbose, kEntryExit, "-Vyl3310UnInitializeDevice:%s:%08X\n"},
      {kError, kDriver, "Vyl3310InitializeDeviceERROR! InitTransformationMatrix() failed %#x\n"},
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! initing Lock 0x%08X!\n"},
      {kError, kDriver, "Vyl3310InitializeDevice Error! Worker thread creation failed:%#x\n"},
      {kError, kDriver, "Vyl3310InitializeDevice Error! failed to get thread object ref:%#x\n"},
      {kError, kDriver, "Vyl3310UnInitializeDevice Error! VylCalibrationDeInit failed: %#X\n"},
      // Driver entry and registration.
      {kVerbose, kEntryExit, "+DriverEntry\n"},
      {kVerbose, kEntryExit, "-DriverEntry:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310DeviceAdd\n"},
      {kVerbose, kEntryExit, "-Vyl3310DeviceAdd:%s:%08X\n"},
      {kVerbose, kEntryExit, "+Vyl3310EvtCleanup\n"},
      {kVerbose, kEntryExit, "-Vyl3310EvtCleanup:%s:%08X\n"},
      {kError, kDriver, "DriverEntry Error! WdfDriverCreate() failed:%#x\n"},
      {kError, kDriver, "DriverEntry Error! SENSOR_CLX_RegisterClient() failed:%#x\n"},
      {kError, kDriver, "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePreDeviceCreate FAILED %#x\n"},
      {kError, kDriver, "Vyl3310DeviceAdd ERROR! WdfDeviceCreate FAILED %#x\n"},
      {kError, kDriver, "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePostDeviceCreate FAILED %#x\n"},
      {kError, kDriver, "Vyl3310EvtCleanup ERROR! SENSOR_CLX_UnregisterClient FAILED %#x\n"},

      // The driver's own messages, where its contract leaves the case open: a missing context refused rather than
      // read through, a missing client context, and a floating-point state that cannot be saved.
      {kError, kDriver, "Vyl3310InitializeDevice ERROR! no valid sensor context\n"},
      {kError, kDriver, "Vyl3310UnInitializeDevice Error! no valid sensor context\n"},
      {kError, kDriver, "Vyl3310QueryDeviceInformation Error! Bad input parameter\n"},
      {kError, kDriver, "Vyl3310StopAcquisition Error! Bad input parameter\n"},
      {kError, kDriver, "Vyl3310DeviceAdd ERROR! SENSOR_CLX_GetClientContext returned no context %#x\n"},
      {kError, kDriver, "Vyl3310InitializeHardware Error! KeSaveFloatingPointState failed: %#X\n"},
      {kError, kDriver, "Vyl3310RunSelfTest Error! KeSaveFloatingPointState failed: %#X\n"},
      {kError, kDriver, "ProcessMagData Error! KeSaveFloatingPointState failed: %#X\n"},
      {kError, kDriver, "GetRotationMatrixFromAcpi ERROR! KeSaveFloatingPointState failed %#x!\n"},
  };
  // The reference stays good after the call because the vector is static. As an example, the text
  // "+Vyl3310SoftReset\n" leads to level 5 and flags 0x4, and "Vyl3310SoftReset Retry %d: Sensor
  // NOT reset.\n" to level 2 and flags 0x4000, whatever number the retry prints.
  return catalogue;
}

}  // namespace testsupport
