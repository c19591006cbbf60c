// The parts of the system web view's COM interfaces that the shell uses, declared here because
// its SDK is not part of this build. Each interface lists its methods in the order of the
// published interface definition (the vtable order); a method the shell never calls keeps its
// slot as a placeholder without parameters, since only the slot's position matters.
//
// The environment is created through the installed runtime's client library, or through the
// loader library when one lies beside the executable; see web_view_runtime_win.h.
#pragma once

#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

namespace crv::veltrin::webview {

// Filled in by each add_ call to identify that registration; it is one 64-bit integer, the layout
// the runtime writes into.
struct EventRegistrationToken {
  __int64 value;
};

// Passed by value to put_DefaultBackgroundColor, so the member order alpha, red, green, blue is
// part of the call's layout and must not change.
struct Color {
  BYTE A, R, G, B;
};

// An unused vtable slot.
#define CRV_WV_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Declared ahead so that the handler and argument signatures below can name these interfaces
// before their definitions.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebResourceRequest;

// Each property has a getter slot followed by a setter slot. Only the setters declared with a
// parameter are callable; every other entry only holds its position.
struct ICoreWebView2Settings : IUnknown {
  CRV_WV_SLOT(get_IsScriptEnabled);
  CRV_WV_SLOT(put_IsScriptEnabled);
  CRV_WV_SLOT(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_AreDefaultScriptDialogsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
  CRV_WV_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  CRV_WV_SLOT(get_IsBuiltInErrorPageEnabled);
  CRV_WV_SLOT(put_IsBuiltInErrorPageEnabled);
};

// get_Source gives the sending page's address and get_WebMessageAsJson gives the message as JSON
// text; each writes a string pointer into its argument.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  CRV_WV_SLOT(TryGetWebMessageAsString);
};

// Gives a navigation's target through get_Uri and lets a handler stop it through put_Cancel. The
// four placeholders before put_Cancel keep it in its sixth slot.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  CRV_WV_SLOT(get_IsUserInitiated);
  CRV_WV_SLOT(get_IsRedirected);
  CRV_WV_SLOT(get_RequestHeaders);
  CRV_WV_SLOT(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  CRV_WV_SLOT(get_NavigationId);
};

// Only put_Handled is callable; the three slots before it place it fourth after IUnknown's
// methods.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  CRV_WV_SLOT(get_Uri);
  CRV_WV_SLOT(put_NewWindow);
  CRV_WV_SLOT(get_NewWindow);
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// get_Uri and get_Method sit first and third, with put_Uri between them, so no earlier slot may be
// dropped.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  CRV_WV_SLOT(put_Uri);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  CRV_WV_SLOT(put_Method);
  CRV_WV_SLOT(get_Content);
  CRV_WV_SLOT(put_Content);
  CRV_WV_SLOT(get_Headers);
};

// Declared without methods, so it can only be held and passed on, as from
// CreateWebResourceResponse to put_Response.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// get_Request gives the intercepted request, and put_Response supplies the answer; the
// get_Response slot between them keeps put_Response third.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  CRV_WV_SLOT(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  CRV_WV_SLOT(GetDeferral);
  CRV_WV_SLOT(get_ResourceContext);
};

// Reports whether the navigation succeeded and, as a plain int, its error status.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  CRV_WV_SLOT(get_NavigationId);
};

// The browser process itself ended; the web view is closed and cannot recover.
inline constexpr int kProcessFailedBrowserExited = 0;

// The kind comes back as a plain int, to be compared with kProcessFailedBrowserExited above.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// The handlers' interface ids, which their QueryInterface answers to.
inline constexpr GUID kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// These ids must match the published ones exactly, since a handler answers QueryInterface only for
// IUnknown and its own id.
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNavigationCompletedHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID kIidNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIidProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

