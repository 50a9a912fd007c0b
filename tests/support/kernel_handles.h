// Object attributes for a system thread as the driver creates one: a kernel handle, nothing else named.
#pragma once

#include "platform/kernel.h"

namespace testsupport {

inline POBJECT_ATTRIBUTES kernel_handle_attributes() {
  static OBJECT_ATTRIBUTES attributes = [] {
    OBJECT_ATTRIBUTES made;
    InitializeObjectAttributes(&made, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return made;
  }();
  return &attributes;
}

}  // namespace testsupport
