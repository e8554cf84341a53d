#include "common/files/input_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace zarn::fs {
namespace {

// Free -> Claimed (being filled or emptied) -> Live. The handler reads only
// Live slots, whose range does not change while they are live.
enum SlotState : int { kFree = 0, kClaimed = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};

// Scans map one file each; far fewer are open at once.
constexpr int kSlots = 1024;
Slot g_slots[kSlots];
struct sigaction g_previous;
std::once_flag g_installed;

static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

uintptr_t page_size() {
  static const uintptr_t size = uintptr_t(::sysconf(_SC_PAGESIZE));
  return size;
}

// Zero pages over [fault page, end) of a live slot holding `addr`; false
// when no slot holds it. Only async-signal-safe calls.
bool patch_fault(uintptr_t addr) {
  const uintptr_t page = page_size();
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != kLive) continue;
    const uintptr_t begin = s.begin.load(std::memory_order_relaxed);
    const uintptr_t end = s.end.load(std::memory_order_relaxed);
    if (addr < begin || addr >= end) continue;
    const uintptr_t from = addr & ~(page - 1);
    const uintptr_t to = (end + page - 1) & ~(page - 1);
    void* got = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (got == MAP_FAILED) return false;
    s.cut.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // A fault of the memory system (not a SIGBUS sent by kill or raise) inside
  // an input map: the file was cut short under it.
  const bool fault = info != nullptr && info->si_code > 0;
  if (fault && patch_fault(reinterpret_cast<uintptr_t>(info->si_addr))) {
    errno = saved_errno;
    return;
  }
  errno = saved_errno;
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // No handler before this one: take the default action. A fault repeats
  // when this returns and now ends the process; a sent signal is sent again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (!fault) ::raise(sig);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  ::sigaction(SIGBUS, &action, &g_previous);
}

int claim_slot(uintptr_t begin, uintptr_t end) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) continue;
    g_slots[i].begin.store(begin, std::memory_order_relaxed);
    g_slots[i].end.store(end, std::memory_order_relaxed);
    g_slots[i].cut.store(false, std::memory_order_relaxed);
    g_slots[i].state.store(kLive, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

FastPath<InputMap> InputMap::open(int fd, size_t length) {
  std::call_once(g_installed, install_handler);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return other_error("mmap error: {}", std::strerror(errno));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(map);
  const int slot = claim_slot(begin, begin + length);
  if (slot < 0) {
    ::munmap(map, length);
    return not_applicable;
  }
  InputMap out;
  out.base_ = map;
  out.length_ = length;
  out.slot_ = slot;
  return out;
}

bool InputMap::cut_short() const { return slot_ >= 0 && g_slots[slot_].cut.load(std::memory_order_acquire); }

void InputMap::release() {
  if (base_ == nullptr) return;
  // Out of the table before the range is unmapped and can be reused.
  Slot& s = g_slots[slot_];
  s.state.store(kClaimed, std::memory_order_release);
  s.begin.store(0, std::memory_order_relaxed);
  s.end.store(0, std::memory_order_relaxed);
  s.state.store(kFree, std::memory_order_release);
  ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
  slot_ = -1;
}

InputMap::InputMap(InputMap&& o) noexcept { *this = std::move(o); }

InputMap& InputMap::operator=(InputMap&& o) noexcept {
  if (this == &o) return *this;
  release();
  base_ = o.base_;
  length_ = o.length_;
  slot_ = o.slot_;
  o.base_ = nullptr;
  o.length_ = 0;
  o.slot_ = -1;
  return *this;
}

InputMap::~InputMap() { release(); }

}  // namespace zarn::fs
