#include "paste/deliver_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "runtime/runtime.h"

namespace quillet {

std::mutex CLIPBOARD_LOCK;

namespace {

void report_injection_failure(const std::string& reason) {
  platform::log_line("paste injection unavailable: " + reason);
}

// "25" for the product's limit; tests may shorten it below a second.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return fmt::format("{}", limit.count() / 1000);
  }
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

// Said once per delivery whose earlier clipboard cannot come back whole.
void report_not_kept(const platform::ClipboardContents& contents) {
  std::string list;
  for (const auto& what : contents.not_kept) {
    list += (list.empty() ? "" : ", ") + what;
  }
  platform::log_line("the clipboard is put back without " + list);
}

}  // namespace

Status inject_paste_keys(bool shift, const KeySenderFactory& open_sender) {
  auto sender = open_sender();
  if (!sender) {
    return make_error(sender.error());
  }
  platform::KeyInjector injector(std::move(sender).value());
  if (Status down = injector.press(platform::Key::control); !down) {
    return down;
  }
  if (shift) {
    if (Status down = injector.press(platform::Key::shift); !down) {
      return down;
    }
  }
  // Each of these is tried even after another failed, so that no key is left held; the first
  // failure is the one that says what went wrong.
  Status click = injector.click(U'v');
  Status shift_up = shift ? injector.release(platform::Key::shift) : Status();
  Status control_up = injector.release(platform::Key::control);
  for (Status* step : {&click, &shift_up, &control_up}) {
    if (!*step) {
      return *step;
    }
  }
  return {};
}

// (g++ 12 takes asio's aligned frame allocation and the delete that asio pairs with it for a
// mismatched pair.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::string>> deliver_text(DeliveryRequest request) {
  const DeliveryOptions& options = request.options;
  // Reaching the clipboard may wait on another program, so each access is a blocking job. The
  // whole of what the user had is kept, every format its owner offers; a clipboard that is
  // empty, or cannot be read, leaves nothing to put back.
  auto read_previous = [] {
    std::lock_guard lock(CLIPBOARD_LOCK);
    return platform::Clipboard::instance().contents();
  };
  Result<std::optional<platform::ClipboardContents>> previous =
      co_await runtime::blocking(std::move(read_previous));
  std::optional<platform::ClipboardContents> saved;
  if (previous && *previous) {
    saved = std::move(**previous);
    if (!saved->not_kept.empty()) {
      report_not_kept(*saved);
    }
    if (saved->formats.empty()) {
      saved.reset();
    }
  }

  // Jobs hold copies: a runtime that shuts down ends this task while a running job goes on.
  auto place = [text = request.text] {
    std::lock_guard lock(CLIPBOARD_LOCK);
    return platform::Clipboard::instance().set_text(text);
  };
  Status placed = co_await runtime::blocking(std::move(place));
  if (!placed) {
    co_return make_error("clipboard: " + placed.error());
  }
  if (!request.paste) {
    co_return std::string(COPIED);
  }

  co_await runtime::sleep(PAUSE_BEFORE_INJECTION);
  // Whoever asked for the text so far (a clipboard manager taking its copy, say) is no paste:
  // only the focused app's request after the keys is.
  auto find_focus = [find = options.focus] { return find(); };
  Result<platform::PasteFocus> focus = co_await runtime::blocking(std::move(find_focus));
  const std::uint64_t mark = platform::Clipboard::instance().request_mark();
  if (!focus) {
    report_injection_failure(focus.error());
    co_return std::string(COPIED);
  }
  // The job may outlive this delivery when it runs over the limit: it owns what it uses.
  auto inject = [shift = request.shift, open_sender = options.open_sender] {
    return inject_paste_keys(shift, open_sender);
  };
  std::optional<std::string> failure;
  try {
    std::optional<Status> injected =
        co_await runtime::blocking_for(std::move(inject), options.injection_limit);
    if (!injected) {
      failure =
          fmt::format("paste injection timed out after {}s", seconds_text(options.injection_limit));
    } else if (!*injected) {
      failure = injected->error();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the paste injection failed";
  }
  if (failure) {
    // The text stays on the clipboard for the user to paste; putting the old one back would
    // take it away.
    report_injection_failure(*failure);
    co_return std::string(COPIED);
  }

  // The keys are no proof of a paste (a terminal types ^V, a dialog has no field): an app that
  // pastes asks us for the text. Nobody asking within the pause leaves it on the clipboard.
  const auto injected_at = std::chrono::steady_clock::now();
  auto await_paste = [accepts = *focus, mark] {
    return platform::Clipboard::instance().await_request(
        mark, [accepts](std::uint32_t requestor) { return accepts.accepts(requestor); },
        PAUSE_BEFORE_RESTORE);
  };
  if (!co_await runtime::blocking(std::move(await_paste))) {
    platform::log_line(
        "the focused app did not ask for the text after the paste keys: it stays on the "
        "clipboard");
    co_return std::string(COPIED);
  }
  if (!saved || !request.restore) {
    co_return std::string(PASTED);
  }

  // The app may ask again (for the targets first, then the text): the whole pause goes by.
  const auto waited = std::chrono::steady_clock::now() - injected_at;
  if (waited < PAUSE_BEFORE_RESTORE) {
    co_await runtime::sleep(
        std::chrono::ceil<std::chrono::milliseconds>(PAUSE_BEFORE_RESTORE - waited));
  }
  auto put_back = [saved = std::move(*saved)] {
    std::lock_guard lock(CLIPBOARD_LOCK);
    return platform::Clipboard::instance().set_contents(saved);
  };
  // Not being able to put the old content back leaves ours there, which is no failure of the
  // paste.
  (void)co_await runtime::blocking(std::move(put_back));
  co_return std::string(PASTED);
}
#pragma GCC diagnostic pop

}  // namespace quillet