// An event handler of the web view: one Invoke with the sender and the event's arguments.
template <typename Args, const GUID& Iid>
struct EventHandler : IUnknown {
  // Lets Handler read the id as Iface::kIid, so each alias below carries its own id as a template
  // argument.
  static constexpr const GUID& kIid = Iid;
  // The only method after IUnknown's three, so it takes the first slot of every handler's own part
  // of the vtable.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, Args* args) = 0;
};
using WebMessageReceivedHandler =
    EventHandler<ICoreWebView2WebMessageReceivedEventArgs, kIidWebMessageReceivedHandler>;
using NavigationStartingHandler =
    EventHandler<ICoreWebView2NavigationStartingEventArgs, kIidNavigationStartingHandler>;
using NavigationCompletedHandler =
    EventHandler<ICoreWebView2NavigationCompletedEventArgs, kIidNavigationCompletedHandler>;
using NewWindowRequestedHandler =
    EventHandler<ICoreWebView2NewWindowRequestedEventArgs, kIidNewWindowRequestedHandler>;
using WebResourceRequestedHandler =
    EventHandler<ICoreWebView2WebResourceRequestedEventArgs, kIidWebResourceRequestedHandler>;
using ProcessFailedHandler =
    EventHandler<ICoreWebView2ProcessFailedEventArgs, kIidProcessFailedHandler>;

// Only the value 0 is named, the context that covers every kind of resource, for use with
// AddWebResourceRequestedFilter.
enum WebResourceContext { kWebResourceContextAll = 0 };

// Every slot fixes the position of the methods after it. Adding, removing or reordering one would
// send every later call to another method.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  CRV_WV_SLOT(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  CRV_WV_SLOT(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_NavigationStarting);
  CRV_WV_SLOT(add_ContentLoading);
  CRV_WV_SLOT(remove_ContentLoading);
  CRV_WV_SLOT(add_SourceChanged);
  CRV_WV_SLOT(remove_SourceChanged);
  CRV_WV_SLOT(add_HistoryChanged);
  CRV_WV_SLOT(remove_HistoryChanged);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompletedHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_NavigationCompleted);
  // Takes the same handler type as add_NavigationStarting, whose argument interface it shares, so
  // one handler can watch both top-level and frame navigations.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_FrameNavigationStarting);
  CRV_WV_SLOT(add_FrameNavigationCompleted);
  CRV_WV_SLOT(remove_FrameNavigationCompleted);
  CRV_WV_SLOT(add_ScriptDialogOpening);
  CRV_WV_SLOT(remove_ScriptDialogOpening);
  CRV_WV_SLOT(add_PermissionRequested);
  CRV_WV_SLOT(remove_PermissionRequested);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_ProcessFailed);
  CRV_WV_SLOT(AddScriptToExecuteOnDocumentCreated);
  CRV_WV_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  CRV_WV_SLOT(ExecuteScript);
  CRV_WV_SLOT(CapturePreview);
  CRV_WV_SLOT(Reload);
  // Sends JSON text to the page; the page's messages come back the other way through
  // add_WebMessageReceived.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  CRV_WV_SLOT(PostWebMessageAsString);
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_WebMessageReceived);
  CRV_WV_SLOT(CallDevToolsProtocolMethod);
  CRV_WV_SLOT(get_BrowserProcessId);
  CRV_WV_SLOT(get_CanGoBack);
  CRV_WV_SLOT(get_CanGoForward);
  CRV_WV_SLOT(GoBack);
  CRV_WV_SLOT(GoForward);
  CRV_WV_SLOT(GetDevToolsProtocolEventReceiver);
  CRV_WV_SLOT(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_NewWindowRequested);
  CRV_WV_SLOT(add_DocumentTitleChanged);
  CRV_WV_SLOT(remove_DocumentTitleChanged);
  CRV_WV_SLOT(get_DocumentTitle);
  CRV_WV_SLOT(AddHostObjectToScript);
  CRV_WV_SLOT(RemoveHostObjectFromScript);
  CRV_WV_SLOT(OpenDevToolsWindow);
  CRV_WV_SLOT(add_ContainsFullScreenElementChanged);
  CRV_WV_SLOT(remove_ContainsFullScreenElementChanged);
  CRV_WV_SLOT(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  CRV_WV_SLOT(remove_WebResourceRequested);
  // Takes a URI pattern and a resource context; the WebResourceRequested event is raised only for
  // requests that match an added filter.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  WebResourceContext context) = 0;
  CRV_WV_SLOT(RemoveWebResourceRequestedFilter);
  CRV_WV_SLOT(add_WindowCloseRequested);
  CRV_WV_SLOT(remove_WindowCloseRequested);
};

