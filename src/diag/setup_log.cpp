#include "diag/setup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/local_data_dir.h"

namespace quillet {

void append_setup_log(std::string_view message) {
  const auto folder = local_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto path = folder / "setup.log";
  // O_APPEND makes every write land at the current end, also against other processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0)
      break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void log_note(std::string_view message) {
  // One write per line, so that notes from concurrent threads do not interleave mid-line.
  std::string line = "[quillet] ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  append_setup_log(message);
}

}  // namespace quillet
