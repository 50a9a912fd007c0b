// The registration record a well-behaved client hands the class extension: header values and the driver's own
// callbacks in their slots.
#pragma once

#include "chip/hardware_init.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "platform/sensors_clx.h"

namespace testsupport {

inline CLIENT_REGISTRATION driver_registration() {
  CLIENT_REGISTRATION record = {};
  record.Version = 1;
  record.Size = sizeof(CLIENT_REGISTRATION);
  record.Revision = 4;
  record.DriverPoolTag = 0x67614D53;  // "SMag"
  record.EvtInitializeDevice = Vyl3310InitializeDevice;
  record.EvtUnInitializeDevice = Vyl3310UnInitializeDevice;
  record.EvtInitializeHardware = Vyl3310InitializeHardware;
  record.EvtQueryDeviceInformation = Vyl3310QueryDeviceInformation;
  record.EvtGetSensorTiming = Vyl3310GetSensorTiming;
  record.EvtStartAcquisition = Vyl3310StartAcquisition;
  record.EvtStopAcquisition = Vyl3310StopAcquisition;
  record.EvtPowerEnable = Vyl3310PowerEnable;
  record.EvtInterruptEnable = Vyl3310InterruptEnable;
  return record;
}

}  // namespace testsupport
