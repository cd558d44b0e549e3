/*
 * Tests when a model counts as installed, which ids are refused, and where the models folder ends
 * up, using real files in temporary folders. The later tests point the per-user environment
 * variables at such folders and call choose_models_dir, which reads them anew at each call, while
 * models_dir keeps its answer for as long as the local data folder is the same. When the default
 * path is not plain ASCII, the model files move to a folder named after a digest of the old path.
 * The outcome is read back from the folders and from setup.log. The environment and working
 * directory belong to the whole process, so these tests must not run side by side in threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/catalog.h"
#include "engine/models_dir.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

namespace {

// A file of exactly `size` bytes starting with `head`; sparse, so catalogue sizes cost nothing.
void make_file(const fs::path& p, std::uintmax_t size, const std::string& head = "") {
  // The file must exist before resize_file can stretch it. The added bytes read as zeros, and a
  // `size` shorter than `head` would cut the head off.
  write_file(p, head);
  fs::resize_file(p, size);
}

// A missing log reads as empty, so a test can compare with "" to say that nothing was logged.
std::string setup_log(const fs::path& local) {
  const auto log = local / "quillet" / "setup.log";
  return fs::exists(log) ? read_file(log) : "";
}

}  // namespace

TEST(ModelsFolder, InstalledByExactSizeOrAsALargeEnoughGgmlFile) {
  TempDir dir;
  const auto& f = dir.path();
  const auto* tiny = find_catalog_model("tiny.en-q5_1");
  struct Case {
    const char* what;
    const char* id;
    std::uintmax_t size;
    std::string head;
    bool installed;
  };
  // A catalogue id is judged by size alone: one byte more or less fails even with the right magic,
  // and the right size passes without it. Another id needs more than 1000000 bytes and the GGML
  // magic, so the GGUF case is made large enough that only its header can fail.
  const Case cases[] = {
      {"catalogue, exact size", "tiny.en-q5_1", tiny->size_bytes, "", true},
      {"catalogue, one byte short", "tiny.en-q5_1", tiny->size_bytes - 1, "lmgg", false},
      {"catalogue, one byte long", "tiny.en-q5_1", tiny->size_bytes + 1, "lmgg", false},
      // Only the download checks content.
      {"catalogue, wrong content", "tiny.en-q5_1", tiny->size_bytes, "garbage", true},
      {"custom, at the floor", "custom", 1000000, "lmgg", false},
      {"custom, above the floor", "custom", 1000001, "lmgg", true},
      {"custom, not GGML", "custom", 2000000, "GGUF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = f / model_file_name(c.id);
    make_file(p, c.size, c.head);
    EXPECT_EQ(model_installed_in(f, c.id), c.installed);
    // The catalogue cases share one file name, and the check for a missing file after the loop
    // relies on it being gone.
    fs::remove(p);
  }
  EXPECT_FALSE(model_installed_in(f, "tiny.en-q5_1"));  // missing
  // A folder that bears a model's file name is not a model.
  fs::create_directories(f / "ggml-x.bin");
  EXPECT_FALSE(model_installed_in(f, "x"));
}

TEST(ModelsFolder, GgmlMagicNeedsFourBytes) {
  TempDir dir;
  write_file(dir / "exact", "lmgg");
  write_file(dir / "short", "lmg");
  write_file(dir / "other", "ggml....");
  EXPECT_TRUE(is_ggml_file(dir / "exact"));
  // Three correct bytes are not enough; a file that ends inside the magic must be turned down.
  EXPECT_FALSE(is_ggml_file(dir / "short"));
  // The magic is a number stored low byte first, so the letters in reading order are the wrong
  // ones.
  EXPECT_FALSE(is_ggml_file(dir / "other"));
  EXPECT_FALSE(is_ggml_file(dir / "missing"));
  EXPECT_FALSE(is_ggml_file(dir.path()));
}

TEST(ModelsFolder, IdsThatCouldLeaveTheFolderAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside "a\0b"; as a plain C string it would end after "a" and be a
  // valid id. "x..y" is refused although it names no parent folder, because the rule looks for
  // ".." anywhere.
  for (const std::string& id : {"a/b"s, "a\\b"s, "/etc/passwd"s, ".."s, "x..y"s, "a\0b"s, "C:x"s}) {
    SCOPED_TRACE(id);
    const auto r = validate_model_id(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid model id \"")) << r.error();
    // model_path applies the same rule, so no path is made from a refused id.
    EXPECT_FALSE(model_path(id));
  }
  EXPECT_EQ(validate_model_id("../x").error(),
            "invalid model id \"../x\": a model id must not contain '/', '\\', '..' or NUL, nor "
            "start with a drive letter");
  // Single dots and hyphens are allowed, and so is an empty id.
  for (const char* id : {"", "small", "distil-large-v3.5", "my-own_model.v2"}) {
    EXPECT_TRUE(validate_model_id(id)) << id;
  }

  // Without the check, this id names a big GGML file next to the models folder, not in it.
  TempDir dir;
  const auto folder = dir / "models";
  // This folder has to exist for the id to work as a path: "ggml-x/../../secret.bin" goes into
  // ggml-x, back to models, then up to the folder that holds secret.bin.
  fs::create_directories(folder / "ggml-x");
  make_file(dir / "secret.bin", 2000000, "lmgg");
  // Shows that the path really reaches the file, so the refusal on the next line comes from the id
  // and not from a missing file.
  EXPECT_TRUE(fs::exists(folder / model_file_name("x/../../secret")));
  EXPECT_FALSE(model_installed_in(folder, "x/../../secret"));
}

// The choice belongs to the local data folder it was made from: made once for it, and made again
// for another one, so that no file goes to a folder the process has left.
TEST(ModelsFolder, ChosenOncePerLocalDataFolder) {
  testkit::IsolatedUserDirs dirs;
  const auto first = models_dir();
  EXPECT_EQ(first, dirs.local() / "quillet" / "models");
  ASSERT_TRUE(model_path("small"));
  EXPECT_EQ(*model_path("small"), first / "ggml-small.bin");
  EXPECT_EQ(models_dir(), first);
  // Moves the local data folder while the first choice is still remembered, so an answer kept for
  // the whole process would fail here.
  testkit::IsolatedUserDirs elsewhere;
  EXPECT_EQ(models_dir(), elsewhere.local() / "quillet" / "models");
}

TEST(ModelsFolder, PlainAsciiDefaultIsKeptAndNotCreated) {
  testkit::IsolatedUserDirs dirs;
  const auto d = dirs.local() / "quillet" / "models";
  EXPECT_EQ(choose_models_dir(), d);
  // Choosing only names the folder; whoever stores a model has to create it.
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(setup_log(dirs.local()), "");

  // No per-user folder at all: the working directory.
  TempDir cwd;
  // The fallback is a relative path, so the test works from a temporary folder to keep anything
  // made there out of the real one.
  testkit::ScopedCwd in(cwd.path());
  ScopedEnv env;
  for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    // nullopt removes the variable, which is not the same as setting it to an empty text.
    env.set(v, std::nullopt);
  }
  EXPECT_EQ(choose_models_dir(), fs::path(".") / "quillet" / "models");
}

// The name is the first 16 hex digits of the digest. It depends on nothing but the path, so every
// start arrives at the same folder again.
TEST(ModelsFolder, RelocatedNameIsTheDigestPrefix) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(relocated_folder_name("abc"), "ba7816bf8f01cfea");
}

// Sets up a user whose local data folder has an accented name, and a PROGRAMDATA folder with a
// plain one, so that choose_models_dir has a reason to move the models and a place to move them
// to.
class Relocation : public testing::Test {
 protected:
  // The variables are set here because the body runs after all members exist. env_ is declared
  // after dirs_, so its values override the isolated ones and are undone first.
  Relocation() {
    env_.set("LOCALAPPDATA", local_.string());
    env_.set("PROGRAMDATA", program_data_.string());
    env_.set("ALLUSERSPROFILE", std::nullopt);
    // PROGRAMDATA counts only if the folder is on disk; otherwise the next candidate is taken, as
    // BaseFolderChoice shows.
    fs::create_directories(program_data_);
  }

  const fs::path& d() const { return d_; }
  // The expected target below a given base. The digest is taken from the old folder's full path,
  // so the model folders of two users stay apart under one shared base.
  fs::path t(const fs::path& base) const {
    return base / "quillet-models" / relocated_folder_name(d_.string());
  }
  fs::path t() const { return t(program_data_); }
  std::string log() const { return setup_log(local_); }

  testkit::IsolatedUserDirs dirs_;
  TempDir tmp_;
  ScopedEnv env_;
  // The two bytes are "é" in UTF-8, which is enough to make the path not plain ASCII. The member
  // must follow tmp_ and precede d_, since members are initialised in the order of declaration.
  const fs::path local_ = tmp_ / "Jos\xC3\xA9";
  const fs::path program_data_ = tmp_ / "ProgramData";
  const fs::path d_ = local_ / "quillet" / "models";
};

TEST_F(Relocation, MovesOnlySpeechModelFilesAndLogsTheCount) {
  write_file(d() / "ggml-small.bin", "small model");
  write_file(d() / "ggml-custom.bin", "custom");
  write_file(d() / "ggml-same.bin", "source");
  write_file(d() / "ggml-longer.bin", "source, longer");
  write_file(d() / "ggml-small.part", "partial");
  write_file(d() / "s1-mini-q4_k_m.gguf", "clean-up model");
  // Already there with the same length: not copied, but counted and its source removed.
  write_file(t() / "ggml-same.bin", "target");
  // The target has 5 bytes and the source 14, so it is taken for an incomplete copy and replaced.
  write_file(t() / "ggml-longer.bin", "short");

  EXPECT_EQ(choose_models_dir(), t());
  // Four files count: two new copies, the replaced one, and the one whose target already had the
  // right length.
  EXPECT_EQ(log(), "models dir is not pure ASCII — relocated to " + t().string() +
                       " (4 model file(s) migrated)\n");
  EXPECT_EQ(read_file(t() / "ggml-small.bin"), "small model");
  EXPECT_EQ(read_file(t() / "ggml-custom.bin"), "custom");
  // "source" and "target" are both 6 bytes long. The old target survives because only lengths are
  // compared, not contents.
  EXPECT_EQ(read_file(t() / "ggml-same.bin"), "target");
  EXPECT_EQ(read_file(t() / "ggml-longer.bin"), "source, longer");
  for (const char* moved :
       {"ggml-small.bin", "ggml-custom.bin", "ggml-same.bin", "ggml-longer.bin"}) {
    EXPECT_FALSE(fs::exists(d() / moved)) << moved;
  }
  // An unfinished download and a model of another kind do not match the names that are moved, so
  // they stay where they were.
  EXPECT_TRUE(fs::exists(d() / "ggml-small.part"));
  EXPECT_TRUE(fs::exists(d() / "s1-mini-q4_k_m.gguf"));
  EXPECT_FALSE(fs::exists(t() / "ggml-small.part"));
  EXPECT_FALSE(fs::exists(t() / "s1-mini-q4_k_m.gguf"));

  // Every start checks again; now there is nothing left to move.
  EXPECT_EQ(choose_models_dir(), t());
  // The first call has already written to the log, so only its end is compared.
  EXPECT_TRUE(log().ends_with("relocated to " + t().string() + " (0 model file(s) migrated)\n"));
}

// No folder has been made at d(), so listing it fails, and that is handled like any other failure:
// the old path stays in use and the reason is logged.
TEST_F(Relocation, FirstStartWithoutAModelsFolderStaysPut) {
  EXPECT_EQ(choose_models_dir(), d());
  EXPECT_EQ(log(), "relocating the models dir to " + t().string() + " failed (list " +
                       d().string() + ": No such file or directory) — staying in " + d().string() +
                       "\n");
}

TEST_F(Relocation, BaseFolderChoice) {
  write_file(d() / "ggml-a.bin", "a");
  const fs::path all_users = tmp_ / "AllUsers";
  fs::create_directories(all_users);
  const fs::path xdg = tmp_ / "xdg";
  const fs::path home = tmp_ / "home";
  struct Case {
    const char* what;
    std::optional<std::string> program_data, all_users_profile, xdg_data_home, home;
    fs::path expected_base;
  };
  // The bases are tried in this order: PROGRAMDATA, ALLUSERSPROFILE, XDG_DATA_HOME, then
  // .local/share under HOME. Each case rules out the earlier ones by leaving them unset, missing
  // on disk or not ASCII. The xdg and home folders are not created beforehand, so those may be
  // absent at the start.
  const Case cases[] = {
      {"PROGRAMDATA missing on disk", (tmp_ / "nowhere").string(), all_users.string(), std::nullopt,
       std::nullopt, all_users},
      {"PROGRAMDATA not ASCII",
       (tmp_ / "Donn\xC3\xA9"
               "es")
           .string(),
       all_users.string(), std::nullopt, std::nullopt, all_users},
      {"neither set: the user's data folder", std::nullopt, std::nullopt, xdg.string(),
       home.string(), xdg},
      {"user's data folder not ASCII: home", std::nullopt, std::nullopt,
       (tmp_ / "\xC3\xA9").string(), home.string(), home / ".local" / "share"},
  };
  // Created so that only its name can rule it out, not its absence. The literal is split because a
  // hex escape takes in every hex digit after it, and the "e" of "es" is one.
  fs::create_directories(tmp_ /
                         "Donn\xC3\xA9"
                         "es");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass, so each case starts from the fixture's variables. LOCALAPPDATA is left
    // alone and keeps d() as the folder to leave.
    ScopedEnv env;
    env.set("PROGRAMDATA", c.program_data);
    env.set("ALLUSERSPROFILE", c.all_users_profile);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(choose_models_dir(), t(c.expected_base));
    EXPECT_TRUE(fs::exists(t(c.expected_base) / "ggml-a.bin"));
    // Puts the model back, or the next case would have nothing to move.
    fs::rename(t(c.expected_base) / "ggml-a.bin", d() / "ggml-a.bin");
  }

  // No plain-ASCII place at all: the files stay.
  ScopedEnv env;
  env.set("PROGRAMDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  // The last candidate is ruled out by its accent; the fixture has already removed
  // ALLUSERSPROFILE.
  env.set("HOME", (tmp_ / "h\xC3\xB4me").string());
  // Clears the lines of the cases above so that the whole log can be compared.
  fs::remove(local_ / "quillet" / "setup.log");
  EXPECT_EQ(choose_models_dir(), d());
  // With no usable base, the message names a target below the local data folder itself.
  EXPECT_EQ(log(), "relocating the models dir to " + t(local_).string() +
                       " failed (no plain-ASCII folder to move it to) — staying in " +
                       d().string() + "\n");
  EXPECT_TRUE(fs::exists(d() / "ggml-a.bin"));
}

TEST_F(Relocation, FailuresKeepEveryFileInTheOldFolder) {
  write_file(d() / "ggml-a.bin", "a");
  // The name matches a model file, but a folder cannot be copied as one, so the move fails
  // partway.
  fs::create_directories(d() / "ggml-folder.bin");
  EXPECT_EQ(choose_models_dir(), d());
  EXPECT_TRUE(log().starts_with("relocating the models dir to " + t().string() +
                                " failed (copy ggml-folder.bin: "))
      << log();
  EXPECT_TRUE(log().ends_with(") — staying in " + d().string() + "\n")) << log();
  // A folder is listed in no fixed order, so ggml-a.bin may have been copied before the failure.
  // It must still be here, which means no source may go before every copy has succeeded.
  EXPECT_EQ(read_file(d() / "ggml-a.bin"), "a");

  // The shared folder cannot be made.
  fs::remove(local_ / "quillet" / "setup.log");
  fs::remove_all(program_data_ / "quillet-models");
  // A plain file where a parent folder is needed makes creating the target fail before any model
  // is touched.
  write_file(program_data_ / "quillet-models", "a file in the way");
  EXPECT_EQ(choose_models_dir(), d());
  EXPECT_EQ(log(), "relocating the models dir to " + t().string() + " failed (create " +
                       t().string() + ": Not a directory) — staying in " + d().string() + "\n");
}

TEST_F(Relocation, TheNewFolderIsOneOtherUsersCannotWrite) {
  write_file(d() / "ggml-a.bin", "a");
  fs::create_directories(t());
  // The folder exists already and is open to everyone, so using it as found is not enough: its
  // permissions must be tightened as well.
  fs::permissions(t(), fs::perms::all);
  EXPECT_EQ(choose_models_dir(), t());
  const auto perms = fs::status(t()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

  // A link in its place, or a folder someone else owns, is not used.
  fs::rename(t() / "ggml-a.bin", d() / "ggml-a.bin");
  fs::remove_all(t());
  fs::create_directories(tmp_ / "elsewhere");
  // The link leads to a real, writable folder, so a check that follows links would accept it. The
  // link itself has to be looked at.
  fs::create_directory_symlink(tmp_ / "elsewhere", t());
  EXPECT_EQ(choose_models_dir(), d());
  EXPECT_TRUE(log().ends_with("failed (create " + t().string() +
                              ": it is a symbolic link, not a folder) — staying in " +
                              d().string() + "\n"))
      << log();
  // Removes the link only, not the folder it points to.
  fs::remove(t());
  // The skip stands last, so a run without root has still checked the permissions and the link.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing the folder to another user needs root";
  }
  fs::create_directories(t());
  // The process is root here, with id 0, so 65534 is a different owner.
  ASSERT_EQ(::chown(t().c_str(), 65534, 65534), 0);
  EXPECT_EQ(choose_models_dir(), d());
  EXPECT_TRUE(log().ends_with("failed (create " + t().string() +
                              ": it belongs to another user) — staying in " + d().string() + "\n"))
      << log();
  EXPECT_TRUE(fs::exists(d() / "ggml-a.bin"));
}
