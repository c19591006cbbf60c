/*
 * Windows file I/O with the same contract as the POSIX version. read_file opens with full sharing
 * and reads in 16384-byte chunks. write_file_atomically creates a new, unshared temporary beside
 * the target, writes it in chunks, flushes and closes it, then replace_file moves it over the
 * target with write-through. The access argument has no effect here.
 */
#include <windows.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/wide.h"
#include "base/win_error.h"

namespace crv {

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  // Full sharing lets other processes read, write or delete the file while it is being read.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A missing folder on the way means a missing file, as ENOENT does on Linux.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    // The Win32 code is stored in its HRESULT form.
    return fail(Error::os("CreateFileW", hresult_from_win32(code)));
  }
  std::string out;
  char buf[16384];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) {
      const Error e = last_error("ReadFile");
      CloseHandle(file);
      return fail(e);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(file);
  return std::optional<std::string>(std::move(out));
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH: the call returns only once the rename is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error("MoveFileExW"));
  }
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FileAccess /*access*/) {
  const auto temp = path.parent_path() /
                    (L"." + path.filename().wstring() + L".tmp-" +
                     widen(to_hex(crypto::as_bytes(crypto::random_array<6>()))));
  // CREATE_NEW fails on an existing name, and share mode 0 keeps others from opening the temporary
  // while it is written.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error("CreateFileW"));
  // Closes the temporary file and removes it; the error is taken before either call.
  auto abandon = [&](const char* call) {
    const Error e = last_error(call);
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(e);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a DWORD length, so each call writes at most 1 << 30 = 1073741824 bytes. For
    // example, 3 GiB goes out in three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return abandon("WriteFile");
    p += written;
    left -= written;
  }
  // The data is on disk before the rename exposes it.
  if (!FlushFileBuffers(file)) return abandon("FlushFileBuffers");
  if (!CloseHandle(file)) {
    // The handle is not closed a second time here; only the temporary is removed.
    const Error e = last_error("CloseHandle");
    DeleteFileW(temp.c_str());
    return fail(e);
  }
  if (auto moved = replace_file(temp, path); !moved) {
    // The temporary is removed so a failed rename leaves just the previous file.
    DeleteFileW(temp.c_str());
    return moved;
  }
  return {};
}

}  // namespace crv
