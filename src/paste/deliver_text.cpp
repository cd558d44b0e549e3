#include "paste/deliver_text.h"

#include <fmt/format.h>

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

asio::awaitable<Result<std::string>> deliver_text(DeliveryRequest request) {
  const DeliveryOptions& options = request.options;
  // Reaching the clipboard may wait on another program, so each access is a blocking job. A
  // clipboard without text, or one that cannot be read, leaves nothing to put back.
  auto read_previous = [] {
    std::lock_guard lock(CLIPBOARD_LOCK);
    return platform::Clipboard::instance().text();
  };
  Result<std::optional<std::string>> previous =
      co_await runtime::blocking(std::move(read_previous));
  std::optional<std::string> saved;
  if (previous) {
    saved = std::move(previous).value();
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
  if (!saved || !request.restore) {
    co_return std::string(PASTED);
  }

  co_await runtime::sleep(PAUSE_BEFORE_RESTORE);
  auto put_back = [saved = std::move(*saved)] {
    std::lock_guard lock(CLIPBOARD_LOCK);
    return platform::Clipboard::instance().set_text(saved);
  };
  // Not being able to put the old text back leaves ours there, which is no failure of the paste.
  (void)co_await runtime::blocking(std::move(put_back));
  co_return std::string(PASTED);
}

}  // namespace quillet
