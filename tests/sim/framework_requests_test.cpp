// Requests are made and deleted for every transfer, so the framework keeps only the last kRequestsKept deleted
// ones: a long run's memory stays flat, and every misuse of a deleted request is still reported.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/wdf.h"
#include "sim/framework/framework.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/kernel_handles.h"

namespace {

constexpr std::size_t kKept = sim::Framework::kRequestsKept;

class FrameworkRequests : public testsupport::BusTest {};

VOID MakeAndDelete(std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    WDFREQUEST request = nullptr;
    WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr, &request);
    WdfObjectDelete(request);
  }
}

NTSTATUS WriteWith(WDFIOTARGET target, WDFREQUEST request) {
  UCHAR bytes[2] = {0x0A, 0x01};
  WDF_MEMORY_DESCRIPTOR input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, sizeof(bytes));
  return WdfIoTargetSendWriteSynchronously(target, request, &input, nullptr, nullptr, nullptr);
}

TEST_F(FrameworkRequests, KeepsNoMoreDeletedRequestsThanItSays) {
  std::size_t before = 0;
  run([&] {
    MakeAndDelete(1);
    before = framework().objects_kept();
    MakeAndDelete(5 * kKept);
  });
  EXPECT_LE(framework().objects_kept(), before + kKept);
  EXPECT_EQ(live_requests(), 0u);
}

TEST_F(FrameworkRequests, ARequestDeletedLongAgoIsStillKnownAsDeleted) {
  WDFREQUEST stale = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  run([&] {
    WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target_, &stale);
    WdfObjectDelete(stale);
    MakeAndDelete(kKept + 10);
    status = WriteWith(target_, stale);
  });
  EXPECT_EQ(status, STATUS_INVALID_HANDLE);
  auto findings = platform().verifier().take("request.use_after_delete");
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find("no longer known"), std::string::npos) << findings[0].message;
  EXPECT_TRUE(bus_log_->entries().empty()) << "nothing reached the bus";
}

// The framework remembers where it last found each object; a deleted request's storage, reused for a new request,
// must not answer for the old handle.
TEST_F(FrameworkRequests, TheHandleOfARequestWhoseStorageWasReusedIsNotTheNewRequest) {
  WDFREQUEST stale = nullptr;
  NTSTATUS used = STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  run([&] {
    MakeAndDelete(kKept);  // every deleted request kept from here on is the storage of a later one
    WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target_, &stale);
    used = WriteWith(target_, stale);
    WdfObjectDelete(stale);
    // Requests the driver never names, so nothing else is looked up meanwhile; the last takes the stale one's
    // storage and stays.
    sim::FrameworkObject* reused = nullptr;
    for (std::size_t index = 0; index < kKept; ++index) {
      reused = &framework().create(sim::ObjectKind::request, 0, sim::CallSite{});
      if (index + 1 < kKept) framework().remove(*reused, sim::CallSite{});
    }
    status = WriteWith(target_, stale);
    framework().remove(*reused, sim::CallSite{});
  });
  EXPECT_EQ(used, STATUS_SUCCESS);
  EXPECT_EQ(status, STATUS_INVALID_HANDLE);
  auto findings = platform().verifier().take("request.use_after_delete");
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find("no longer known"), std::string::npos) << findings[0].message;
}

struct InFlight {
  WDFIOTARGET target = nullptr;
  WDFREQUEST request = nullptr;
};

// Deletes the request another thread is sending, then makes and deletes enough requests that a request not held
// would have been forgotten.
VOID NTAPI DeleteWhileSent(PVOID Context) {
  auto* shared = static_cast<InFlight*>(Context);
  LARGE_INTEGER pause;
  pause.QuadPart = -1000;  // 100 us: the send is under way
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  WdfObjectDelete(shared->request);
  MakeAndDelete(kKept + 10);
}

TEST_F(FrameworkRequests, ARequestDeletedWhileSentIsKeptUntilTheSendEnds) {
  fail(0x0A, sim::i2c::SequenceKind::write, 0, 1, sim::i2c::FaultAction::stretch);  // holds the bus for 1 s
  InFlight shared{target_, nullptr};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  run([&] {
    WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target_, &shared.request);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr,
                                   nullptr, DeleteWhileSent, &shared),
              STATUS_SUCCESS);
    status = WriteWith(target_, shared.request);
    ZwWaitForSingleObject(thread, FALSE, nullptr);
    ZwClose(thread);
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(platform().verifier().take("request.deleted_in_flight").size(), 1u) << platform().verifier().report_text();
  sim::FrameworkObject* request = framework().find(shared.request);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(request->deleted);
  EXPECT_FALSE(request->in_flight);
  EXPECT_EQ(request->deleted_at.call_site().function, "DeleteWhileSent") << "still its own record, not reused";
}

}  // namespace
