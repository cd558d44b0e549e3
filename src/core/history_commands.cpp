#include "core/history_commands.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/replies.h"
#include "history/history_audio.h"
#include "history/history_edits.h"
#include "history/history_format.h"
#include "history/history_list.h"
#include "history/history_store.h"
#include "platform/app_focus.h"
#include "platform/clipboard.h"
#include "platform/desktop_shell.h"
#include "runtime/runtime.h"

namespace quillet {

using nlohmann::json;

bool is_in_flight_entry(const Core& core, std::string_view id) {
  std::lock_guard lock(HISTORY_LOCK);
  const std::optional<InFlightEntry> in_flight = core.in_flight();
  return in_flight && in_flight->id == id;
}

nlohmann::ordered_json get_history() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& entry : list_history()) {
    list.push_back(entry_to_json(entry));
  }
  return list;
}

// (g++ 12 takes asio's aligned frame allocation and the delete that asio pairs with it for a
// mismatched pair.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<json> deliver_history_entry(CoreHandle core, std::string id, bool paste, bool raw) {
  auto lookup = [id] { return find_history_entry(id); };
  const std::optional<Entry> entry = co_await runtime::blocking(std::move(lookup));
  if (!entry) {
    co_return refusal(NO_SUCH_HISTORY_ENTRY);
  }
  if (entry->text.empty()) {
    co_return refusal(NO_TRANSCRIPT_YET);
  }
  // An empty cleaned text counts as none, as the history page shows it: copying the transcript
  // on show must not leave an empty clipboard behind.
  const bool cleaned = entry->textNormalized && !entry->textNormalized->empty();
  const std::string text = raw || !cleaned ? entry->text : *entry->textNormalized;
  // The paste is asked for from the History window, which has the focus: it goes to the
  // application the user was in before, handed the focus back first.
  DeliveryRequest request = core->read_settings([&](const Settings& s) {
    return delivery_request(s, text, {.injection_limit = core->timings.paste_limit, .focus = [] {
                                        return platform::focus_outside_us();
                                      }});
  });
  // The page's button, not "autoPaste", says whether this text is pasted or only copied.
  request.paste = paste;
  auto delivery = core->services.deliver(std::move(request));
  const Result<std::string> delivered = co_await std::move(delivery);
  if (!delivered) {
    co_return refusal(delivered.error());
  }
  co_return json{{"delivered", *delivered}, {"ok", true}};
}

asio::awaitable<json> history_deliver(CoreHandle core, std::string id, bool paste, bool raw) {
  auto delivery = deliver_history_entry(std::move(core), std::move(id), paste, raw);
  co_return co_await std::move(delivery);
}

asio::awaitable<json> history_retry(CoreHandle core, std::string id) {
  auto retry = retry_history_entry(std::move(core), std::move(id));
  co_return co_await std::move(retry);
}

asio::awaitable<Result<json>> history_reveal(CoreHandle core, std::string id) {
  auto job = [core, id]() -> Result<json> {
    InUseRecording in_use;
    {
      std::lock_guard lock(HISTORY_LOCK);
      in_use = core->recording_in_use();
    }
    Result<EntryAudioFile> found = entry_audio_file(id, in_use);
    if (!found) {
      return make_error(found.error());
    }
    if (const Status shown = platform::reveal_in_folder(found->path); !shown) {
      return make_error(fmt::format("could not open Explorer: {}", shown.error()));
    }
    return json(nullptr);
  };
  try {
    co_return co_await runtime::blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return make_error(failure.what());
  }
}
#pragma GCC diagnostic pop

Result<json> history_delete(const Core& core, std::string_view id) {
  std::lock_guard lock(HISTORY_LOCK);
  const std::optional<InFlightEntry> in_flight = core.in_flight();
  if (in_flight && in_flight->id == id) {
    return make_error(std::string(DELETE_IN_FLIGHT));
  }
  auto read = read_history();
  if (!read) {
    return make_error(read.error());
  }
  std::vector<Entry>& entries = *read;
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it != entries.end()) {
    if (it->audio) {
      remove_entry_audio(*it->audio, core.recording_in_use());
    }
    entries.erase(it);
  }
  // Saved even when nothing matched, so that every window reloads its list.
  if (const Status saved = save_history(entries); !saved) {
    return make_error(saved.error());
  }
  return json(nullptr);
}

Result<json> history_clear(const Core& core) {
  std::lock_guard lock(HISTORY_LOCK);
  const std::optional<InFlightEntry> in_flight = core.in_flight();
  const InUseRecording in_use = core.recording_in_use();
  auto read = read_history();
  if (!read) {
    return make_error(read.error());
  }
  std::vector<Entry> kept;
  for (Entry& entry : *read) {
    // The dictation in flight still edits its entry and writes its recording.
    if (in_flight && entry.id == in_flight->id) {
      kept.push_back(std::move(entry));
      continue;
    }
    if (!entry.audio || (in_use && *in_use == *entry.audio)) {
      continue;
    }
    // Only the recording itself; its "raw" sibling and anything else in the folder stay.
    if (const auto path = history_audio_path(*entry.audio)) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  if (const Status saved = save_history(kept); !saved) {
    return make_error(saved.error());
  }
  return json(nullptr);
}

}  // namespace quillet
