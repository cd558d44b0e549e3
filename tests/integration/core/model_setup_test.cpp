// The background setup, the model commands and the models overview against the tests' model
// hub, through the real curl: what each writes to "setup.log", announces and answers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/background_setup.h"
#include "core/model_commands.h"
#include "core/models_overview.h"
#include "core/status.h"
#include "core_rig.h"
#include "engine/catalog.h"
#include "engine/download_registry.h"
#include "engine/models_dir.h"
#include "engine/setup_lock.h"
#include "model_hub.h"
#include "settings/settings.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using coretest::CoreRig;
using coretest::PATIENCE;
using nlohmann::json;
using testkit::HubFault;
using testkit::ModelHub;

// The models folder of the test's own user folders: models_dir() follows them.
fs::path models() {
  return models_dir();
}

// The first four bytes, "lmgg", are the GGML magic number as a little-endian machine stores it, so
// the file passes the format check. The rest is a fixed pattern that runs through the 256 byte
// values before it repeats, e.g. byte 4 is 4 * 31 + 5 = 129.
std::string ggml_model(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 31 + 5) % 256);
  }
  s.replace(0, 4, "lmgg");
  return s;
}

std::string custom_path(const std::string& id) {
  return ModelHub::resolve_path("ggerganov/whisper.cpp", "main", "ggml-" + id + ".bin");
}

