/*
 * Windows sink that writes each line to a file opened for appending only; the handle is closed
 * when the sink is destroyed.
 */
#include <windows.h>

#include "base/log_file.h"
#include "base/win_error.h"

namespace crv::log {
namespace {

class FileSink final : public Sink {
 public:
  explicit FileSink(HANDLE file) : file_(file) {}
  ~FileSink() override { CloseHandle(file_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view line) override {
    // FILE_APPEND_DATA access makes every WriteFile land whole at the end of the file.
    DWORD written = 0;
    // The result is not checked, so a line that fails to write is dropped.
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  HANDLE file_;
};

}  // namespace

Result<std::unique_ptr<Sink>> open_shared_log_sink(const std::filesystem::path& path) {
  // CREATE_ALWAYS empties an existing file or creates a new one, and the share flags let other
  // processes read, write and delete it while it is open.
  HANDLE file = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_error("CreateFileW"));
  return std::unique_ptr<Sink>(std::make_unique<FileSink>(file));
}

}  // namespace crv::log
