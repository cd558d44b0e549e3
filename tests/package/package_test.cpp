// The Debian package as a user gets it: scripts/package makes it from this build, lintian reads
// it, dpkg installs it on this machine, an ordinary user starts the installed program from
// /usr/bin on a desktop of the test's own (the web engine's sandbox on, as outside a test), and
// dpkg removes it again, leaving nothing of it behind.
//
// Installing is machine-wide: the test needs root, holds the "system_packages" lock of this ctest
// run and a file lock against a run from another build folder, and removes the package and its
// user whatever happens. It refuses to run where quillet is installed already.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_rig.h"
#include "e2e_rig.h"
#include "platform/process.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto START_LIMIT = 90s;
constexpr const char* USER = "quillet-pkg";

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran run(const std::string& tool, const std::vector<std::string>& args,
        std::chrono::seconds limit = 300s, const EnvList& env = {}) {
  const auto program = tool.find('/') == std::string::npos ? platform::find_tool(tool)
                                                           : std::optional<fs::path>(tool);
  if (!program) {
    return {.code = -1, .err = tool + " is not installed (scripts/bootstrap installs it)"};
  }
  auto done = platform::run_process(
      {.program = *program, .args = args, .extra_env = env, .time_limit = limit});
  if (!done) {
    return {.code = -1, .err = done.error()};
  }
  return {done->exit_code, done->out, done->err};
}

std::string said(const Ran& r) {
  return "exit " + std::to_string(r.code) + "\n" + r.out + r.err;
}

bool installed() {
  const Ran r = run("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", "quillet"});
  return r.code == 0 && r.out.rfind("ii", 0) == 0;
}

// apt-get rather than dpkg alone: it waits for the package database while another install
// on the machine holds it, and --no-download keeps it to what this machine already has.
Ran apt(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-o", "DPkg::Lock::Timeout=600", "-y", "-q"};
  all.insert(all.end(), args.begin(), args.end());
  return run("apt-get", all, 900s, {{"DEBIAN_FRONTEND", "noninteractive"}});
}

// The package's entries as `dpkg-deb -c` lists them: path (without the leading ".") to the
// mode column and, for a link, its target.
struct Entry {
  std::string mode, owner, target;
};
std::map<std::string, Entry> listing(const fs::path& deb) {
  std::map<std::string, Entry> entries;
  const Ran r = run("dpkg-deb", {"-c", deb.string()});
  std::istringstream lines(r.out);
  const std::regex line(R"((\S+) (\S+) +\d+ \S+ \S+ \.(/\S*?)/?(?: -> (\S+))?)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      entries[m[3]] = {m[1], m[2], m[4]};
    }
  }
  return entries;
}

