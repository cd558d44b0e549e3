#pragma once
// Paste keys that say when they went out: a key sender that runs a stamp before every key it
// passes on to the real sender, for the tests and benchmarks that time a dictation up to the
// paste. Header-only; the user links the paste module.

#include <functional>
#include <memory>
#include <utility>

#include "paste/deliver_text.h"
#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet::testkit {

class StampingSender final : public platform::KeySender {
 public:
  StampingSender(std::unique_ptr<platform::KeySender> inner, std::function<void()> stamp)
      : inner_(std::move(inner)), stamp_(std::move(stamp)) {}
  Status send(platform::Key key, bool down) override {
    stamp_();
    return inner_->send(key, down);
  }
  Status click_char(char32_t ch) override {
    stamp_();
    return inner_->click_char(ch);
  }

 private:
  std::unique_ptr<platform::KeySender> inner_;
  std::function<void()> stamp_;
};

// `open`, with every sender it opens wrapped in a StampingSender; a failure to open passes
// through.
inline KeySenderFactory stamping(KeySenderFactory open, std::function<void()> stamp) {
  return [open = std::move(open),
          stamp = std::move(stamp)]() -> Result<std::unique_ptr<platform::KeySender>> {
    auto sender = open();
    if (!sender) {
      return make_error(sender.error());
    }
    return std::unique_ptr<platform::KeySender>(
        std::make_unique<StampingSender>(std::move(sender).value(), stamp));
  };
}

}  // namespace quillet::testkit
