/*
 * Runs other programs in three ways: to the end with their output collected, detached and
 * forgotten, or as a watched child that writes to log files. The first two go through posix_spawn,
 * the third through fork, and each needs an absolute program path, which `find_tool` can supply
 * from PATH. A `WatchedChild` holds the pid until one wait has reaped the child; after that the
 * pid is -1, and its methods refuse or do nothing. Its destructor kills a child that is still
 * running.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"

extern char** environ;

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // Safe to repeat, also on a pipe that never opened: -1 marks an end that is not open.
  void close_all() {
    for (int& f : fd) {
      if (f >= 0) {
        ::close(f);
      }
      f = -1;
    }
  }
};

std::vector<std::string> child_environment(const ProcessSpec& job) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& [k, v] : job.extra_env) {
      // The "=" keeps the match to whole names: an override of PATH drops "PATH=/bin" but leaves
      // "PATHS=x" alone.
      if (entry.rfind(k + "=", 0) == 0) {
        overridden = true;
      }
    }
    if (!overridden) {
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [k, v] : job.extra_env) {
    env.push_back(k + "=" + v);
  }
  return env;
}

// The pointers lead into `items`, which must stay alive and unchanged until the spawn or exec is
// done. The closing null is how the callee finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& job) {
  if (!job.program.is_absolute()) {
    return make_error("start " + job.program.string() + ": the program path is not absolute");
  }
  Pipe out, err;
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!out.open() || !err.open() || devnull < 0) {
    // Taken before the closes below, which may overwrite errno.
    int e = errno;
    out.close_all();
    err.close_all();
    if (devnull >= 0) {
      ::close(devnull);
    }
    return make_error("start " + job.program.string() + ": " + errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  if (job.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, job.working_dir->c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out can end the child together with anything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group numbered like the child's pid, which is what lets `kill(-pid)` reach
  // it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec, so without this the child would start with whatever the calling
  // thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<std::string> argv_s{job.program.string()};
  argv_s.insert(argv_s.end(), job.args.begin(), job.args.end());
  auto env_s = child_environment(job);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, job.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  ::close(out.fd[1]);
  // Our copies of the write ends have to go, or the reads below would never see the end of the
  // stream. The -1 keeps `close_all` from closing the same number twice.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) {
    out.close_all();
    err.close_all();
    return make_error("start " + job.program.string() + ": " + errno_text(rc));
  }

  ProcessOutput result;
  const auto started = std::chrono::steady_clock::now();
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  int open_streams = 2;
  char buf[16384];
  // Both pipes are drained together: reading one to its end first could leave the child stuck
  // writing into the other once that is full.
  while (open_streams > 0) {
    int wait_ms = -1;
    if (job.time_limit) {
      // With a limit of 500 ms and 120.7 ms gone, the cast gives 120 and poll waits up to 380 ms.
      // A poll that runs out marks no stream ready, so the next pass comes here again and ends the
      // group.
      auto left = *job.time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor, so a finished stream stays in the array as -1. A hang-up
      // can come with data still in the pipe, so it leads to a read, and only a read of 0 ends the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string_view chunk(buf, static_cast<std::size_t>(got));
        (i == 0 ? result.out : result.err).append(chunk);
        // The callback runs on this thread, and its chunk points into `buf`, which the next read
        // overwrites.
        const auto& cb = i == 0 ? job.on_stdout : job.on_stderr;
        if (cb) {
          cb(chunk);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Streams are still open here only after a time-out or a failed poll.
  for (auto& f : fds) {
    if (f.fd >= 0) {
      ::close(f.fd);
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// A name with a slash is not searched for: it must be an absolute path that can be executed.
std::optional<fs::path> find_tool(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    fs::path p(name);
    if (p.is_absolute() && ::access(p.c_str(), X_OK) == 0) {
      return p;
    }
    return std::nullopt;
  }
  auto path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // For "/a:/b" (size 5) the entries start at 0 and 3; the last one ends at 5, which sets `start`
  // to 6 and stops the loop.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    fs::path dir(path.substr(start, end - start));
    // Relative PATH entries would make the tool depend on the working directory: skip them.
    if (dir.is_absolute()) {
      auto candidate = dir / name;
      std::error_code ec;
      // The file type is checked too because a directory can pass the X_OK test.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Success means only that the program was started; its exit status is dropped. It gets a session
// of its own, apart from our terminal, and keeps our stderr.
Status spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) {
    return make_error("start " + program.string() + ": the program path is not absolute");
  }
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return make_error("start " + program.string() + ": " + errno_text(rc));
  }
  // Reap it in the background so it never lingers as a zombie.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<WatchedChild> WatchedChild::start(const ProcessSpec& job, const fs::path& output) {
  return start(job, output, output);
}

// The log files must exist already, since they are opened without O_CREAT, and a symbolic link as
// the last part of the path is refused. Of `job` only the program, arguments and extra environment
// count here.
Result<WatchedChild> WatchedChild::start(const ProcessSpec& job, const fs::path& output,
                                         const fs::path& error_output) {
  if (!job.program.is_absolute()) {
    return make_error("start " + job.program.string() + ": the program path is not absolute");
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both streams share one open file, so their lines interleave in the order they were written.
  const int log = ::open(output.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  const int err_log = error_output == output ? ::fcntl(log, F_DUPFD_CLOEXEC, 0)
                                             : ::open(error_output.c_str(),
                                                      O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (devnull < 0 || log < 0 || err_log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {devnull, log, err_log, report[0], report[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return make_error(errno_text(e));
  }
  // Everything that allocates memory is built before the fork, because another thread may hold the
  // allocator's lock at that moment and the child could then never get it.
  std::vector<std::string> argv_s{job.program.string()};
  argv_s.insert(argv_s.end(), job.args.begin(), job.args.end());
  auto env_s = child_environment(job);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  const pid_t parent = ::getpid();

  // fork rather than posix_spawn: the child must die with us. A download tool that outlived a
  // killed setup would go on writing into the partial file that the next setup continues.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl. If ours went between fork
    // and prctl, the child has a new parent by now and leaves by itself.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(err_log, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved before the closes can change it.
  const int fork_errno = errno;
  ::close(devnull);
  ::close(log);
  ::close(err_log);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return make_error(errno_text(fork_errno));
  }
  // The exec either happened (the pipe closes with nothing in it) or failed with its errno.
  int exec_errno = 0;
  // The read returns 0 once exec has closed the child's write end; ours had to be closed first, or
  // it would wait for ever.
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The child exits right after reporting, so it is reaped here and no `WatchedChild` is made for
  // it.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return make_error(errno_text(exec_errno));
  }
  return WatchedChild(pid);
}

WatchedChild::WatchedChild(WatchedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), end_signal_(other.end_signal_) {}

// Forgetting the pid matters as soon as the child is reaped: the kernel may give the number to
// another process, which a later kill would hit.
void WatchedChild::reaped(int status) {
  pid_ = -1;
  end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

WatchedChild::~WatchedChild() {
  kill_and_wait();
}

// An empty optional means still running. The exit code is handed out once, as -1 if a signal ended
// the child; later calls answer an error.
Result<std::optional<int>> WatchedChild::poll() {
  if (pid_ < 0) {
    return make_error("the child has already ended");
  }
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return make_error(errno_text(errno));
  }
  if (got == 0) {
    return std::optional<int>();
  }
  reaped(status);
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void WatchedChild::wait_for(std::chrono::milliseconds limit) {
  if (pid_ < 0) {
    return;
  }
  // A process descriptor becomes readable when the child ends (a zombie counts), without
  // reaping it, so `poll` still gets its exit code.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Without a process descriptor the whole limit is slept through, even if the child ends sooner.
  if (fd < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  pollfd ended{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as nothing. Only an
    // interrupted poll goes round again, with the time that remains.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&ended, 1, static_cast<int>(left.count())) >= 0 ||
        errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}

// The first kill takes the child's whole group, the second the child itself should it lead no such
// group. SIGKILL cannot be caught, so the wait that follows has an end to wait for.
void WatchedChild::kill_and_wait() {
  if (pid_ < 0) {
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

// Signals the child alone, not its group, and does not reap it: `poll` still has to collect the
// exit code.
Status WatchedChild::ask_to_end() {
  if (pid_ < 0) {
    return make_error("the child has already ended");
  }
  if (::kill(pid_, SIGTERM) != 0) {
    return make_error(errno_text(errno));
  }
  return {};
}

}  // namespace quillet::platform
