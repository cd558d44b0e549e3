#include "core/dictation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/history_trail.h"
#include "core/preview.h"
#include "core/recorder_jobs.h"
#include "core/replies.h"
#include "core/state_events.h"
#include "core/watchdog.h"
#include "diag/setup_log.h"
#include "engine/transcribe.h"
#include "history/history_audio.h"
#include "history/history_edits.h"
#include "history/history_prune.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "recorder/microphone_notes.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

using nlohmann::json;

json done_payload(std::string_view delivered, std::uint64_t seconds, std::string preview) {
  return {{"phase", "done"}, {"delivered", delivered}, {"seconds", seconds}, {"text", preview}};
}

// A history edit of this dictation. Without an id (no confirmed start) there is nothing to
// edit; a missing entry loses the edit, a failed save keeps it for the next save (history_trail.h),
// and neither ends the dictation. An edit may be made again after the dictation has ended, so it
// holds copies of what it writes, never references.
void edit_entry(const std::optional<std::string>& id, const std::function<void(Entry&)>& edit) {
  if (id) {
    edit_dictation_entry(*id, edit);
  }
}

// The stream's error, ended as a sentence so that the next one does not run into it.
std::string as_sentence(std::string text) {
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') {
    text += '.';
  }
  return text;
}

bool sound_cues_on(const Core& core) {
  return core.read_settings([](const Settings& s) { return s.soundCues; });
}

// Settles the start's claim when the start ends without doing so itself, which happens only
// when the runtime drops the task half-way: whoever waits for the start must not wait forever.
class StartClaim {
 public:
  explicit StartClaim(Core& core) : core_(core) {}
  ~StartClaim() { settle(true); }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

  void settle(bool failed) {
    if (!settled_) {
      settled_ = true;
      core_.settle_start(failed);
    }
  }

 private:
  Core& core_;
  bool settled_ = false;
};

// How the work after the recorder's stop ended.
struct Delivered {
  json payload;      // the done payload
  std::string text;  // everything that was delivered
};
struct Failed {
  std::string message;
};
struct Superseded {};
using Outcome = std::variant<Delivered, Failed, Superseded>;

bool superseded(const Core& core, std::uint64_t generation) {
  return core.reset_gen.load() != generation;
}

// From the recorder's answer to the text in the focused program. A recovery that happened
// meanwhile makes it stop at the next guard without touching anything: the recovery has already
// put the phase, the entry and the widget in their reset state.
//
// (g++ 12 sees asio's frame allocator hand out aligned memory and its class-specific delete give
// it back, and takes the two for a mismatched pair; they are asio's own matching pair.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Outcome> transcribe_and_deliver(CoreHandle core, std::uint64_t generation,
                                                std::optional<std::string> id,
                                                Result<Recording> stopped) {
  if (!stopped) {
    co_return Failed{stopped.error()};
  }
  const Recording recording = std::move(stopped).value();
  const std::uint64_t seconds = recording.duration_ms / 1000;
  core->recorded_secs.store(seconds);
  if (id) {
    std::optional<std::string> note = microphone_fallback_note();
    edit_entry(id, [seconds, note](Entry& entry) {
      entry.status = HistoryStatus::transcribing;
      entry.seconds = seconds;
      entry.note = note;
    });
  }
  if (recording.error) {
    append_setup_log(*recording.error);
    co_return Failed{
        fmt::format("{} The audio captured so far is in History.", as_sentence(*recording.error))};
  }
  if (recording.capped) {
    const std::string note = fmt::format(
        "recording hit the {}-minute cap and stopped capturing there", RECORDING_CAP_SECONDS / 60);
    log_note(note);
    set_capture_note(note);
  }
  const Settings snapshot = core->settings();

  TranscribeRequest request = transcribe_request(snapshot, recording.wav);
  request.prepared_state = true;
  auto transcription = core->services.transcribe(std::move(request));
  Result<std::string> heard = co_await std::move(transcription);
  if (superseded(*core, generation)) {
    platform::log_line("a transcription outlived a recovery — discarding its result");
    co_return Superseded{};
  }
  if (!heard) {
    co_return Failed{heard.error()};
  }
  // The engine's text has been through one pass of the blank-marker strip and trimmed
  // (engine/transcribe.h). The emptiness test strips once more, as the heard-nothing rule is
  // written: a marker that the first pass joined together from two pieces still means silence.
  const std::string transcript = std::move(heard).value();
  if (trim_white_space(strip_blank_audio(transcript)).empty()) {
    // A NaN level is no evidence of silence, so it falls through to "nothing to deliver".
    if (recording.rms < 0.001f) {
      std::string message = heard_nothing_message();
      if (std::optional<std::string> note = microphone_fallback_note()) {
        message += " (" + *note + ")";
      }
      co_return Failed{std::move(message)};
    }
    edit_entry(id, nothing_heard_edit());
    co_return Delivered{done_payload("nothing", seconds, ""), ""};
  }
  edit_entry(id, transcript_edit(transcript));

  const CleanupTier live_mode = core->read_settings([](const Settings& s) { return s.cleanup; });
  auto cleaning = core->services.clean_up(snapshot, transcript, live_mode);
  const std::optional<std::string> cleaned = co_await std::move(cleaning);
  if (cleaned) {
    edit_entry(id, [normalized = *cleaned](Entry& entry) { entry.textNormalized = normalized; });
  }
  if (superseded(*core, generation)) {
    platform::log_line("a recovery pre-empted this dictation during cleanup — delivering nothing");
    co_return Superseded{};
  }
  const std::string text = cleaned ? *cleaned : transcript;

  auto delivery = core->services.deliver(
      delivery_request(snapshot, text, {.injection_limit = core->timings.paste_limit}));
  Result<std::string> delivered = co_await std::move(delivery);
  if (!delivered) {
    co_return Failed{fmt::format("{} (transcript is in History)", delivered.error())};
  }
  const std::string word = std::move(delivered).value();
  edit_entry(id, [word](Entry& entry) { entry.delivered = word; });
  co_return Delivered{done_payload(word, seconds, preview_text(text)), text};
}
#pragma GCC diagnostic pop

}  // namespace

