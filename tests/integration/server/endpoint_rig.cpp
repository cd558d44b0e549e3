/*
 * Runs curl as a child process and turns its output into an Answer, and serves an endpoint on a
 * thread of its own. The constructor adds the windows, then listens, and only then starts the
 * serving thread, so a finished rig has a port that takes connections. The destructor asks the
 * endpoint to stop before it joins, since serve() would otherwise keep the thread and the join
 * waiting.
 */
#include "endpoint_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/process.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet::endpointtest {

Answer curl(std::uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& extra) {
  static const auto tool = platform::find_tool("curl");
  if (!tool) {
    ADD_FAILURE() << "curl is not installed";
    return {};
  }
  platform::ProcessSpec job;
  job.program = *tool;
  job.args = {"-s", "-S", "-i", "--path-as-is", "--max-time", "30"};
  if (method == "HEAD") {
    job.args.push_back("-I");
  } else {
    job.args.insert(job.args.end(), {"-X", method});
  }
  // These follow the defaults because curl takes the last value of a repeated option: a caller's
  // "--max-time", "3" replaces the 30.
  job.args.insert(job.args.end(), extra.begin(), extra.end());
  job.args.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
  // Longer than curl's own 30 s, so curl normally gives up first and its error text reaches the
  // failure message.
  job.time_limit = 40s;
  auto ran = platform::run_process(job);
  if (!ran || ran->exit_code != 0) {
    ADD_FAILURE() << "curl " << method << " " << target
                  << " failed: " << (ran ? ran->err : ran.error());
    return {};
  }
  Answer answer;
  const std::string& out = ran->out;
  const auto blank = out.find("\r\n\r\n");
  answer.headers = out.substr(0, blank);
  answer.body = blank == std::string::npos ? "" : out.substr(blank + 4);
  // "HTTP/1.1 200 OK"
  if (out.size() > 12) {
    answer.status = std::stoi(out.substr(9, 3));
  }
  return answer;
}

void use_real_shell(CoreOptions& options) {
  options.shell.show_widget = [](Core& core, bool quiet) { return show_widget(core, quiet); };
  options.shell.ensure_window = [](platform::AppBridge& app, const std::string& label) {
    return ensure_window(app, label);
  };
}

EndpointRig::EndpointRig(const std::function<void(CoreOptions&)>& adjust)
    : rig(Settings{}, [&](CoreOptions& options) {
        // The real shell goes in first, so that adjust can still replace any part of it.
        use_real_shell(options);
        if (adjust) {
          adjust(options);
        }
      }) {
  for (const char* label : {"widget", "settings", "history"}) {
    rig.bridge->add_window(label);
  }
  auto endpoint = ControlEndpoint::listen(RouteState{rig.core, &rig.rt}, 0);
  if (!endpoint) {
    throw std::runtime_error("no endpoint: " + endpoint.error());
  }
  endpoint_ = std::move(*endpoint);
  serving_ = std::thread([this] { EXPECT_TRUE(endpoint_->serve()); });
}

EndpointRig::~EndpointRig() {
  endpoint_->stop();
  serving_.join();
}

json EndpointRig::call(const std::string& method, const std::string& target) const {
  const Answer answer = curl(method, target);
  EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
  EXPECT_NE(answer.headers.find("Content-Type: application/json"), std::string::npos)
      << answer.headers;
  // Text that is not JSON gives a discarded value instead of an exception, so the caller's
  // comparison fails.
  return json::parse(answer.body, nullptr, false);
}

}  // namespace quillet::endpointtest
