#pragma once
// An endpoint served in the test process on a free loopback port, in front of a Core over a
// recording app bridge with the three windows, and curl to talk to it as any script would.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_rig.h"
#include "server/control_endpoint.h"

namespace quillet::endpointtest {

using coretest::CoreRig;
using nlohmann::json;
using namespace std::chrono_literals;

// What curl saw.
struct Answer {
  int status = 0;
  std::string headers;  // the header block as received
  std::string body;
  json json_body() const { return json::parse(body); }
};

// One request by curl, from an argument vector; `extra` goes before the address ("-H", ...).
// HEAD is sent as curl sends it (-I), the path exactly as given (--path-as-is).
Answer curl(std::uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& extra = {});

// The window and widget operations as the app wires them into the Core.
void use_real_shell(CoreOptions& options);

class EndpointRig {
 public:
  explicit EndpointRig(const std::function<void(CoreOptions&)>& adjust = {});
  ~EndpointRig();

  std::uint16_t port() const { return endpoint_->port(); }
  Answer curl(const std::string& method, const std::string& target,
              const std::vector<std::string>& extra = {}) const {
    return endpointtest::curl(port(), method, target, extra);
  }
  // The JSON of a 200 answer; fails the test on any other status.
  json call(const std::string& method, const std::string& target) const;

  CoreRig rig;

 private:
  std::unique_ptr<ControlEndpoint> endpoint_;
  std::thread serving_;
};

}  // namespace quillet::endpointtest
