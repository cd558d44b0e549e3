#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/autostart.h"
#include "shell/autostart.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using testkit::ScopedEnv;
using testkit::TempDir;

namespace {

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("HOME", (dir_ / "home").string());
    env_.set("APPIMAGE", std::nullopt);
  }
  fs::path entry() const { return dir_ / "config/autostart/quillet.desktop"; }
  std::string entry_text() const { return testkit::read_file(entry()); }
  static std::string running_executable() { return fs::read_symlink("/proc/self/exe").string(); }

  TempDir dir_;
  ScopedEnv env_;
};

std::string entry_for(const std::string& exec_line) {
  return "[Desktop Entry]\nType=Application\nName=Quillet\n" + exec_line + "\nTerminal=false\n";
}

}  // namespace

// The path is one quoted argument by the Exec rules, then the file's string escapes on top:
// what reads back is the Exec value, what the launcher then unquotes is the path.
TEST_F(Autostart, ExecQuotesThePathSoNothingOfItIsInterpreted) {
  struct Case {
    std::string path;
    std::string line;       // in the file
    std::string read_back;  // the Exec value
  };
  const Case cases[] = {
      {"/opt/quillet/quillet", R"(Exec="/opt/quillet/quillet")", R"("/opt/quillet/quillet")"},
      {R"(/home/a b/My "Q" app)", R"(Exec="/home/a b/My \\"Q\\" app")",
       R"("/home/a b/My \"Q\" app")"},
      {"/x/$HOME/`id`;rm -rf ~", R"(Exec="/x/\\$HOME/\\`id\\`;rm -rf ~")",
       R"("/x/\$HOME/\`id\`;rm -rf ~")"},
      {R"(/x/back\slash)", R"(Exec="/x/back\\\\slash")", R"("/x/back\\slash")"},
      {"/x/100%u", R"(Exec="/x/100%%u")", R"("/x/100%%u")"},
      {"/x/line\nbreak\ttab", R"(Exec="/x/line\nbreak\ttab")", "\"/x/line\nbreak\ttab\""},
      {"/x/caf\u00e9 \u65e5\u672c", "Exec=\"/x/caf\u00e9 \u65e5\u672c\"",
       "\"/x/caf\u00e9 \u65e5\u672c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(platform::write_autostart_entry(AUTOSTART_NAME, c.path));
    EXPECT_EQ(entry_text(), entry_for(c.line));
    auto read = platform::read_autostart_entry(AUTOSTART_NAME);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->value_or("(none)"), c.read_back);
  }
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));

  // A path a desktop entry cannot carry is refused, not written half-right.
  for (const std::string bad : {"/x/bell\a", "/x/bad\xFF"}) {
    auto written = platform::write_autostart_entry(AUTOSTART_NAME, bad);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("a desktop entry cannot carry its characters"),
              std::string::npos);
  }
}

TEST_F(Autostart, TheAppImageIsStartedWhenItExists) {
  const fs::path appimage = dir_ / R"(Apps/My "Quillet" $1.AppImage)";
  testkit::write_file(appimage, "");
  struct Case {
    std::optional<std::string> appimage;
    std::string program;
  };
  const Case cases[] = {
      {appimage.string(), appimage.string()},
      {(dir_ / "Apps").string(), (dir_ / "Apps").string()},  // a folder exists too
      {(dir_ / "gone.AppImage").string(), running_executable()},
      {"", running_executable()},
      {std::nullopt, running_executable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    env_.set("APPIMAGE", c.appimage);
    auto program = autostart_program();
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->string(), c.program);
  }

  env_.set("APPIMAGE", appimage.string());
  auto on = apply_autostart(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_EQ(
      entry_text(),
      entry_for(R"(Exec=")" + (dir_ / R"(Apps/My \\"Quillet\\" \\$1.AppImage)").string() + R"(")"));
}

TEST_F(Autostart, OnOffAndTheStateReadBack) {
  EXPECT_FALSE(autostart_enabled());
  // Off with no entry touches nothing.
  auto off = apply_autostart(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry().parent_path()));

  for (int round = 0; round < 2; ++round) {  // the second "on" overwrites the first
    auto on = apply_autostart(true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
  }
  EXPECT_EQ(entry_text(), entry_for("Exec=\"" + running_executable() + "\""));

  off = apply_autostart(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, EntriesOthersWroteCount) {
  struct Case {
    const char* what;
    std::string text;
    bool on;
  };
  const Case cases[] = {
      {"different command", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --flag\n",
       true},
      {"no Exec at all", "[Desktop Entry]\nName=Quillet\n", true},
      {"hidden counts as deleted", "[Desktop Entry]\nExec=quillet\nHidden = true\n", false},
      {"Hidden of another group", "[Desktop Entry]\nExec=q\n[Desktop Action x]\nHidden=true\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::write_file(entry(), c.text);
    EXPECT_EQ(autostart_enabled(), c.on);
    // Turning off removes what counts as on and leaves what does not alone.
    auto off = apply_autostart(false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    EXPECT_EQ(fs::exists(entry()), !c.on);
  }
  // Blanks around "=" are no part of the value, the string escapes are undone.
  testkit::write_file(entry(), "[Desktop Entry]\nExec = /usr/bin/other\\s--flag \n");
  auto read = platform::read_autostart_entry(AUTOSTART_NAME);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value_or("(none)"), "/usr/bin/other --flag ");
}

TEST_F(Autostart, TheFolderFollowsXdgConfigHomeElseHome) {
  env_.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  ASSERT_TRUE(apply_autostart(true));
  EXPECT_TRUE(fs::exists(dir_ / "home/.config/autostart/quillet.desktop"));
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_TRUE(autostart_enabled());
  env_.set("HOME", std::nullopt);
  auto on = apply_autostart(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(),
            "cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  EXPECT_FALSE(autostart_enabled());
}

// A link or a FIFO planted at the entry's temporary name is neither written through nor waited
// on, and the entry becomes a file of its own, not a link to the outside file.
TEST_F(Autostart, APlantedTemporaryFileIsNeitherFollowedNorWaitedOn) {
  const fs::path tmp = entry().string() + ".tmp";
  const fs::path outside = entry().parent_path().parent_path() / "outside";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    fs::create_directories(entry().parent_path());
    testkit::write_file(outside, "theirs");
    if (fifo) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0);
    } else {
      fs::create_symlink(outside, tmp);
    }
    auto on = apply_autostart(true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(testkit::read_file(outside), "theirs");
    ASSERT_TRUE(apply_autostart(false));
  }
}

TEST_F(Autostart, AFailedWriteIsTheAnswer) {
  // Something that is not a file where the entry goes: the rename onto it fails.
  fs::create_directories(entry() / "occupied");
  auto on = apply_autostart(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().rfind("cannot replace " + entry().string() + ": ", 0), 0u) << on.error();
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
  EXPECT_FALSE(autostart_enabled());
}
