// In real time the driver's system threads ask the OS for exact timers, as a kernel thread's are.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "platform/kernel.h"
#include "tests/support/kernel_handles.h"
#include "tests/support/platform_fixture.h"

namespace {

class RealTimeTimers : public testsupport::PlatformTest {
 protected:
  RealTimeTimers() : PlatformTest(sim::PlatformOptions{sim::SchedulerOptions{.mode = sim::TimeMode::real_time}}) {}
};

VOID NTAPI NoteTimerSlack(PVOID Context) {
  *static_cast<long*>(Context) = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
}

TEST_F(RealTimeTimers, SystemThreadsHaveNoTimerSlack) {
  long slack = -1;
  run([&] {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr,
                                   nullptr, NoteTimerSlack, &slack),
              STATUS_SUCCESS);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
  });
  EXPECT_EQ(slack, 1) << "nanoseconds";
}

}  // namespace
