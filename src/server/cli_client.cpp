#include "server/cli_client.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diag/setup_log.h"
#include "engine/download_model.h"
#include "engine/models_dir.h"
#include "engine/setup_lock.h"
#include "server/http_request_local.h"
#include "settings/settings.h"

namespace quillet {

namespace {

using nlohmann::json;

constexpr std::string_view REFUSED_PREFIX = "refused: ";

// What the peer sent goes to a terminal: its control characters are shown as escapes, so that
// whatever sits on the port cannot move the cursor, retitle the window or hide what it said. The
// text is valid UTF-8 already (the reply was decoded), so C1 controls are two-byte sequences.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> send_control_request(std::string_view method, std::string_view path) {
  // Always the port in the file, never a running instance's idea of it: this process is the
  // only one we can ask.
  const std::uint16_t port = load_settings().port;
  auto reply = http_request_local(port, method, path, CONTROL_READ_LIMIT);
  if (!reply) {
    return make_error(reply.error());
  }
  if (reply->ok) {
    return shown(reply->body);
  }
  // The endpoint's refusals (another user's program, a web page) say why in their "error".
  if (reply->status == 403) {
    const json body = json::parse(reply->body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      std::string_view why = body["error"].get_ref<const std::string&>();
      if (why.starts_with(REFUSED_PREFIX)) {
        why.remove_prefix(REFUSED_PREFIX.size());
      }
      return make_error(
          fmt::format("Quillet on port {} refused the request: {}", port, shown(why)));
    }
  }
  if (!reply->body.empty()) {
    return make_error(fmt::format("Quillet on port {} answered: {}", port, shown(reply->body)));
  }
  return make_error(fmt::format(
      "the process on port {} accepted the request but sent no reply (still transcribing, or "
      "not Quillet)",
      port));
}

void attach_parent_console() {}

bool has_with_model_flag(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--with-model") != args.end();
}

Result<std::string> headless_setup(bool with_model) {
  auto lock = acquire_setup_lock();
  if (!lock) {
    return make_error(SETUP_BUSY);
  }
  if (!with_model) {
    return std::string("speech engine is built in — nothing to install");
  }
  const std::string id = load_settings().model;
  print_and_log("speech engine is built in — no interpreter to install");
  if (model_installed(id)) {
    print_and_log(fmt::format("model '{}' already downloaded", id));
  } else {
    print_and_log(fmt::format("downloading the '{}' model (this is the slow part)", id));
    if (Status fetched = fetch_model(id); !fetched) {
      return make_error(fetched.error());
    }
  }
  print_and_log("ready");
  auto path = model_path(id);
  return fmt::format("speech engine ready: {}", path ? path->string() : id);
}

void print_and_log(std::string_view line) {
  std::cout << line << '\n';
  std::cout.flush();
  std::cout.clear();  // a failed flush is no reason to lose the log line or later output
  append_setup_log(line);
}

}  // namespace quillet
