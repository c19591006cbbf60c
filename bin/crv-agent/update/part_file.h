// The file an installer downloads into: created (or truncated) for writing, written in pieces and
// flushed to the disk before it is checked.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace crv {

class PartFile {
 public:
  // Creates the file, replacing one of that name (truncated to zero).
  static Result<PartFile> create(const std::filesystem::path& path);
  PartFile(PartFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();

  Result<void> write(std::string_view bytes);
  // Writes what is buffered and asks the system to put it on the disk.
  Result<void> flush_to_disk();
  void close();

 private:
  explicit PartFile(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace crv