// Remembers each preload request and lets a test wait for one.
struct Preloads {
  // Guards ids: the callback adds to it from whatever thread does the preload while the test
  // thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ids;
  void add(std::string_view id) {
    {
      // The lock ends with this block, before the notification, so a woken waiter need not block
      // on it again.
      std::lock_guard lock(mutex);
      ids.emplace_back(id);
    }
    changed.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate is checked before the first sleep too, so a preload that came before the call
    // counts. The answer is false once PATIENCE has run out.
    return changed.wait_for(lock, PATIENCE, [&] { return ids.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return ids;
  }
};

Settings with_model(const std::string& id) {
  Settings s;
  s.model = id;
  return s;
}

// A core and a model hub for one test, starting from an empty models folder. The order of the
// members matters: preloads and content come first because the constructor uses them to set up the
// rig and the hub, and env comes last so that the environment is put back before the hub goes
// away.
struct SetupRig {
  std::shared_ptr<Preloads> preloads = std::make_shared<Preloads>();
  // 1,200,000 bytes is large enough to be taken for a real model. The tests below show 1,000,001
  // bytes counting as downloaded and 1,000 bytes as absent.
  std::string content = ggml_model(1200000);
  CoreRig rig;
  ModelHub hub;
  testkit::ScopedEnv env;

  // The id is at once the configured model and the one file the hub offers, so a test that wants
  // another model downloaded has to add it to the hub first.
  explicit SetupRig(const std::string& model = "my-model")
      : rig(with_model(model), [p = preloads](CoreOptions& o) {
          // The lambda shares ownership of the recorder, so a preload that arrives late still
          // finds it alive.
          o.services.preload = [p](std::string_view id) { p->add(id); };
          o.timings.setup_delay = std::chrono::milliseconds(0);
        }) {
    // Empties the folder, so a test that expects a download is not answered with "already
    // downloaded" because of a leftover file.
    std::error_code ec;
    fs::remove_all(models(), ec);
    fs::create_directories(models());
    hub.client_env(env, rig.dirs.root() / "home");
    hub.add(custom_path(model), content);
    // The file the model commands read the configured model from.
    if (!save_settings(with_model(model)).ok()) {
      // An exception, because gtest's fatal assertions cannot be used in a constructor.
      throw std::runtime_error("settings.json could not be written");
    }
  }

  // Waits for an event whose "running" is false. An event without that key counts as still running
  // and does not end the wait.
  bool wait_setup_end() {
    return rig.bridge->wait_for_event(
        "ql-setup", [](const json& p) { return p.value("running", true) == false; }, PATIENCE);
  }
  std::vector<json> setup_events() const {
    std::vector<json> out;
    for (const auto& e : rig.bridge->emitted()) {
      if (e.event == "ql-setup") {
        out.push_back(e.payload);
      }
    }
    return out;
  }
  // Splits the log at its newlines; the newline that ends the last line adds no empty entry, so
  // back() is the last message written.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(rig.setup_log());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
};

// The payload of a step under way has no "error" key. The event that ends a run does have one,
// null on success, and the exact comparisons below tell the two apart.
json step(const std::string& text) {
  return {{"running", true}, {"step", text}};
}

TEST(BackgroundSetup, DownloadsTheModelLoggingAndAnnouncingEachStep) {
  SetupRig s;
  EXPECT_EQ(setup_stt(s.rig.core), json({{"started", true}}));
  ASSERT_TRUE(s.wait_setup_end());
  const std::string path = (models() / "ggml-my-model.bin").string();
  EXPECT_EQ(testkit::read_file(path), s.content);
  const std::vector<json> expected = {
      step("starting"),
      step("speech engine is built in — no interpreter to install"),
      step("downloading the 'my-model' model (this is the slow part)"),
      step("ready"),
      {{"error", nullptr}, {"running", false}, {"step", "ready"}},
  };
  EXPECT_EQ(s.setup_events(), expected);
  // The log holds one line more than there are steps: the closing line names the file that was
  // installed.
  EXPECT_EQ(s.log_lines(), (std::vector<std::string>{
                               "starting",
                               "speech engine is built in — no interpreter to install",
                               "downloading the 'my-model' model (this is the slow part)",
                               "ready",
                               "speech engine ready: " + path,
                           }));
  // Waited for separately, so the test does not depend on the preload coming before the event that
  // ends the run.
  ASSERT_TRUE(s.preloads->wait_for(1));
  EXPECT_EQ(s.preloads->taken(), std::vector<std::string>{"my-model"});
  // Compared as ordered JSON, so the order of the keys is checked along with their values.
  EXPECT_EQ(setup_state_json(setup_snapshot(*s.rig.core)),
            nlohmann::ordered_json::parse(
                R"({"running":false,"step":"ready","error":null,"model":null})"));
}

TEST(BackgroundSetup, AnInstalledModelStillGoesThroughEveryStep) {
  SetupRig s;
  // The file is in place before the run starts, with the same bytes the hub would have served.
  testkit::write_file(models() / "ggml-my-model.bin", s.content);
  ASSERT_EQ(start_background_setup(s.rig.core), SetupStart::started);
  ASSERT_TRUE(s.wait_setup_end());
  // Index 2 is the model step, after "starting" and the engine step; here it reports the file
  // found in place of a download.
  EXPECT_EQ(s.setup_events().at(2), step("model 'my-model' already downloaded"));
  EXPECT_EQ(s.log_lines().at(2), "model 'my-model' already downloaded");
  EXPECT_TRUE(s.hub.requests().empty());
  EXPECT_TRUE(s.preloads->wait_for(1));
}

TEST(BackgroundSetup, AFailedDownloadEndsTheRunAsFailed) {
  SetupRig s("absent-model");
  // The rig has already offered a file for this id, so the failure comes from the fault alone.
  s.hub.set_fault(custom_path("absent-model"), HubFault::not_found, 100);
  ASSERT_EQ(start_background_setup(s.rig.core), SetupStart::started);
  ASSERT_TRUE(s.wait_setup_end());
  const json last = s.setup_events().back();
  EXPECT_EQ(last["step"], "failed");
  EXPECT_EQ(last["running"], false);
  // The pages show one sentence; the downloaders' report stays in the state's detail (the
  // diagnostics) and in setup.log.
  const std::string error = last["error"];
  EXPECT_EQ(error,
            "Could not download the speech model: huggingface.co answered 404. Press Retry "
            "later, or put a model file in " +
                models().string() + ".");
  const SetupState state = setup_snapshot(*s.rig.core);
  EXPECT_EQ(state.error, error);
  ASSERT_TRUE(state.detail.has_value());
  const std::string detail = *state.detail;
  // rfind with position 0 looks at the start of the text alone, so this checks the prefix and
  // leaves the rest of the downloader's wording open.
  EXPECT_EQ(detail.rfind("downloading https://huggingface.co/ggerganov/whisper.cpp/resolve/main/"
                         "ggml-absent-model.bin failed: ",
                         0),
            0u)
      << detail;
  const std::string log = s.rig.setup_log();
  // The tail to compare is the detail plus 9 characters: 8 for "FAILED: " and 1 for the newline.
  // This also shows that nothing was logged after the failure.
  EXPECT_EQ(log.substr(log.size() - detail.size() - 9), "FAILED: " + detail + "\n");
  EXPECT_FALSE(state.model.has_value());
  EXPECT_TRUE(s.preloads->taken().empty());

  // While the model is still missing the failure stands; once its file is put in place by hand
  // the run counts as done, and the pages hear so.
  settle_setup_failure(*s.rig.core);
  // The file is not there yet, so the call above must have left the error as it was.
  EXPECT_EQ(setup_snapshot(*s.rig.core).error, error);
  const std::size_t events = s.setup_events().size();
  testkit::write_file(models() / "ggml-absent-model.bin", s.content);
  settle_setup_failure(*s.rig.core);
  const SetupState settled = setup_snapshot(*s.rig.core);
  EXPECT_EQ(settled.step, "ready");
  EXPECT_FALSE(settled.error.has_value());
  EXPECT_FALSE(settled.detail.has_value());
  ASSERT_EQ(s.setup_events().size(), events + 1);
  EXPECT_EQ(s.setup_events().back(),
            json({{"error", nullptr}, {"running", false}, {"step", "ready"}}));
  EXPECT_EQ(s.log_lines().back(), "speech engine ready: model 'absent-model' is in place");
  // There is no failure left to settle, so a repeated call must not announce "ready" a second
  // time.
  settle_setup_failure(*s.rig.core);
  EXPECT_EQ(s.setup_events().size(), events + 1);
}

TEST(BackgroundSetup, DuringARunAndDuringADownloadSetupSttStartsNothing) {
  SetupRig s;
  s.hub.set_fault(custom_path("my-model"), HubFault::stall);
  ASSERT_EQ(start_background_setup(s.rig.core), SetupStart::started);
  // Waiting for half of the file, 600,000 bytes, makes sure that the download is under way and
  // held by the stall before the checks below look at it.
  ASSERT_TRUE(s.hub.wait_for_bytes(custom_path("my-model"), s.content.size() / 2, PATIENCE));
  EXPECT_EQ(setup_stt(s.rig.core), json({{"note", "already running"}, {"started", false}}));

  // The run's model is downloading although the registry knows nothing of it.
  const json overview = models_overview(*s.rig.core);
  // The id is not in the catalogue, so its entry comes after the catalogue's, at the end of the
  // list.
  const json& entry = overview["entries"].back();
  EXPECT_EQ(entry["id"], "my-model");
  EXPECT_EQ(entry["state"], "downloading");
  // A run in progress does not block deletions in general: this id is refused just because it has
  // no file.
  EXPECT_EQ(model_delete(*s.rig.core, "other").error(),
            "'other' is not downloaded — nothing to delete");
  {
    // Deleting the run's model is refused when it is not the configured one any more.
    s.rig.core->write_settings([](Settings& st) { st.model = "other"; });
    EXPECT_EQ(model_delete(*s.rig.core, "my-model").error(),
              "'my-model' is still downloading — let it finish first");
  }
  // The stalled transfer has to be let go before the wait, or the run could not reach its end.
  s.hub.release_stalls();
  ASSERT_TRUE(s.wait_setup_end());
  // The run fetched the model it started with; the preload asks for the one configured now.
  EXPECT_TRUE(fs::exists(models() / "ggml-my-model.bin"));
  ASSERT_TRUE(s.preloads->wait_for(1));
  EXPECT_EQ(s.preloads->taken(), std::vector<std::string>{"other"});
}

TEST(BackgroundSetup, AHeldLockLeavesEverythingAsItWas) {
  SetupRig s;
  // The lock is held for as long as this object lives, here to the end of the test.
  auto held = acquire_setup_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(setup_stt(s.rig.core),
            json({{"note", "another setup is already running"}, {"started", false}}));
  coretest::CapturedStderr err;
  // Called directly on the test's thread, so the run has given up by the time it returns and the
  // checks below need no waiting.
  background_setup_thread(s.rig.core);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(setup_snapshot(*s.rig.core), SetupState{});
  EXPECT_TRUE(s.setup_events().empty());
  EXPECT_EQ(s.rig.setup_log(), "");
}

TEST(BackgroundSetup, ARefusedThreadEndsTheRunAsFailedAndFreesTheLock) {
  SetupRig s;
  json reply;
  {
    testkit::ThreadsRefused refused(1);  // room for the lock's heartbeat, none for the run
    // The reply is kept outside the block, so the limit on threads is lifted before anything else
    // is checked.
    reply = setup_stt(s.rig.core);
  }
  EXPECT_EQ(reply["started"], false);
  const std::string note = reply.value("note", "");
  EXPECT_EQ(note.rfind("the system would not start another thread (", 0), 0u) << note;
  const SetupState state = setup_snapshot(*s.rig.core);
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.step, "failed");
  EXPECT_EQ(state.error, note);
  EXPECT_FALSE(state.model.has_value());
  EXPECT_EQ(s.setup_events().back(),
            json({{"error", note}, {"running", false}, {"step", "failed"}}));
  // "starting" is in the log because the run had already begun when its thread was refused; that
  // is why it also has to be ended as failed.
  EXPECT_EQ(s.log_lines(), (std::vector<std::string>{"starting", "FAILED: " + note}));

  // Nothing is stuck: the next request runs.
  EXPECT_EQ(setup_stt(s.rig.core), json({{"started", true}}));
  // The predicate asks for "ready" and not merely for the end of a run, because the refused run
  // has already sent an event with "running" false.
  ASSERT_TRUE(s.rig.bridge->wait_for_event(
      "ql-setup", [](const json& p) { return p.value("step", "") == "ready" && !p["running"]; },
      PATIENCE));
}

bool wait_models_event(SetupRig& s, const std::string& id) {
  return s.rig.bridge->wait_for_event(
      "ql-models", [&](const json& p) { return p.value("id", "") == id; }, PATIENCE);
}

// Gives the first event for the id, or null when there was none. A test that gets two events for
// one id would see the earlier one.
json models_event(SetupRig& s, const std::string& id) {
  for (const auto& e : s.rig.bridge->emitted()) {
    if (e.event == "ql-models" && e.payload.value("id", "") == id) {
      return e.payload;
    }
  }
  return nullptr;
}

TEST(ModelDownload, RefusesWithoutStartingAnything) {
  SetupRig s;
  auto preload = [](std::string_view) {};
  testkit::write_file(models() / "ggml-here.bin", ggml_model(1000001));
  // An id that is already there or already on its way is an ordinary answer, not an error, which
  // is why the result is dereferenced. A held lock and an invalid id, further down, come back as
  // errors.
  EXPECT_EQ(*model_download(s.rig.core->app, "here", preload), "'here' is already downloaded");
  // Marks the id in the registry with no download behind it. The registry is not part of the rig,
  // so the mark is taken off again below.
  mark_download_started("flying");
  EXPECT_EQ(*model_download(s.rig.core->app, "flying", preload), "'flying' is already downloading");
  forget_download("flying");
  {
    auto held = acquire_setup_lock();
    auto busy = model_download(s.rig.core->app, "my-model", preload);
    EXPECT_EQ(busy.error(), DOWNLOAD_BUSY);
    // The refusal must not leave the id marked, or later tries would be told that it is already
    // downloading.
    EXPECT_FALSE(is_downloading("my-model"));
  }
  // The id becomes part of a file name in the models folder, so one with path separators must be
  // refused before any path is built from it.
  auto odd = model_download(s.rig.core->app, "../../etc/x", preload);
  EXPECT_FALSE(odd.ok());
  EXPECT_NE(odd.error().find("invalid model id"), std::string::npos) << odd.error();
  EXPECT_TRUE(s.hub.requests().empty());
}

TEST(ModelDownload, ARefusedThreadLeavesTheIdFree) {
  SetupRig s;
  s.hub.add(custom_path("second"), s.content);
  auto preload = [](std::string_view) {};
  // Half a file gives the deletion further down something to remove; with neither file it would
  // answer "nothing to delete".
  testkit::write_file(models() / "ggml-second.part", "half");
  std::optional<Result<std::string>> answer;
  {
    testkit::ThreadsRefused refused(1);  // room for the lock's heartbeat, none for the download
    answer = model_download(s.rig.core->app, "second", preload);
  }
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().rfind("the system would not start another thread (", 0), 0u)
      << answer->error();
  EXPECT_FALSE(is_downloading("second"));
  // Neither "still downloading" for the deletion nor "already downloading" for a new try.
  EXPECT_TRUE(model_delete(*s.rig.core, "second").ok());
  ASSERT_EQ(*model_download(s.rig.core->app, "second", preload), "download started");
  ASSERT_TRUE(wait_models_event(s, "second"));
  // The first event for the id is a success, so the refused try sent none of its own.
  EXPECT_EQ(models_event(s, "second")["ok"], true);
}

