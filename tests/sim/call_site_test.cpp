// The verifier's call site of a service, found from the return address: the calling function and the line of the
// call, for a kernel service called directly and for a framework service called through its inline wrapper.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/wdf.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

int FreeNotAPoolBlock() {
  static UCHAR NotPool[16];
  const int Line = __LINE__ + 1;
  ExFreePoolWithTag(NotPool, kTag);
  return Line;
}

int ReleaseAnUnheldLock() {
  WDFWAITLOCK Lock = nullptr;
  if (!NT_SUCCESS(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock))) return 0;
  const int Line = __LINE__ + 1;
  WdfWaitLockRelease(Lock);
  WdfObjectDelete(Lock);
  return Line;
}

// The call's own line when its arguments run over several lines.
int FreeOverSeveralLines() {
  static UCHAR NotPool[16];
  // clang-format off
  const int Line = __LINE__ + 1;
  ExFreePoolWithTag(NotPool,
                    kTag);
  // clang-format on
  return Line;
}

struct SiteCase {
  const char* name;
  int (*body)();
  const char* rule;
  const char* function;
};

class CallSiteTest : public testsupport::PlatformTest, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(CallSiteTest, NamesTheCallingFunctionFileAndLine) {
  const SiteCase& c = GetParam();
  int line = 0;
  run([&] { line = c.body(); });
  ASSERT_NE(line, 0);
  auto findings = platform().verifier().take(c.rule);
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_EQ(findings[0].site.to_string(),
            std::string(c.function) + " (call_site_test.cpp:" + std::to_string(line) + ")");
}

INSTANTIATE_TEST_SUITE_P(Services, CallSiteTest,
                         ::testing::Values(SiteCase{"kernel_service", FreeNotAPoolBlock, "pool.bad_free",
                                                    "FreeNotAPoolBlock"},
                                           SiteCase{"framework_wrapper", ReleaseAnUnheldLock,
                                                    "wait_lock.release_not_owner", "ReleaseAnUnheldLock"},
                                           SiteCase{"call_over_several_lines", FreeOverSeveralLines, "pool.bad_free",
                                                    "FreeOverSeveralLines"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
