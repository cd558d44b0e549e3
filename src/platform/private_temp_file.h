#pragma once
// A temporary file that nobody else can have prepared or can swap: it lives in a fresh folder
// that only this user can enter, and is created there exclusively. Both go when it is destroyed.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

class PrivateTempFile {
 public:
  // "<stem>-XXXXXX" in the system's temporary folder (mode 0700), holding the empty file `name`.
  // Fails with the system's text.
  static Result<PrivateTempFile> create(const std::string& stem, const std::string& name);

  PrivateTempFile(PrivateTempFile&& other) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::filesystem::path& path() const { return file_; }

 private:
  PrivateTempFile(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}

  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace quillet::platform