TEST(ModelDownload, TheConfiguredModelIsPreloadedAnotherIsNot) {
  // Each download in a rig of its own: its thread lets the lock go only after the event.
  {
    SetupRig s;
    s.hub.add(custom_path("second"), s.content);
    auto preload = [p = s.preloads](std::string_view id) { p->add(id); };
    ASSERT_EQ(*model_download(s.rig.core->app, "second", preload), "download started");
    ASSERT_TRUE(wait_models_event(s, "second"));
    EXPECT_EQ(models_event(s, "second"),
              json({{"error", nullptr}, {"id", "second"}, {"ok", true}}));
    // The registry lets the id go before the event is sent, so a page that asks for the list on
    // hearing the event no longer sees a download.
    EXPECT_FALSE(is_downloading("second"));
    // The preload would have come before the event.
    EXPECT_TRUE(s.preloads->taken().empty());
    EXPECT_EQ(s.log_lines(), (std::vector<std::string>{"downloading the 'second' model",
                                                       "model 'second' cached"}));
  }
  SetupRig s;
  auto preload = [p = s.preloads](std::string_view id) { p->add(id); };
  ASSERT_EQ(*model_download(s.rig.core->app, "my-model", preload), "download started");
  ASSERT_TRUE(wait_models_event(s, "my-model"));
  EXPECT_EQ(models_event(s, "my-model")["ok"], true);
  // No waiting here: the preload comes before the event that was just waited for.
  EXPECT_EQ(s.preloads->taken(), std::vector<std::string>{"my-model"});
}

