#include "sim/kernel/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(VY_FIBER_UCONTEXT)
#include <dlfcn.h>
#include <ucontext.h>
#else
#include <boost/context/fiber.hpp>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VY_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VY_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VY_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VY_FIBER_TSAN 1
#endif

#if defined(VY_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(VY_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VY_FIBER_VALGRIND 1
#endif

namespace sim {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sim: fiber: %s\n", what);
  std::abort();
}

// A stack: whole pages with one inaccessible guard page below, so an overflow faults instead of overwriting.
// Stacks of ended fibers are kept for the next fibers (a run makes and ends threads all the time), up to a few.
struct Stack {
  void* mapping = nullptr;
  std::size_t mapped = 0;
  char* bottom = nullptr;  // lowest usable address
  std::size_t size = 0;    // usable bytes
  unsigned valgrind_id = 0;

  static Stack map(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (bytes + page - 1) / page * page;
    Stack stack = from_pool(size);
    if (stack.mapping == nullptr) {
      stack.size = size;
      stack.mapped = size + page;
      stack.mapping =
          ::mmap(nullptr, stack.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (stack.mapping == MAP_FAILED) fail("no memory for a stack");
      if (::mprotect(stack.mapping, page, PROT_NONE) != 0) fail("cannot protect a stack's guard page");
      stack.bottom = static_cast<char*>(stack.mapping) + page;
    }
#if defined(VY_FIBER_ASAN)
    // The memory may have held another stack, whose poisoned frames the shadow memory still shows.
    __asan_unpoison_memory_region(stack.bottom, stack.size);
    // What only a suspended fiber's frames point to is still in use.
    __lsan_register_root_region(stack.bottom, stack.size);
#endif
#if defined(VY_FIBER_VALGRIND)
    stack.valgrind_id = VALGRIND_STACK_REGISTER(stack.bottom, stack.bottom + stack.size);
#endif
    return stack;
  }

  void unmap() {
    if (mapping == nullptr) return;
#if defined(VY_FIBER_VALGRIND)
    VALGRIND_STACK_DEREGISTER(valgrind_id);
#endif
#if defined(VY_FIBER_ASAN)
    __lsan_unregister_root_region(bottom, size);
    __asan_unpoison_memory_region(bottom, size);
#endif
    if (!to_pool(*this)) ::munmap(mapping, mapped);
    mapping = nullptr;
  }

 private:
  static constexpr std::size_t kPooled = 64;
  static std::mutex& pool_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Stack>& pool() {
    static auto* stacks = new std::vector<Stack>();  // never destroyed: fibers may end during exit
    return *stacks;
  }
  static Stack from_pool(std::size_t size) {
    std::lock_guard guard(pool_mutex());
    auto& stacks = pool();
    for (std::size_t index = stacks.size(); index-- > 0;) {
      if (stacks[index].size != size) continue;
      Stack stack = stacks[index];
      stacks.erase(stacks.begin() + static_cast<std::ptrdiff_t>(index));
      return stack;
    }
    return {};
  }
  static bool to_pool(const Stack& stack) {
    std::lock_guard guard(pool_mutex());
    if (pool().size() >= kPooled) return false;
    pool().push_back(stack);
    return true;
  }
};

}  // namespace

struct Fiber::State {
  Body body;
  bool started = false;
  bool ended = false;
  bool is_thread = false;  // the context of an OS thread, not a fiber of ours
  Stack stack;
  // Sanitizers: the stack's bounds (for a thread's own context, learned when it first switches away) and the fake
  // stack of a suspended context.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan_fiber = nullptr;
#if defined(VY_FIBER_UCONTEXT)
  ucontext_t context{};
#else
  boost::context::fiber suspended;
#endif
};

struct FiberAccess {
  static Fiber::State& of(Fiber& fiber) { return *fiber.state_; }
};

namespace {

// The context that made the last switch on this OS thread: the one being switched to stores what it needs of it.
// OS-thread state by nature, as the switch is.
thread_local Fiber::State* switching_from = nullptr;

// Fibers abandoned while not ended: never resumed, never unwound, never freed.
std::mutex graveyard_mutex;
std::vector<std::unique_ptr<Fiber::State>>* graveyard = nullptr;

#if defined(VY_FIBER_ASAN)
// The frames AddressSanitizer moved off an abandoned fiber's stack (its fake stack, for finding uses after return)
// stay where they are too, and what only they point to is as much in use as what its stack points to: the leak
// check is told to scan the mapping that holds them, from its start (the fake stack's own record) up to the largest
// fake stack the runtime makes (frames of 2^20 bytes in each of its 11 size classes, their flags and a page of
// record: 11,300 KB), never into a neighbouring mapping the kernel merged with it. The check itself scans only the
// running context's fake stack.
constexpr unsigned long long kLargestFakeStack = 4096 + (1ULL << 20) * 2 / 64 + (1ULL << 20) * 11;
void keep_fake_stack_scanned(const void* fake_stack) {
  if (fake_stack == nullptr) return;
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(fake_stack);
  unsigned long long start = 0;
  unsigned long long end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::sscanf(line, "%llx-%llx", &start, &end) == 2 && start <= address && address < end) {
      const unsigned long long last = std::min<unsigned long long>(end, address + kLargestFakeStack);
      __lsan_register_root_region(fake_stack, static_cast<std::size_t>(last - address));
      break;
    }
  }
  std::fclose(maps);
}
#endif

