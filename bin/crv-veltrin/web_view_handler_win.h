// Our side of the web view's callbacks: a COM object around a function, implementing one handler
// interface of web_view_com_win.h, and a small owning pointer for the runtime's objects.
// The runtime calls the handlers on the thread that created the web view (the main thread).
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "crv-veltrin/web_view_com_win.h"

namespace crv::veltrin::webview {

// One handler interface, reference counted; destroyed with its last reference.
template <typename Iface, typename... A>
class Handler final : public Iface {
 public:
  explicit Handler(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  // IUnknown and its own interface only: the runtime may ask for others (marshalling, agility)
  // and must hear that they are not there.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (!IsEqualGUID(iid, kIidUnknown) && !IsEqualGUID(iid, Iface::kIid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Iface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return f_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A...)> f_;
};

// Calls `use` with a new handler and drops this side's reference afterwards.
template <typename Iface, typename... A, typename Use>
HRESULT with_handler(std::type_identity_t<std::function<HRESULT(A...)>> f, Use use) {
  auto* handler = new Handler<Iface, A...>(std::move(f));
  const HRESULT hr = use(static_cast<Iface*>(handler));
  handler->Release();
  return hr;
}

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset(T* next = nullptr) {
    if (p) p->Release();
    p = next;
  }
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace crv::veltrin::webview