TEST(ModelDownload, AFailureReachesTheEventTheRegistryAndTheLog) {
  SetupRig s;
  s.hub.set_fault(custom_path("my-model"), HubFault::wrong_bytes, 100);
  ASSERT_EQ(*model_download(s.rig.core->app, "my-model", [](std::string_view) {}),
            "download started");
  ASSERT_TRUE(wait_models_event(s, "my-model"));
  const json event = models_event(s, "my-model");
  EXPECT_EQ(event["ok"], false);
  // The list says it in one sentence; the log keeps the downloader's words.
  const std::string shown = event["error"];
  EXPECT_EQ(shown,
            "Could not download the speech model: the downloaded file was damaged. Press "
            "Retry, or put a model file in " +
                models().string() + ".");
  // The registry keeps the sentence that was shown, not the downloader's report, which goes to the
  // log.
  EXPECT_EQ(download_error("my-model"), shown);
  EXPECT_EQ(s.log_lines().back(),
            "FAILED downloading 'my-model': downloaded file failed verification (not a GGML "
            "model file (wrong magic bytes))");
  // The recorded failure would otherwise outlive the rig and show up in later tests that use the
  // same id.
  forget_download("my-model");
}

TEST(ModelDelete, RefusalsAndWhatADeletionRemoves) {
  SetupRig s;
  // The configured model, even without its file.
  EXPECT_EQ(model_delete(*s.rig.core, "my-model").error(),
            "'my-model' is the active model — switch to another model first");
  // A mark in the registry is enough for the refusal; there is no file and no running download.
  mark_download_started("busy");
  EXPECT_EQ(model_delete(*s.rig.core, "busy").error(),
            "'busy' is still downloading — let it finish first");

  // Neither file: refused, and a recorded failure stays.
  record_download_result("busy", make_error("it broke"));
  EXPECT_EQ(model_delete(*s.rig.core, "busy").error(),
            "'busy' is not downloaded — nothing to delete");
  EXPECT_EQ(download_error("busy"), "it broke");

  // Only a partial file: deleted, and the failure with it.
  testkit::write_file(models() / "ggml-busy.part", "half");
  EXPECT_TRUE(model_delete(*s.rig.core, "busy").ok());
  EXPECT_FALSE(fs::exists(models() / "ggml-busy.part"));
  EXPECT_EQ(download_error("busy"), std::nullopt);
  EXPECT_EQ(s.log_lines().back(), "deleted model 'busy'");

  // A file that cannot be deleted is reported; the registry and the log are left alone.
  fs::create_directories(models() / "ggml-stuck.bin" / "inside");
  record_download_result("stuck", make_error("old"));
  Status stuck = model_delete(*s.rig.core, "stuck");
  ASSERT_FALSE(stuck.ok());
  // Just the prefix is compared, because the reason after it is the system's own wording.
  EXPECT_EQ(stuck.error().rfind("deleting " + (models() / "ggml-stuck.bin").string() + ": ", 0), 0u)
      << stuck.error();
  EXPECT_EQ(download_error("stuck"), "old");
  EXPECT_EQ(s.log_lines().back(), "deleted model 'busy'");
  forget_download("stuck");

  EXPECT_NE(model_delete(*s.rig.core, "../x").error().find("invalid model id"), std::string::npos);
}

