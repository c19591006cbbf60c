#include <windows.h>

#include "base/wide.h"
#include "input/thread_name.h"

namespace crv::input {
namespace {

// SetThreadDescription and GetThreadDescription came with Windows 10 1607: looked up at run
// time so that an older system runs the thread without a name.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel32_function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

}  // namespace

void name_current_thread(const std::string& name) {
  if (auto set = kernel32_function<SetDescription>("SetThreadDescription")) {
    set(GetCurrentThread(), widen(name).c_str());
  }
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

}  // namespace crv::input