// Only visibility, bounds, Close and the web view itself are callable; Close and get_CoreWebView2
// are the last two of its slots.
struct ICoreWebView2Controller : IUnknown {
  CRV_WV_SLOT(get_IsVisible);
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  CRV_WV_SLOT(get_Bounds);
  // Takes the rectangle by value, not through a pointer.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  CRV_WV_SLOT(get_ZoomFactor);
  CRV_WV_SLOT(put_ZoomFactor);
  CRV_WV_SLOT(add_ZoomFactorChanged);
  CRV_WV_SLOT(remove_ZoomFactorChanged);
  CRV_WV_SLOT(SetBoundsAndZoomFactor);
  CRV_WV_SLOT(MoveFocus);
  CRV_WV_SLOT(add_MoveFocusRequested);
  CRV_WV_SLOT(remove_MoveFocusRequested);
  CRV_WV_SLOT(add_GotFocus);
  CRV_WV_SLOT(remove_GotFocus);
  CRV_WV_SLOT(add_LostFocus);
  CRV_WV_SLOT(remove_LostFocus);
  CRV_WV_SLOT(add_AcceleratorKeyPressed);
  CRV_WV_SLOT(remove_AcceleratorKeyPressed);
  CRV_WV_SLOT(get_ParentWindow);
  CRV_WV_SLOT(put_ParentWindow);
  CRV_WV_SLOT(NotifyParentWindowPositionChanged);
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

// Extends the controller's vtable, so its two slots follow get_CoreWebView2. It is reached by
// QueryInterface with kIidController2, declared below.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  CRV_WV_SLOT(get_DefaultBackgroundColor);
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

// Not an EventHandler: its Invoke carries a result code and the new controller instead of a sender
// and arguments.
struct ControllerCompletedHandler : IUnknown {
  static constexpr const GUID& kIid = kIidControllerCompletedHandler;
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// CreateCoreWebView2Controller answers later, through the handler, with the controller or a
// failure code. CreateWebResourceResponse builds a response from a stream body, a status code, a
// reason phrase and a header block.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                            LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
  CRV_WV_SLOT(get_BrowserVersionString);
  CRV_WV_SLOT(add_NewBrowserVersionAvailable);
  CRV_WV_SLOT(remove_NewBrowserVersionAvailable);
};

// Receives the created environment, or a failure code, from the creation entry points declared
// below.
struct EnvironmentCompletedHandler : IUnknown {
  static constexpr const GUID& kIid = kIidEnvironmentCompletedHandler;
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                           ICoreWebView2Environment* environment) = 0;
};

#undef CRV_WV_SLOT

// An interface id that the shell asks for.
inline constexpr GUID kIidController2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

// The loader library's entry points.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data,
                                                     IUnknown* options,
                                                     EnvironmentCompletedHandler* handler);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPWSTR* version);
// The runtime client library's entry point: a flag (1), the kind of runtime (0: installed), the
// profile folder, the options (none) and the handler that receives the environment.
using ClientCreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(int flag, int runtime_kind,
                                                           LPCWSTR user_data, IUnknown* options,
                                                           EnvironmentCompletedHandler* handler);

}  // namespace crv::veltrin::webview