TEST(PrefetchModel, AnswersOnlyOnceTheModelIsThere) {
  SetupRig s;
  // block_on returns when the download has finished, so the file can be read straight away without
  // waiting for an event.
  Result<std::string> done = s.rig.rt.block_on(prefetch_model("my-model"));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, "model 'my-model' cached");
  EXPECT_EQ(testkit::read_file(models() / "ggml-my-model.bin"), s.content);
  Result<std::string> again = s.rig.rt.block_on(prefetch_model("my-model"));
  EXPECT_EQ(*again, "model 'my-model' already cached");
  // Neither of the two calls, the download or the repeat, asks for a preload or announces anything
  // to the pages.
  EXPECT_TRUE(s.preloads->taken().empty());
  for (const auto& e : s.rig.bridge->emitted()) {
    EXPECT_NE(e.event, "ql-models");
  }

  auto held = acquire_setup_lock();
  Result<std::string> busy = s.rig.rt.block_on(prefetch_model("second"));
  EXPECT_EQ(busy.error(), DOWNLOAD_BUSY);
}

TEST(ModelsOverview, AnEmptyFolderListsTheCatalogueAndTheConfiguredModel) {
  SetupRig s;
  const json overview = models_overview(*s.rig.core);
  // The json type keeps its keys sorted, so the text starts with "activeId" and the keys listed
  // below are in alphabetical order.
  EXPECT_EQ(overview.dump().rfind(R"({"activeId":"my-model","entries":[)", 0), 0u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : overview.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"activeId", "entries", "modelsDir", "modelsDiskBytes",
                                            "probe"}));
  const json& entries = overview["entries"];
  // 27 from the catalogue plus the configured model, which is listed even though it has no file.
  ASSERT_EQ(entries.size(), 28u);
  for (std::size_t i = 0; i < 27; ++i) {
    EXPECT_EQ(entries[i]["id"], catalog()[i].id);
    EXPECT_EQ(entries[i]["state"], "absent");
    EXPECT_FALSE(entries[i].contains("custom"));
  }
  const json& small = entries[0];
  EXPECT_EQ(small["docsUrl"], catalog()[0].docs_url);
  EXPECT_EQ(small["ramMb"], catalog()[0].ram_mb);
  EXPECT_EQ(entries[27],
            json({{"id", "my-model"},
                  {"tier", "custom"},
                  {"label", "my-model"},
                  {"sizeBytes", 0},
                  {"multilingual", true},
                  {"good", "A model file you added yourself — Quillet uses it as-is."},
                  {"tradeoff", "Not curated: no pinned size or checksum to verify it against."},
                  {"bestFor", "Power users bringing their own quantization."},
                  {"custom", true},
                  {"state", "absent"}}));
  EXPECT_EQ(overview["modelsDiskBytes"], 0);
  EXPECT_EQ(overview["modelsDir"], models().string());
  for (const char* key : {"avx2", "cores", "ramMb", "recommendedId", "why"}) {
    EXPECT_TRUE(overview["probe"].contains(key)) << key;
  }
}

