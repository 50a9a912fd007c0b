// Stackful execution contexts switched on one OS thread: the virtual-time scheduler runs each simulated thread as
// one, so a hand-over between simulated threads is a function call's worth of work, never a wake-up of another
// OS thread.
//
// The 64-bit build switches with Boost.Context; the 32-bit build, for which Debian's multilib has no Boost.Context,
// with glibc's ucontext. Both tell the sanitizers about every switch (AddressSanitizer's and ThreadSanitizer's fiber
// interfaces) and Valgrind about every stack, and give each stack a guard page below it.
//
// A fiber is driven from one OS thread at a time. Its body runs when it is first switched to; it returns the context
// to continue with, and the fiber ends there. A fiber that is never resumed again (a simulation torn down while its
// threads are blocked) is abandoned when it is destroyed: its stack is kept, never unwound, so nothing on it runs
// again or is reported as leaked.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

class Fiber {
 public:
  // The body's result: the fiber to continue with once the body has returned.
  using Body = std::function<Fiber*()>;

  // A fiber with its own stack of stack_bytes (rounded up to whole pages) that runs body when first switched to.
  Fiber(std::size_t stack_bytes, Body body);
  // The context of the calling OS thread as it is now (the controller of a run): it can be switched to, after it
  // has switched to a fiber.
  static std::unique_ptr<Fiber> for_this_thread();
  // A fiber destroyed before its body has returned is abandoned: it never runs again, and its stack and what is
  // on it stay allocated for the rest of the process.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Suspends the running context, which must be *this, and runs target until something switches back to *this.
  void switch_to(Fiber& target);

  bool started() const;
  bool ended() const;

  static constexpr std::size_t kDefaultStackBytes = 1024 * 1024;

  struct State;

 private:
  friend struct FiberAccess;
  Fiber();
  std::unique_ptr<State> state_;
};

}  // namespace sim
