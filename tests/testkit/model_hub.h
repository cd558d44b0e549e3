#pragma once
// A model hub of the tests' own: an HTTPS server on 127.0.0.1 that serves fixture files under
// "/{repo}/resolve/{revision}/{path}", the way the public hub does, so the program's real
// downloads (the system's curl, wget as the fall-back) can be exercised without a network.
//
// The program keeps its fixed hub address. The tests point the tools at this server with their
// own configuration files in the test's home folder (`write_client_config`): curl gets
// "connect-to" and the test certificate; wget, which has no "connect-to", goes through a small
// CONNECT proxy of this hub. The certificate is made with `openssl` when the hub starts, for
// the hub's host name, and trusted only through those files.
//
// Each file can be given a fault for its next requests: cut the transfer halfway, stall after
// half of it until the hub is destroyed, answer 404 or 416, or serve bytes other than the
// file's. Range requests ("bytes=N-", what a resume sends) are honoured: 206 with the rest of
// the file, 416 when N is at or past its end. The hub counts the body bytes it sent per file,
// and tests wait on those counts (events, never sleeps).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace quillet::testkit {

enum class HubFault {
  none,
  cut_halfway,            // sends the first half of the answer's body, then closes
  stall,                  // sends the first half, then holds the connection open, silent
  not_found,              // 404
  range_not_satisfiable,  // 416, whatever was asked
  wrong_bytes,            // the right length, other content
};

struct HubRequest {
  std::string path;
  std::optional<std::string> range;  // the Range header, as sent
  int status = 0;
};

class ModelHub {
 public:
  // The host the program's fixed hub address names.
  static constexpr const char* HOST = "huggingface.co";

  ModelHub();  // throws std::runtime_error when the certificate or the sockets cannot be made
  ~ModelHub();
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  // "/{repo}/resolve/{revision}/{path}".
  static std::string resolve_path(const std::string& repo, const std::string& revision,
                                  const std::string& path);

  // Serves `content`, or a file on disk read as it is sent (large files), at `url_path`.
  void add(const std::string& url_path, std::string content);
  void add_file(const std::string& url_path, const std::filesystem::path& file);
  // The fault applies to the next `times` requests of the path, then the file is served normally.
  void set_fault(const std::string& url_path, HubFault fault, int times = 1);
  // Ends the stalled transfers (as cut ones) and every later stall at once.
  void release_stalls();

  std::uint16_t port() const { return port_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  const std::filesystem::path& ca_certificate() const { return cert_; }

  // Writes ".curlrc" and ".wgetrc" into `home`. Run the tools with HOME (and CURL_HOME, which
  // curl prefers to XDG_CONFIG_HOME) set to it: `client_env` does that for the scope.
  void write_client_config(const std::filesystem::path& home) const;
  void client_env(ScopedEnv& env, const std::filesystem::path& home) const;

  // Body bytes sent for the path over all requests so far.
  std::uint64_t bytes_sent(const std::string& url_path) const;
  std::vector<HubRequest> requests() const;
  // Waits until at least `n` body bytes of the path were sent; false when `limit` passed first.
  bool wait_for_bytes(const std::string& url_path, std::uint64_t n,
                      std::chrono::milliseconds limit) const;
  // Waits until `n` requests were answered; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Entry;
  // Accepts on `listen_fd` until the hub stops, each connection handled on a thread of its own.
  void accept_loop(int listen_fd, void (ModelHub::*handle)(int));
  void serve(int fd);
  void tunnel(int fd);
  void spawn(std::thread t);

  TempDir dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int proxy_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t proxy_port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool stalls_released_ = false;
  std::map<std::string, std::shared_ptr<Entry>> files_;
  std::vector<HubRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;

  std::thread acceptor_;
  std::thread proxy_;
};

}  // namespace quillet::testkit