void before_switch(Fiber::State& from, Fiber::State& to, bool from_ends) {
  switching_from = &from;
#if defined(VY_FIBER_TSAN)
  __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
#if defined(VY_FIBER_ASAN)
  // An ending fiber's fake stack goes with it.
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.fake_stack, to.stack_bottom, to.stack_size);
#else
  (void)from_ends;
  (void)to;
#endif
}

// Runs first on the context switched to.
void after_switch(Fiber::State& self) {
#if defined(VY_FIBER_ASAN)
  const void* previous_bottom = nullptr;
  std::size_t previous_size = 0;
  __sanitizer_finish_switch_fiber(self.fake_stack, &previous_bottom, &previous_size);
  Fiber::State* previous = switching_from;
  if (previous != nullptr && previous->is_thread && previous->stack_bottom == nullptr) {
    previous->stack_bottom = previous_bottom;
    previous->stack_size = previous_size;
  }
#else
  (void)self;
#endif
}

#if defined(VY_FIBER_UCONTEXT)
// glibc's own swapcontext. AddressSanitizer's interceptor of it only clears the shadow of the stack switched to and
// warns, once per process, that it may report falsely: the switches here tell it themselves (and the warning would
// count as a report in a sanitizer log).
using SwapContext = int (*)(ucontext_t*, const ucontext_t*);
SwapContext libc_swapcontext() {
  static const SwapContext swap = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? ::dlsym(libc, "swapcontext") : nullptr;
    return symbol != nullptr ? reinterpret_cast<SwapContext>(symbol) : &::swapcontext;
  }();
  return swap;
}

void trampoline(unsigned high, unsigned low) {
  auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 16 << 16) | low);
  Fiber::State& self = FiberAccess::of(*fiber);
  after_switch(self);
  Fiber* next = self.body();
  self.body = nullptr;
  self.ended = true;
  Fiber::State& to = FiberAccess::of(*next);
  before_switch(self, to, true);
  ::setcontext(&to.context);
  fail("an ended fiber was resumed");
}
#endif

}  // namespace

Fiber::Fiber() : state_(std::make_unique<State>()) {}

Fiber::Fiber(std::size_t stack_bytes, Body body) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.body = std::move(body);
  state.stack = Stack::map(stack_bytes);
  state.stack_bottom = state.stack.bottom;
  state.stack_size = state.stack.size;
#if defined(VY_FIBER_TSAN)
  state.tsan_fiber = __tsan_create_fiber(0);
#endif
#if defined(VY_FIBER_UCONTEXT)
  if (::getcontext(&state.context) != 0) fail("getcontext failed");
  state.context.uc_stack.ss_sp = state.stack.bottom;
  state.context.uc_stack.ss_size = state.stack.size;
  state.context.uc_link = nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  ::makecontext(&state.context, reinterpret_cast<void (*)()>(&trampoline), 2,
                static_cast<unsigned>(address >> 16 >> 16), static_cast<unsigned>(address & 0xFFFFFFFFu));
#else
  // The stack is ours (guard page, sanitizers, Valgrind); Boost.Context keeps its record at the stack's top.
  struct Preallocated {
    Stack stack;
    boost::context::stack_context allocate() {
      boost::context::stack_context context;
      context.size = stack.size;
      context.sp = stack.bottom + stack.size;
      return context;
    }
    void deallocate(boost::context::stack_context&) noexcept {}
  };
  State* self = &state;
  state.suspended =
      boost::context::fiber(std::allocator_arg, Preallocated{state.stack}, [self](boost::context::fiber&& came_from) {
        after_switch(*self);
        if (came_from) switching_from->suspended = std::move(came_from);
        Fiber* next = self->body();
        self->body = nullptr;
        self->ended = true;
        State& to = *next->state_;
        before_switch(*self, to, true);
        return std::move(to.suspended);
      });
#endif
}

std::unique_ptr<Fiber> Fiber::for_this_thread() {
  std::unique_ptr<Fiber> fiber(new Fiber());
  fiber->state_->is_thread = true;
  fiber->state_->started = true;
#if defined(VY_FIBER_TSAN)
  fiber->state_->tsan_fiber = __tsan_get_current_fiber();
#endif
  return fiber;
}

Fiber::~Fiber() {
  if (!state_) return;
  State& state = *state_;
  if (state.is_thread) return;
  if (!state.ended) {
    // Its frames may still hold what only they point to, and unwinding them would run code that never expects it.
#if defined(VY_FIBER_ASAN)
    keep_fake_stack_scanned(state.fake_stack);
#endif
    std::lock_guard guard(graveyard_mutex);
    if (graveyard == nullptr) graveyard = new std::vector<std::unique_ptr<State>>();
    graveyard->push_back(std::move(state_));
    return;
  }
#if defined(VY_FIBER_TSAN)
  __tsan_destroy_fiber(state.tsan_fiber);
#endif
  state.stack.unmap();
}

void Fiber::switch_to(Fiber& target) {
  State& from = *state_;
  State& to = *target.state_;
  if (to.ended) fail("switch to an ended fiber");
  to.started = true;
  before_switch(from, to, false);
#if defined(VY_FIBER_UCONTEXT)
  if (libc_swapcontext()(&from.context, &to.context) != 0) fail("swapcontext failed");
  after_switch(from);
#else
  boost::context::fiber came_from = std::move(to.suspended).resume();
  after_switch(from);
  if (came_from) switching_from->suspended = std::move(came_from);
#endif
}

bool Fiber::started() const {
  return state_->started;
}
bool Fiber::ended() const {
  return state_->ended;
}

}  // namespace sim
