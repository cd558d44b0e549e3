#include <algorithm>

#include "platform/key_injector.h"

namespace quillet::platform {

KeyInjector::KeyInjector(std::unique_ptr<KeySender> sender) : sender_(std::move(sender)) {}

KeyInjector::~KeyInjector() {
  // Latest first, as a person lets go; a failure here has nobody left to tell.
  for (auto key = held_.rbegin(); key != held_.rend(); ++key) {
    (void)sender_->send(*key, false);
  }
}

Status KeyInjector::press(Key key) {
  Status sent = sender_->send(key, true);
  if (sent && std::find(held_.begin(), held_.end(), key) == held_.end()) {
    held_.push_back(key);
  }
  return sent;
}

Status KeyInjector::release(Key key) {
  Status sent = sender_->send(key, false);
  if (sent) {
    held_.erase(std::remove(held_.begin(), held_.end(), key), held_.end());
  }
  return sent;
}

Status KeyInjector::click(char32_t ch) {
  return sender_->click_char(ch);
}

}  // namespace quillet::platform