std::string heard_nothing_message() {
  return std::string(HEARD_NOTHING);
}

std::optional<MicrophoneChoice> microphone_choice(const Core& core) {
  return core.read_settings([](const Settings& s) -> std::optional<MicrophoneChoice> {
    if (!s.inputDeviceId && !s.inputDeviceLabel) {
      return std::nullopt;
    }
    return MicrophoneChoice{s.inputDeviceId.value_or(""), s.inputDeviceLabel.value_or("")};
  });
}

asio::awaitable<void> wait_for_pending_start(CoreHandle core) {
  while (core->start_pending()) {
    // The start settles from a task; waiting for it here would hold that task's worker.
    auto job = [core] { core->wait_for_start(); };
    co_await runtime::blocking(std::move(job));
  }
}

asio::awaitable<json> start_dictation(CoreHandle core) {
  if (!core->claim_start(core->unix_now_ms())) {
    co_return refusal("not idle");
  }
  StartClaim claim(*core);
  if (sound_cues_on(*core)) {
    core->services.play_cue(START_CUE);
  }

  const std::uint64_t at = core->unix_now_ms();
  const std::string id = std::to_string(at);
  const std::string audio = id + ".wav";
  std::filesystem::path wav;
  const Status recorded = [&]() -> Status {
    std::lock_guard lock(HISTORY_LOCK);
    auto read = read_history();
    // Saving the new entry now would replace the past ones that could not be read.
    if (!read) {
      return make_error(read.error());
    }
    std::vector<Entry>& entries = *read;
    Entry entry;
    entry.id = id;
    entry.atMs = at;
    entry.status = HistoryStatus::recording;
    entry.audio = audio;
    // Earlier dictations' edits that could not be saved go in first, in their order.
    replay_unsaved(entries);
    entries.push_back(entry);
    // The file's value, not the live copy's: pruning follows what is saved.
    const std::uint32_t keep = clamp_keep_audio_count(load_settings().keepAudioCount);
    prune_history(entries, keep, InUseRecording(audio));
    // A failed save does not stop the dictation; the entry is kept to be saved later.
    const Status saved = save_history(entries);
    settle_unsaved(saved, entry);
    // The name is digits and ".wav" by construction, which is all a recording name needs.
    wav = *history_audio_path(audio);
    core->set_in_flight(InFlightEntry{id, audio});
    return {};
  }();
  if (!recorded) {
    core->started_ms.store(0);
    // The error goes out before a waiting recovery may go on, as for any failed start.
    const std::uint64_t seq =
        emit_state(*core, {{"phase", "error"}, {"message", recorded.error()}});
    claim.settle(true);
    schedule_idle(core, seq, core->timings.error_idle);
    co_return refusal(recorded.error());
  }

  auto starting = start_recorder(core->recorder, wav, microphone_choice(*core));
  const Status started = co_await std::move(starting);
  if (started) {
    core->set_active(ActiveDictation{id, wav});
    core->services.prepare(core->read_settings([](const Settings& s) { return s.model; }));
    emit_state(*core, {{"phase", "recording"}, {"startedMs", core->started_ms.load()}});
    // Only now may a stop go ahead: its busy payload must come after the recording payload.
    claim.settle(false);
    co_return json{{"ok", true}, {"phase", "recording"}};
  }

  const std::string& error = started.error();
  edit_entry(id, [error](Entry& entry) {
    entry.status = HistoryStatus::failed;
    entry.error = error;
  });
  core->set_in_flight(std::nullopt);
  core->started_ms.store(0);
  // As on success, the payload goes out before the claim is settled: a recovery waiting for this
  // start sends its idle after it, never before.
  const std::uint64_t seq = emit_state(*core, {{"phase", "error"}, {"message", error}});
  claim.settle(true);
  schedule_idle(core, seq, core->timings.error_idle);
  co_return refusal(error);
}