TEST(ModelsOverview, TheUsersOwnFilesAndWhatIsNotAnEntry) {
  // The configured model is a catalogue entry this time, so it adds no line of its own.
  SetupRig s("small");
  testkit::write_file(models() / "ggml-my.en-model.bin", ggml_model(1000001));
  testkit::write_file(models() / "ggml-tiny-file.bin", ggml_model(1000));
  testkit::write_file(models() / "ggml-.bin", "x");
  testkit::write_file(models() / "ggml-small.bin", "not the real one");
  testkit::write_file(models() / "ggml-small.part", "12345");
  testkit::write_file(models() / "ggml-silero-v6.2.0.bin", "vad");
  const json overview = models_overview(*s.rig.core);
  const json& entries = overview["entries"];
  // 27 from the catalogue plus three files of the user's: the empty id, "my.en-model" and
  // "tiny-file". The files named after "small" belong to its catalogue entry, and the silero file
  // gets no entry at all.
  ASSERT_EQ(entries.size(), 30u);
  // The id is what stands between "ggml-" and ".bin", which is nothing for the file "ggml-.bin".
  EXPECT_EQ(entries[27]["id"], "");
  EXPECT_EQ(entries[28]["id"], "my.en-model");
  // The ".en" in the id marks the model as English-only, even in the middle of the name.
  EXPECT_EQ(entries[28]["multilingual"], false);
  EXPECT_EQ(entries[28]["state"], "ready");
  EXPECT_EQ(entries[28]["sizeBytes"], 1000001);
  EXPECT_EQ(entries[29]["id"], "tiny-file");
  // The file exists but has just 1,000 bytes, too few to count as a model.
  EXPECT_EQ(entries[29]["state"], "absent");
  // Entries follow the catalogue's order, so the model's offset in the catalogue is also its index
  // here.
  const json& small =
      entries[static_cast<std::size_t>(find_catalog_model("small") - catalog().data())];
  // The 16 bytes in its file do not make the model ready, and the partial file's 5 bytes are still
  // reported as progress.
  EXPECT_EQ(small["state"], "absent");
  EXPECT_EQ(small["progressBytes"], 5);
  // The total counts files that have no entry or are not usable as well: 1,001,026 bytes, with the
  // partial file's 5 and the silero file's 3 among them.
  EXPECT_EQ(overview["modelsDiskBytes"], 1000001 + 1000 + 1 + 16 + 5 + 3);
}

