// Built and run when the project is configured (cmake/pellum.cmake): exits
// with status 1 when the compiler, with the build's flags, keeps the address
// of a thread_local across a suspension point. The node's coroutines resume
// on any worker thread, and Asio reaches its per-thread state (the recycled
// memory of coroutine frames and handlers, the strand and executor call
// stacks) from inside them: a program built so would hand one thread's
// state to another.
#include <coroutine>
#include <cstdio>
#include <thread>

namespace {

thread_local int slot = 0;

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

std::coroutine_handle<> parked;
struct Park {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<> h) { parked = h; }
  void await_resume() {}
};

bool kept = false;
Task probe() {
  int* before = &slot;
  co_await Park{};
  kept = before == &slot;  // resumed on another thread: its own slot
}

}  // namespace

int main() {
  probe();
  std::thread other([] { parked.resume(); });
  other.join();
  if (kept) std::puts("the address of a thread_local outlived a suspension point");
  return kept ? 1 : 0;
}
