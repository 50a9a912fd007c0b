// Hardware resource descriptors as the plug-and-play manager hands them over (translated list), read only.
#pragma once

#include "platform/ntdef.h"

// Lets a reader tell hardware resources apart: a descriptor's Type selects the union member to
// read, and for a connection, Class and then the inner Type narrow it further.
constexpr UCHAR CmResourceTypeNull = 0;
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr UCHAR CmResourceTypeConnection = 0x84;

constexpr UCHAR CM_RESOURCE_CONNECTION_CLASS_GPIO = 1;
constexpr UCHAR CM_RESOURCE_CONNECTION_CLASS_SERIAL = 2;
constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C = 1;
constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI = 2;
constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART = 3;

#pragma pack(push, 4)
// Four-byte packing puts the union at offset 4, right after the header; a member aligned to 8
// bytes would otherwise push it to 8.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      LARGE_INTEGER Start;
      ULONG Length;
    } Generic;
    struct {
      USHORT Level;
      USHORT Group;
      ULONG Vector;
      KAFFINITY Affinity;
    } Interrupt;
    struct {
      UCHAR Class;
      UCHAR Type;
      UCHAR Reserved1;
      UCHAR Reserved2;
      // Low and high halves of one 64-bit connection id: low 2 with high 1 is 0x100000002.
      ULONG IdLowPart;
      ULONG IdHighPart;
    } Connection;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