TEST(ModelsOverview, ProgressWhileDownloadingAndAStaleErrorDropped) {
  SetupRig s;
  mark_download_started("growing");
  testkit::write_file(models() / "ggml-growing.part", std::string(4096, 'x'));
  // A finished file next to the partial one, too small to be a model; while the download is
  // marked, the state and the progress must not come from it.
  testkit::write_file(models() / "ggml-growing.bin", ggml_model(10));
  json entry = model_entry_json("growing", std::nullopt);
  EXPECT_EQ(entry["state"], "downloading");
  EXPECT_EQ(entry["progressBytes"], 4096);

  // Recording a result also ends the download, so the state is now judged by the 10-byte file,
  // which counts as absent.
  record_download_result("growing", make_error("cut off"));
  entry = model_entry_json("growing", std::nullopt);
  EXPECT_EQ(entry["state"], "absent");
  EXPECT_EQ(entry["error"], "cut off");

  testkit::write_file(models() / "ggml-growing.bin", ggml_model(1000001));
  entry = model_entry_json("growing", std::nullopt);
  EXPECT_EQ(entry["state"], "ready");
  EXPECT_FALSE(entry.contains("error"));
  // Building the entry of a ready model also clears its old error from the registry, so asking for
  // an entry can change what is recorded.
  EXPECT_EQ(download_error("growing"), std::nullopt);
}

TEST(OpenModelDocs, OpensTheRightHttpsLinkWithTheDesktopHandler) {
  EXPECT_EQ(model_docs_url("guide"), MODEL_GUIDE_URL);
  // An id that the catalogue does not know leads to the general guide, not to an error.
  EXPECT_EQ(model_docs_url("no-such-model"), MODEL_GUIDE_URL);
  EXPECT_EQ(model_docs_url("small"), find_catalog_model("small")->docs_url);

  // A desktop handler of the test's own that hands its argument over a FIFO.
  testkit::TempDir dir;
  const fs::path fifo = dir / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Stands in for the desktop's own handler: it writes its first argument and a newline into the
  // FIFO.
  testkit::write_file(dir / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + fifo.string() + "'\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // The test's folder comes first, so its xdg-open is found ahead of an installed one. The
  // variable is set before the runtime starts its threads, and put back after they have ended,
  // since rt is destroyed first.
  testkit::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  runtime::Runtime rt{1, 2};
  ASSERT_TRUE(rt.block_on(open_model_docs("small")).ok());
  // Opening either end of a FIFO blocks until the other is opened too. The script is therefore
  // held until this line, and if open_model_docs waited for the handler to finish, the test would
  // hang above.
  std::ifstream in(fifo);
  std::string opened;
  std::getline(in, opened);
  EXPECT_EQ(opened, find_catalog_model("small")->docs_url);
}

}  // namespace
}  // namespace quillet