asio::awaitable<json> stop_and_deliver(CoreHandle core) {
  for (;;) {
    const StopClaim claim = core->claim_stop();
    if (claim == StopClaim::claimed) {
      break;
    }
    if (claim == StopClaim::not_recording) {
      co_return refusal("not recording");
    }
    auto settling = wait_for_pending_start(core);
    co_await std::move(settling);
  }
  core->set_busy_since(core->clocks.monotonic());
  core->recorded_secs.store(0);
  const std::uint64_t generation = core->reset_gen.load();
  emit_state(*core, {{"phase", "busy"}});
  if (sound_cues_on(*core)) {
    core->services.play_cue(STOP_CUE);
  }
  auto stopping = stop_recorder(core->recorder);
  Result<Recording> stopped = co_await std::move(stopping);

  const std::optional<ActiveDictation> active = core->active();
  std::optional<std::string> id;
  if (active) {
    id = active->id;
  }
  auto work = transcribe_and_deliver(core, generation, id, std::move(stopped));
  Outcome outcome = co_await std::move(work);
  // Whatever the road came to, a state made for it and not taken is not kept. Freeing it hands
  // the C library's free memory back to the system, which takes a while: a blocking job.
  auto drop = [core] { core->services.drop_prepared(); };
  co_await runtime::blocking(std::move(drop));
  if (std::holds_alternative<Superseded>(outcome)) {
    co_return refusal(SUPERSEDED);
  }

  if (superseded(*core, generation)) {
    platform::log_line("a recovery pre-empted this dictation — leaving its state alone");
    co_return refusal(SUPERSEDED);
  }
  if (const auto* failed = std::get_if<Failed>(&outcome)) {
    edit_entry(id, [message = failed->message](Entry& entry) {
      entry.status = HistoryStatus::failed;
      entry.error = message;
    });
  }
  core->take_active();
  core->set_in_flight(std::nullopt);
  core->set_phase(Phase::idle);
  core->set_busy_since(std::nullopt);

  // The dictation went on without the history: it says so, in the log and in its outcome.
  std::optional<std::string> unsaved;
  if (id) {
    unsaved = unsaved_history(*id);
  }
  if (unsaved) {
    platform::log_line(fmt::format("this dictation is not in History: {}", *unsaved));
  }
  if (auto* done = std::get_if<Delivered>(&outcome)) {
    if (unsaved) {
      done->payload["historyError"] = *unsaved;
    }
    remember_state(*core, done->payload);
    const std::uint64_t seq = emit_state(*core, done->payload);
    const auto delay = core->read_settings(
        [&](const Settings& s) { return idle_delay_after_done(s, core->timings); });
    schedule_idle(core, seq, delay);
    co_return json{{"ok", true}, {"state", std::move(done->payload)}, {"text", done->text}};
  }
  const std::string message = std::get<Failed>(outcome).message;
  const json payload = {{"phase", "error"}, {"message", message}};
  remember_state(*core, payload);
  const std::uint64_t seq = emit_state(*core, payload);
  schedule_idle(core, seq, core->timings.error_idle);
  co_return refusal(message);
}

asio::awaitable<json> toggle_dictation(CoreHandle core) {
  switch (core->phase()) {
    case Phase::idle: {
      auto start = start_dictation(core);
      co_return co_await std::move(start);
    }
    case Phase::recording: {
      auto stop = stop_and_deliver(core);
      co_return co_await std::move(stop);
    }
    case Phase::transcribing:
      break;
  }
  const std::optional<std::string> reason = stall_reason(*core);
  if (!reason) {
    co_return refusal("still transcribing");
  }
  platform::log_line(fmt::format("busy phase stuck ({}) — recovering", *reason));
  auto recovery = recover_from_stall(core);
  co_await std::move(recovery);
  co_return refusal("recovered from a stuck transcription");
}

asio::awaitable<json> ui_toggle(CoreHandle core) {
  auto toggle = toggle_dictation(std::move(core));
  co_return co_await std::move(toggle);
}

}  // namespace quillet