// The one ordinary user the installed program runs as, with a home and a runtime folder of its
// own; removed with them at the end.
class DesktopUser {
 public:
  DesktopUser() : home_(root_ / "home"), runtime_(root_ / "run") {
    fs::permissions(root_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Left by a run that was killed: its processes ended with it.
    (void)run("userdel", {USER});
    const Ran made = run("useradd", {"--no-create-home", "--home-dir", home_.string(), "--shell",
                                     "/usr/sbin/nologin", "--user-group", USER});
    if (made.code != 0) {
      throw std::runtime_error("useradd " + std::string(USER) + ": " + said(made));
    }
    uid_ = std::stoi(run("id", {"-u", USER}).out);
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  ~DesktopUser() { (void)run("userdel", {USER}); }

  // Gives the user what was written into its home as root.
  void own_home() {
    (void)run("chown", {"-R", std::string(USER) + ":" + USER, home_.string(), runtime_.string()});
  }

  const fs::path& home() const { return home_; }
  int uid() const { return uid_; }

  // The command line that runs `program` as this user with the environment of a desktop
  // session on `display`, nothing else of this process's: no sandbox switch, no test folders.
  std::vector<std::string> as_user(const std::string& display, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const EnvList& extra = {}) const {
    std::vector<std::string> all = {
        "--reuid=" + std::string(USER), "--regid=" + std::string(USER), "--init-groups", "--",
        "/usr/bin/env", "-i", "HOME=" + home_.string(), "USER=" + std::string(USER),
        "LOGNAME=" + std::string(USER), "PATH=/usr/bin:/bin", "DISPLAY=" + display,
        "XDG_RUNTIME_DIR=" + runtime_.string(), "QT_QPA_PLATFORM=xcb",
        // No session bus here: Qt would wait for one that never answers.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "no-bus").string(),
        "OMP_WAIT_POLICY=PASSIVE"};
    for (const auto& [name, value] : extra) {
      all.push_back(name + "=" + value);
    }
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

 private:
  TempDir root_;
  fs::path home_, runtime_;
  int uid_ = -1;
};

// A /proc file, empty when its process has gone meanwhile.
std::string proc_file(int pid, const std::string& name) {
  try {
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
  } catch (const std::exception&) {
    return "";
  }
}

// The processes of `uid` whose command line holds `part`.
std::vector<int> processes_of(int uid, const std::string& part) {
  std::vector<int> pids;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string status = proc_file(std::stoi(name), "status");
    std::smatch m;
    if (!std::regex_search(status, m, std::regex(R"(\nUid:\t(\d+))")) || std::stoi(m[1]) != uid) {
      continue;
    }
    std::string cmdline = proc_file(std::stoi(name), "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The page `file` in its window on the screen, as the end-to-end tests check it: the page's own
// rendering over the web engine's debugging port set against the X server's picture of the window
// (a blank, black or half-painted window fails), both kept as `name`.png and `name`.screen.png.
// A failure says what the app logged (`log`) meanwhile.
void expect_on_screen(const std::string& cdp_url, const std::string& file, const std::string& name,
                      const fs::path& log) {
  const fs::path dir = QUILLET_SCREENSHOTS;
  fs::create_directories(dir);
  const Ran shot = run(QUILLET_NODE,
                       {(fs::path(QUILLET_E2E_SCRIPTS) / "screenshot.mjs").string(), cdp_url,
                        dir.string(), file, name},
                       120s, {{"QUILLET_SCREEN_CHECK", QUILLET_SCREEN_CHECK}});
  EXPECT_EQ(shot.code, 0) << said(shot) << "\n--- the app's log ---\n" << read_file(log);
}

// Held while the package is installed: a second run of this test on the machine (from another
// build folder, outside this ctest run) waits instead of installing over this one.
class MachineLock {
 public:
  MachineLock() {
    std::error_code ec;
    fs::create_directories("/run/lock", ec);
    fd_ = ::open("/run/lock/quillet-package-test", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      throw std::runtime_error("cannot lock /run/lock/quillet-package-test");
    }
  }
  ~MachineLock() { ::close(fd_); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new TempDir();
    const Ran made =
        run(QUILLET_SOURCE_DIR "/scripts/package",
            {"--no-build", "--build-dir", QUILLET_BUILD_DIR, "--out", out_->path().string()});
    std::istringstream lines(made.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        deb_ = line;
      }
    }
    made_ = new std::string(said(made));
    if (made.code != 0) {
      deb_.clear();
    }
  }
  static void TearDownTestSuite() {
    delete out_;
    delete made_;
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "scripts/package failed: " << *made_; }

  static inline TempDir* out_ = nullptr;
  static inline std::string* made_ = nullptr;
  static inline fs::path deb_;
};

// Every file of the desktop app, and nothing else: path, mode, and where a link points.
const std::map<std::string, Entry> FILES = {
    {"/usr/bin/quillet", {"lrwxrwxrwx", "root/root", "../lib/quillet/quillet"}},
    {"/usr/lib/quillet/quillet", {"-rwxr-xr-x", "root/root", ""}},
    {"/usr/lib/quillet/resources/ggml-silero-v6.2.0.bin", {"-rw-r--r--", "root/root", ""}},
    // The tensor library's processor code, a module for each processor level from AVX2 up.
    {"/usr/lib/quillet/processor-code/libggml-cpu-haswell.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-alderlake.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-skylakex.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-cannonlake.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-cascadelake.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-icelake.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-cooperlake.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-zen4.so", {"-rw-r--r--", "root/root", ""}},
    {"/usr/lib/quillet/processor-code/libggml-cpu-sapphirerapids.so",
     {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/applications/dev.brannoc.quillet.desktop", {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/metainfo/dev.brannoc.quillet.metainfo.xml", {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/icons/hicolor/32x32/apps/dev.brannoc.quillet.png",
     {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/icons/hicolor/128x128/apps/dev.brannoc.quillet.png",
     {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/icons/hicolor/128x128@2/apps/dev.brannoc.quillet.png",
     {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/icons/hicolor/512x512/apps/dev.brannoc.quillet.png",
     {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/man/man1/quillet.1.gz", {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/doc/quillet/copyright", {"-rw-r--r--", "root/root", ""}},
    {"/usr/share/doc/quillet/changelog.gz", {"-rw-r--r--", "root/root", ""}},
};

TEST_F(Package, HoldsTheDesktopAppAndLintianFindsNoFault) {
  std::map<std::string, Entry> files;
  for (const auto& [path, entry] : listing(deb_)) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    if (entry.mode[0] == 'd') {
      EXPECT_EQ(entry.mode, "drwxr-xr-x") << path;
    } else {
      files[path] = entry;
    }
  }
  EXPECT_EQ(files.size(), FILES.size());
  for (const auto& [path, want] : FILES) {
    SCOPED_TRACE(path);
    ASSERT_EQ(files.count(path), 1u) << run("dpkg-deb", {"-c", deb_.string()}).out;
    EXPECT_EQ(files[path].mode, want.mode);
    EXPECT_EQ(files[path].target, want.target);
  }

  // Errors and warnings fail; the informational notes are printed with the rest.
  const Ran lintian =
      run("lintian", {"--fail-on", "error,warning", "--display-info", deb_.string()});
  std::cout << "lintian " << deb_.filename().string() << ":\n" << lintian.out << lintian.err;
  EXPECT_EQ(lintian.code, 0) << said(lintian);
  EXPECT_THAT(lintian.out, ::testing::Not(::testing::ContainsRegex("(^|\n)[EW]: "))) << lintian.out;

  // The libraries it links come from Debian's packages, found from the executable itself.
  const Ran depends = run("dpkg-deb", {"-f", deb_.string(), "Depends"});
  for (const char* library : {"libqt6webenginewidgets6", "libqt6webenginecore6-bin", "libc6",
                              "librtaudio6", "libicu72", "curl | wget"}) {
    EXPECT_THAT(depends.out, HasSubstr(library));
  }
}

TEST_F(Package, InstalledItRunsAsAnOrdinaryUserAndLeavesNothingWhenRemoved) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "installing a package needs root";
  }
  MachineLock lock;
  ASSERT_FALSE(installed()) << "quillet is installed on this machine already; this test installs "
                               "and removes it: remove it first (apt remove quillet)";
  const auto entries = listing(deb_);
  std::set<std::string> there_before;
  for (const auto& [path, unused] : entries) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
      there_before.insert(path);
    }
  }

  // Removed whatever happens below.
  struct Uninstall {
    ~Uninstall() {
      if (installed()) {
        (void)apt({"remove", "quillet"});
      }
    }
  } uninstall;
  // Everything it depends on is on this machine already: nothing else is installed with it.
  const Ran plan = apt({"install", "--simulate", "--no-install-recommends", deb_.string()});
  ASSERT_EQ(plan.code, 0) << said(plan);
  std::smatch other;
  ASSERT_FALSE(std::regex_search(plan.out, other, std::regex(R"((^|\n)Inst (?!quillet )\S+)")))
      << "a dependency is missing on this machine: " << plan.out;
  const Ran install = apt({"install", "--no-install-recommends", deb_.string()});
  ASSERT_EQ(install.code, 0) << said(install);
  ASSERT_TRUE(installed());
  ASSERT_EQ(fs::read_symlink("/usr/bin/quillet"), "../lib/quillet/quillet");

  // The menu entry and the AppStream data, as the desktop's tools read them.
  const Ran desktop =
      run("desktop-file-validate", {"/usr/share/applications/dev.brannoc.quillet.desktop"});
  EXPECT_EQ(desktop.code, 0) << said(desktop);
  EXPECT_EQ(desktop.out + desktop.err, "");
  const std::string menu_entry = read_file("/usr/share/applications/dev.brannoc.quillet.desktop");
  for (const char* line :
       {"\nExec=quillet\n", "\nIcon=dev.brannoc.quillet\n", "\nActions=Dictate;\n",
        "\n[Desktop Action Dictate]\nName=Dictate\nExec=quillet --toggle\n"}) {
    EXPECT_THAT(menu_entry, HasSubstr(line));
  }
  const Ran metainfo =
      run("appstreamcli", {"validate", "--no-net", "--pedantic",
                           "/usr/share/metainfo/dev.brannoc.quillet.metainfo.xml"});
  EXPECT_EQ(metainfo.code, 0) << said(metainfo);

  // The manual page says what the usage text says, and man reads it without a complaint.
  const Ran usage = run(QUILLET_BINARY, {"--help"});
  const Ran man = run("man", {"--warnings", "/usr/share/man/man1/quillet.1.gz"}, 60s,
                      {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", ""}, {"PAGER", "cat"}});
  EXPECT_EQ(man.err, "");
  EXPECT_THAT(man.out, HasSubstr("quillet - system-wide offline dictation"));
  for (const char* command : {"quillet --toggle", "quillet --show-widget", "quillet --status",
                              "quillet --autostart on|off", "quillet --setup-stt [--with-model]",
                              "provision the speech engine (installers run this)"}) {
    EXPECT_THAT(man.out, HasSubstr(command));
  }

  // The licences of everything it carries.
  const std::string copyright = read_file("/usr/share/doc/quillet/copyright");
  std::istringstream licences(QUILLET_BUNDLED_LICENCES);
  for (std::string file; std::getline(licences, file, '|');) {
    EXPECT_THAT(copyright, HasSubstr(read_file(file))) << file;
  }
  // The Wayland protocols' generated code is compiled in: their notices, as each file has them.
  for (const char* protocol : {"wlr-data-control-unstable-v1", "virtual-keyboard-unstable-v1"}) {
    std::istringstream xml(read_file(fs::path(QUILLET_SOURCE_DIR) / "src/platform/linux/protocols" /
                                     (std::string(protocol) + ".xml")));
    int notice_lines = 0;
    for (std::string line;
         std::getline(xml, line) && line.find("</copyright>") == std::string::npos;) {
      if (line.rfind("    Copyright ", 0) == 0 || line.rfind("    THE ", 0) == 0) {
        EXPECT_THAT(copyright, HasSubstr(line.substr(4) + "\n")) << protocol;
        ++notice_lines;
      }
    }
    EXPECT_GE(notice_lines, 2) << protocol;
    EXPECT_THAT(copyright, HasSubstr("The Wayland protocol " + std::string(protocol)));
  }
  // Nothing that is not compiled in.
  EXPECT_THAT(copyright, ::testing::Not(HasSubstr("httplib")));

  // A desktop of the test's own, the user's settings with a port of this test's, and a speech
  // model in the user's models folder: without one the app would start fetching the default
  // model from the internet, and the pages would show how that goes instead of the app at rest.
  AppRig rig;
  DesktopUser user;
  {
    ScopedEnv config("APPDATA", (user.home() / ".config").string());
    rig.write_settings([](Settings& s) { s.model = E2E_MODEL_ID; });
  }
  const fs::path models = user.home() / ".local" / "share" / "quillet" / "models";
  fs::create_directories(models);
  fs::copy_file(QUILLET_TEST_MODEL_MICRO_PATH,
                models / (std::string("ggml-") + E2E_MODEL_ID + ".bin"));
  user.own_home();
  const std::string display = rig.x().display();
  const auto as_user = [&](const std::vector<std::string>& args) {
    return run("setpriv", user.as_user(display, "/usr/bin/quillet", args), 120s);
  };

  const Ran help = as_user({"--help"});
  EXPECT_EQ(help.code, 0) << said(help);
  EXPECT_EQ(help.out, usage.out);

  // Its pages open to the end-to-end tests' page scripts on a debugging port of this test's.
  const ReservedPort cdp_port;
  const std::string cdp_address = "127.0.0.1:" + std::to_string(cdp_port.port());
  const std::string cdp_url = "http://" + cdp_address;
  const fs::path log = rig.x().dir() / "installed.log";
  auto app = std::make_unique<BackgroundProgram>(
      "setpriv",
      user.as_user(display, "/usr/bin/quillet", {},
                   {{"QTWEBENGINE_REMOTE_DEBUGGING", cdp_address}}),
      EnvList{}, "/dev/null", log);
  rig.send_requests_as(USER);
  ASSERT_TRUE(rig.wait_for_endpoint(START_LIMIT)) << read_file(log);
  ASSERT_TRUE(rig.wait_mapped("Quillet", true, START_LIMIT)) << read_file(log);
  expect_on_screen(cdp_url, "widget.html", "installed-widget", log);
  EXPECT_THAT(read_file(log), ::testing::Not(HasSubstr("voice-activity model missing")));
  // It found the model where the user's models go: nothing is fetched.
  const auto engine = rig.request_json("GET", "/status");
  ASSERT_TRUE(engine) << read_file(log);
  EXPECT_EQ((*engine)["engine"], nlohmann::json({{"model", E2E_MODEL_ID}, {"modelReady", true}}))
      << engine->dump();
  EXPECT_FALSE((*engine)["setup"].value("running", true)) << engine->dump();
  EXPECT_THAT(read_file(log), ::testing::Not(HasSubstr("speech engine setup in the background")));

  // The pages run in the web engine's sandbox: each renderer under a system-call filter, in a
  // user namespace of its own.
  std::vector<int> renderers;
  ASSERT_TRUE(wait_until(
      [&] { return !(renderers = processes_of(user.uid(), "--type=renderer")).empty(); }, 30s));
  const auto own_namespace = fs::read_symlink("/proc/" + std::to_string(app->pid()) + "/ns/user");
  for (const int pid : renderers) {
    SCOPED_TRACE("renderer " + std::to_string(pid));
    EXPECT_THAT(read_file("/proc/" + std::to_string(pid) + "/status"),
                HasSubstr("\nSeccomp:\t2\n"));
    EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/user"), own_namespace);
    EXPECT_THAT(read_file("/proc/" + std::to_string(pid) + "/cmdline"),
                ::testing::Not(HasSubstr("--no-sandbox")));
  }

  // The settings window on the screen.
  ASSERT_TRUE(rig.request("POST", "/windows/settings")) << read_file(log);
  ASSERT_TRUE(rig.wait_mapped("Quillet Settings", true, START_LIMIT)) << read_file(log);
  expect_on_screen(cdp_url, "settings.html", "installed-settings", log);

  // The command line of the installed program answers from the running one.
  const Ran status = as_user({"--status"});
  ASSERT_EQ(status.code, 0) << said(status);
  const auto reply = nlohmann::json::parse(status.out, nullptr, false);
  const auto direct = rig.request_json("GET", "/status");
  ASSERT_TRUE(reply.is_object()) << status.out;
  ASSERT_TRUE(direct);
  EXPECT_EQ(reply["phase"], (*direct)["phase"]);
  EXPECT_EQ(reply["engine"], (*direct)["engine"]);
  EXPECT_TRUE(reply["phase"].is_string()) << status.out;

  // Start with the computer: the entry starts the installed program, not a build tree's.
  const Ran on = as_user({"--autostart", "on"});
  EXPECT_EQ(on.out, "autostart enabled\n") << said(on);
  EXPECT_THAT(read_file(user.home() / ".config" / "autostart" / "quillet.desktop"),
              HasSubstr("\nExec=\"/usr/lib/quillet/quillet\"\n"));
  const Ran off = as_user({"--autostart", "off"});
  EXPECT_EQ(off.out, "autostart disabled\n") << said(off);

  EXPECT_EQ(app->stop(), -SIGTERM) << read_file(log);
  app.reset();

  // Removed, nothing of it is left: every path it brought is gone, every one it found stays.
  const Ran remove = apt({"remove", "quillet"});
  ASSERT_EQ(remove.code, 0) << said(remove);
  EXPECT_FALSE(installed());
  const Ran state = run("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", "quillet"});
  EXPECT_TRUE(state.code != 0 || state.out.rfind("un", 0) == 0) << said(state);
  for (const auto& [path, unused] : entries) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), there_before.count(path) == 1) << path;
  }
}

}  // namespace
}  // namespace quillet::testkit
