#include <windows.h>
// After windows.h:
#include <process.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/wide.h"
#include "base/win_error.h"
#include "base/thread.h"

namespace crv {
namespace {

// SetThreadDescription and GetThreadDescription came with Windows 10 1607: looked up in the
// already loaded kernel32 so that an older system runs the thread without a name.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel32_function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

unsigned __stdcall run_thread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_current_thread(start->name);
  try {
    start->body();
  } catch (...) {
    // The owner sees the missing result through its own channel.
  }
  return 0;
}

}  // namespace

void name_current_thread(const std::string& name) {
  if (auto set = kernel32_function<SetDescription>("SetThreadDescription")) {
    set(GetCurrentThread(), widen(name).c_str());
  }
}

struct NamedThread::Handle {
  HANDLE thread;
};

NamedThread::NamedThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NamedThread::NamedThread(NamedThread&&) noexcept = default;
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = std::move(other.handle_);
  }
  return *this;
}
NamedThread::~NamedThread() { detach(); }

Result<NamedThread> NamedThread::start(std::string name, std::size_t stack_bytes,
                                       std::move_only_function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  // The size is the reservation, as for the main thread's stack; pages are committed on use.
  // Zero gives the executable's default.
  const auto reserve = static_cast<unsigned>(std::min<std::size_t>(stack_bytes, UINT_MAX));
  const std::uintptr_t thread = _beginthreadex(nullptr, reserve, run_thread, start.get(),
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return fail(last_error("_beginthreadex"));
  start.release();  // the thread owns it now
  return NamedThread(std::make_unique<Handle>(Handle{reinterpret_cast<HANDLE>(thread)}));
}

void NamedThread::join() {
  if (!handle_) return;
  WaitForSingleObject(handle_->thread, INFINITE);
  CloseHandle(handle_->thread);
  handle_.reset();
}

void NamedThread::detach() {
  if (!handle_) return;
  CloseHandle(handle_->thread);
  handle_.reset();
}

std::string current_thread_name() {
  auto get = kernel32_function<GetDescription>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text)) || text == nullptr) return {};
  std::string name = narrow(text);
  LocalFree(text);
  return name;
}

}  // namespace crv
