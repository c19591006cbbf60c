// Named-pipe specifics: the privilege check through the client's token and the descriptor of
// the served pipe.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/sddl.h"
#include "base/wide.h"
#include "ipc/pipe.h"
#include "ipc/pipe_test_support.h"

namespace crv::ipc {
namespace {

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

std::string testing::first_instance_gap() {
  return under_wine() ? "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE" : "";
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing::bytes_of;
using testing::must;
using testing::read_exact;
using testing::run_test;
using testing::unique_pipe_name;
using testing::write_all;
using testing::yield_a_few_times;

bool member_of(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return CreateWellKnownSid(type, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

TEST(PipeWinTest, PeerIsPrivilegedReadsTheClientsTokenAndLeavesTheThreadItself) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, {}));
    auto client = must(open_pipe(executor, name));
    auto server = must(co_await listener->accept());
    // The system lets a server take the client's identity only after reading from it.
    co_await write_all(*client, bytes_of("?"));
    co_await read_exact(*server, 1);

    // The client is this process, so its token's answer is this process's own.
    const bool expected = member_of(WinBuiltinAdministratorsSid) || member_of(WinLocalSystemSid);
    EXPECT_EQ(must(server->peer_is_privileged()), expected);
    EXPECT_FALSE(must(client->peer_is_privileged()));

    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN)) << "still impersonating";
  }());
}

TEST(PipeWinTest, AListenerAtItsInstanceLimitTakesClientsAgainOnceOneLeaves) {
  asio::io_context io;
  bool over_limit_refused = false;
  run_test(io, [](bool& over_limit_refused) -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, PipeSecurity{.max_instances = 2}));
    auto first_client = must(open_pipe(executor, name));
    auto first = must(co_await listener->accept());
    // The second client takes the waiting instance; no third one can be made for the next.
    auto second_client = must(open_pipe(executor, name));
    auto second = co_await listener->accept();
    over_limit_refused = !second.has_value();
    if (!over_limit_refused) co_return;
    EXPECT_TRUE(co_await testing::ends(*second_client));

    // Once a client is cut loose, the next accept makes a waiting instance again, even while
    // that client keeps its handle.
    first->disconnect();
    auto [third, third_client] =
        co_await (listener->accept() && [&]() -> awaitable<Result<std::unique_ptr<PipeStream>>> {
          co_await yield_a_few_times();
          co_return open_pipe(executor, name);
        }());
    auto server = must(std::move(third));
    auto client = must(std::move(third_client));
    co_await write_all(*client, bytes_of("again"));
    EXPECT_EQ(co_await read_exact(*server, 5), bytes_of("again"));
  }(over_limit_refused));
  EXPECT_TRUE(over_limit_refused);
}

struct Dacl {
  bool is_protected = false;
  DWORD aces = 0;
};

// The DACL of the instance that waits under `name`, read through a handle of its own.
Dacl waiting_instance_dacl(const std::string& name) {
  const std::wstring wide_name = widen(name);
  HANDLE handle =
      CreateFileW(wide_name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  Dacl result;
  if (handle == INVALID_HANDLE_VALUE) return result;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  if (error == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.is_protected = (control & SE_DACL_PROTECTED) != 0;
    result.aces = dacl != nullptr ? dacl->AceCount : 0;
    LocalFree(descriptor);
  }
  CloseHandle(handle);
  return result;
}

TEST(PipeWinTest, TheWaitingInstanceCarriesTheDescriptor) {
  auto machine = must(security_attributes_from_sddl(kMachinePipeSddl));
  asio::io_context io;
  run_test(io, [&machine]() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, PipeSecurity{&machine}));
    const Dacl first = waiting_instance_dacl(name);
    // That handle took the first instance and has gone; the one waiting now was made by accept.
    auto server = must(co_await listener->accept());
    const Dacl next = waiting_instance_dacl(name);
    for (const Dacl& dacl : {first, next}) {
      EXPECT_TRUE(dacl.is_protected);
      EXPECT_EQ(dacl.aces, 3u);
    }
  }());
}

// Everyone gets what the machine pipe gives interactive users: this process may then use the
// pipe as a client but not serve it.
TEST(PipeWinTest, DataRightsOpenThePipeButMakeNoInstanceOfIt) {
  auto data_only = must(security_attributes_from_sddl("D:P(A;;0x12008b;;;WD)"));
  asio::io_context io;
  bool opened = false;
  DWORD instance_error = ERROR_SUCCESS;  // of making another instance
  run_test(
      io,
      [](SecurityDescriptor& data_only, bool& opened, DWORD& instance_error) -> awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        const std::string name = unique_pipe_name();
        auto listener = must(listen_pipe(executor, name, PipeSecurity{&data_only}));
        auto client = open_pipe(executor, name);
        opened = client.has_value();
        const std::wstring wide_name = widen(name);
        HANDLE instance = CreateNamedPipeW(wide_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                           PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
        instance_error = instance == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
      }(data_only, opened, instance_error));
  EXPECT_TRUE(opened);
  if (instance_error == ERROR_SUCCESS && under_wine()) {
    GTEST_SKIP() << "Wine does not check FILE_CREATE_PIPE_INSTANCE on a pipe";
  }
  EXPECT_EQ(instance_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace crv::ipc
