/*
 * Checks that Handler, for each of the eight handler interfaces, answers QueryInterface only for
 * IUnknown and its own id. It also checks that AddRef and Release keep the reference count right
 * and that the handler deletes itself when the count reaches zero.
 */
#include "crv-veltrin/web_view_handler_win.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace crv::veltrin::webview {
namespace {

// Ids a runtime may ask a handler for besides its own: the other handlers' and COM's
// marshalling and threading ones (IMarshal, IAgileObject, INoMarshal).
constexpr GUID kOtherIids[] = {
    kIidEnvironmentCompletedHandler,
    kIidControllerCompletedHandler,
    kIidNavigationStartingHandler,
    kIidNavigationCompletedHandler,
    kIidNewWindowRequestedHandler,
    kIidWebResourceRequestedHandler,
    kIidWebMessageReceivedHandler,
    kIidProcessFailedHandler,
    {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}},
    {0xecc8691b, 0xc1db, 0x4dc0, {0x85, 0x5e, 0x65, 0xf6, 0xc5, 0x51, 0xaf, 0x49}},
};

// IUnknown and the handler's own interface give the handler with one more reference; every
// other id gives E_NOINTERFACE and a null pointer.
template <typename Iface, typename... A>
void expect_only_its_own_interfaces() {
  SCOPED_TRACE(typeid(Iface).name());
  // A new handler starts with one reference, which the last Release in this function drops.
  Iface* handler = new Handler<Iface, A...>([](A...) { return S_OK; });
  for (const GUID& iid : {kIidUnknown, Iface::kIid}) {
    void* out = nullptr;
    EXPECT_EQ(handler->QueryInterface(iid, &out), S_OK);
    // Iface derives only from IUnknown, so the interface pointer and the IUnknown pointer are the
    // same address.
    EXPECT_EQ(out, static_cast<IUnknown*>(handler));
    // QueryInterface raised the count from 1 to 2, and this Release brings it back to 1.
    EXPECT_EQ(handler->Release(), 1u);  // the reference QueryInterface added
  }
  for (const GUID& iid : kOtherIids) {
    // The list holds every handler id, so the handler's own id is skipped here.
    if (IsEqualGUID(iid, Iface::kIid)) continue;
    // Preset to a non-null value to show that a refused query writes null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler->QueryInterface(iid, &out), E_NOINTERFACE) << iid.Data1;
    EXPECT_EQ(out, nullptr) << iid.Data1;
  }
  // Zero means the handler deleted itself, so the pointer must not be used after this.
  EXPECT_EQ(handler->Release(), 0u);
}

TEST(WebViewHandlerWin, AnswersOnlyIUnknownAndItsOwnInterface) {
  expect_only_its_own_interfaces<EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>();
  expect_only_its_own_interfaces<ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>();
  expect_only_its_own_interfaces<NavigationStartingHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationStartingEventArgs*>();
  expect_only_its_own_interfaces<NavigationCompletedHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>();
  expect_only_its_own_interfaces<NewWindowRequestedHandler, ICoreWebView2*,
                                 ICoreWebView2NewWindowRequestedEventArgs*>();
  expect_only_its_own_interfaces<WebResourceRequestedHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>();
  expect_only_its_own_interfaces<WebMessageReceivedHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>();
  expect_only_its_own_interfaces<ProcessFailedHandler, ICoreWebView2*,
                                 ICoreWebView2ProcessFailedEventArgs*>();
}

}  // namespace
}  // namespace crv::veltrin::webview
