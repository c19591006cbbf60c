#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <vector>

#include "base/sddl.h"
#include "base/wide.h"
#include "base/win_error.h"
#include "crv-agent/ipc/pipe_security.h"

namespace crv::ipc {

namespace {

// The SID of the account this process runs as, in its "S-1-..." form.
Result<std::string> process_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(last_error("OpenProcessToken"));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size == 0 ? 1 : size);
  const bool got = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const Error failure = last_error("GetTokenInformation");
  CloseHandle(token);
  if (!got) return fail(failure);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(last_error("ConvertSidToStringSidW"));
  }
  std::string sid = narrow(text);
  LocalFree(text);
  return sid;
}

}  // namespace

Result<std::string> agent_pipe_sddl(bool machine) {
  if (machine) return std::string(kMachinePipeSddl);
  auto sid = process_user_sid();
  if (!sid) return fail(std::move(sid.error()));
  return "D:P(A;;GA;;;SY)(A;;GA;;;" + *sid + ")";
}

}  // namespace crv::ipc
