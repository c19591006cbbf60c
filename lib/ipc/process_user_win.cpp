#include "ipc/process_user_win.h"

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <vector>

#include "base/wide.h"
#include "base/win_error.h"

namespace crv::ipc {

Result<std::string> process_user_sid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return fail(last_error("OpenProcessToken"));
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

}  // namespace crv::ipc
