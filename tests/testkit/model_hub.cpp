/*
 * Serves registered files over TLS on one loopback port and relays CONNECT tunnels to it from a
 * second port. Each port has an accepting thread that hands connections to worker threads running
 * serve() or tunnel(). A request is parsed, matched to its entry, recorded, and only then
 * answered, with the body sent in chunks. mutex_ guards the file map, the request list, the open
 * sockets and the stop flags; changed_ is signalled as requests, sent bytes and flags change, and
 * the wait methods sleep on it. Stopping shuts the sockets down to wake blocked threads, joins
 * them, and closes the listeners last.
 */
#include "model_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;

// Held by shared_ptr, so a worker sending an entry keeps it alive when add() puts a new one at the
// same path. content, file and size are set before the entry enters the map and not changed
// afterwards, so workers read them without the lock; fault_times and sent do change and need
// mutex_.
struct ModelHub::Entry {
  std::string content;
  std::optional<fs::path> file;
  std::uint64_t size = 0;
  HubFault fault = HubFault::none;
  int fault_times = 0;
  std::uint64_t sent = 0;
};

namespace {

// The header keeps the context as void* and so needs no OpenSSL include; the real type comes back
// here.
SSL_CTX* ctx_of(void* p) {
  return static_cast<SSL_CTX*>(p);
}

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("model hub: socket");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so several hubs can run at once; getsockname() below
  // then tells which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("model hub: bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The start of "bytes=N-"; nothing for a header of another form.
std::optional<std::uint64_t> range_start(const std::string& range) {
  const std::string prefix = "bytes=";
  if (range.rfind(prefix, 0) != 0) {
    return std::nullopt;
  }
  const std::string rest = range.substr(prefix.size());
  const auto dash = rest.find('-');
  // A dash in front ("bytes=-500", the last 500 bytes) is not supported and counts as no range.
  // What follows the dash is ignored: "bytes=500-999" gives 500, and the answer runs to the end of
  // the file.
  if (dash == std::string::npos || dash == 0) {
    return std::nullopt;
  }
  // stoull throws when there is no number and when it exceeds 64 bits. Either way the caller sees
  // no range and sends the whole file with 200.
  try {
    return std::stoull(rest.substr(0, dash));
  } catch (...) {
    return std::nullopt;
  }
}

bool write_all_fd(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ModelHub::ModelHub() {
  cert_ = dir_ / "hub-cert.pem";
  key_ = dir_ / "hub-key.pem";
  auto openssl = platform::find_tool("openssl");
  if (!openssl) {
    throw std::runtime_error("model hub: openssl is not installed");
  }
  platform::ProcessSpec job;
  job.program = *openssl;
  // "-nodes" leaves the key without a passphrase, so loading it below cannot stop at a prompt. The
  // host name goes into subjectAltName as well, because that is where TLS clients look when they
  // check it.
  job.args = {"req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-days",
              "2",
              "-subj",
              std::string("/CN=") + HOST,
              "-addext",
              std::string("subjectAltName=DNS:") + HOST,
              "-keyout",
              key_.string(),
              "-out",
              cert_.string()};
  auto made = platform::run_process(job);
  // Either the tool could not be run, and error() says why, or it ran and exited non-zero, and its
  // own err text is reported.
  if (!made || made->exit_code != 0) {
    throw std::runtime_error("model hub: openssl req failed: " + (made ? made->err : made.error()));
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The certificate is loaded before the key, so OpenSSL can check that the key belongs to it.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) {
      SSL_CTX_free(ctx);
    }
    throw std::runtime_error("model hub: TLS context");
  }
  ssl_ctx_ = ctx;
  listen_fd_ = listen_on_loopback(port_);
  proxy_fd_ = listen_on_loopback(proxy_port_);
  // The threads start last: serve() reads ssl_ctx_ and tunnel() reads port_ without a lock, so
  // both must be final before a connection can arrive.
  acceptor_ = std::thread([this] { accept_loop(listen_fd_, &ModelHub::serve); });
  proxy_ = std::thread([this] { accept_loop(proxy_fd_, &ModelHub::tunnel); });
}

ModelHub::~ModelHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down wakes workers blocked in a read or in poll() but leaves the descriptor open.
    // Workers close theirs under this same mutex, so a number in the list cannot have been reused
    // for another socket.
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::shutdown(proxy_fd_, SHUT_RDWR);
  // Only the accepting threads call spawn(), so once both are joined workers_ can grow no more.
  acceptor_.join();
  proxy_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because each worker takes mutex_ in
    // its finish step and would otherwise deadlock with this join.
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    t.join();
  }
  ::close(listen_fd_);
  ::close(proxy_fd_);
  SSL_CTX_free(ctx_of(ssl_ctx_));
}

std::string ModelHub::resolve_path(const std::string& repo, const std::string& revision,
                                   const std::string& path) {
  return "/" + repo + "/resolve/" + revision + "/" + path;
}

void ModelHub::add(const std::string& url_path, std::string content) {
  auto e = std::make_shared<Entry>();
  // Taken before the move below empties the string.
  e->size = content.size();
  e->content = std::move(content);
  std::lock_guard lock(mutex_);
  files_[url_path] = std::move(e);
}

void ModelHub::add_file(const std::string& url_path, const fs::path& file) {
  auto e = std::make_shared<Entry>();
  e->file = file;
  // The size is read once, and throws here if the file is missing. Later answers build their
  // headers from it, so the file must keep its length while it is registered.
  e->size = fs::file_size(file);
  std::lock_guard lock(mutex_);
  files_[url_path] = std::move(e);
}

void ModelHub::set_fault(const std::string& url_path, HubFault fault, int times) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for a path that was not added first. A new fault replaces the
  // old one together with its remaining count.
  auto& e = files_.at(url_path);
  e->fault = fault;
  e->fault_times = times;
}

void ModelHub::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker that has just tested the flag cannot miss the wake-up that
    // follows. Nothing sets it back.
    stalls_released_ = true;
  }
  changed_.notify_all();
}

void ModelHub::write_client_config(const fs::path& home) const {
  fs::create_directories(home);
  std::ofstream(home / ".curlrc") << "connect-to = " << HOST << ":443:127.0.0.1:" << port_ << "\n"
                                  << "cacert = \"" << cert_.string() << "\"\n";
  std::ofstream(home / ".wgetrc") << "use_proxy = on\n"
                                  << "https_proxy = http://127.0.0.1:" << proxy_port_ << "/\n"
                                  << "ca_certificate = " << cert_.string() << "\n";
}

void ModelHub::client_env(ScopedEnv& env, const fs::path& home) const {
  write_client_config(home);
  env.set("HOME", home.string());
  env.set("CURL_HOME", home.string());
  // Proxies of the machine would take the tools elsewhere.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "WGETRC"}) {
    // WGETRC is in the list because wget would read the file it names instead of the .wgetrc in
    // `home`.
    env.set(name, std::nullopt);
  }
}

std::uint64_t ModelHub::bytes_sent(const std::string& url_path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(url_path);
  // An unknown path gives 0. Adding a path again starts a fresh entry, so its count starts over
  // too.
  return it == files_.end() ? 0 : it->second->sent;
}

std::vector<HubRequest> ModelHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ModelHub::wait_for_bytes(const std::string& url_path, std::uint64_t n,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = files_.find(url_path);
    // A path not added yet counts as not reached, even for n = 0, so the wait goes on until it
    // appears or the limit passes.
    return it != files_.end() && it->second->sent >= n;
  });
}

bool ModelHub::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Requests are recorded before their answer is written, so true means the status is decided, not
  // that the client has received the body.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void ModelHub::spawn(std::thread t) {
  std::lock_guard lock(mutex_);
  // Both accepting threads append here. Finished threads stay in the list until the destructor
  // joins them.
  workers_.push_back(std::move(t));
}

void ModelHub::accept_loop(int listen_fd, void (ModelHub::*handle)(int)) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      // The destructor's shutdown makes accept4 fail with stopping_ already set, which ends the
      // loop; other failures are retried.
      if (stopping_) {
        return;
      }
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock for a connection accepted while the hub stops. It is either
      // listed before the destructor walks open_fds_, and so shut down there, or dropped here; no
      // worker is left blocked on an unknown socket.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
    }
    spawn(std::thread([this, handle, fd] { (this->*handle)(fd); }));
  }
}

void ModelHub::serve(int fd) {
  SSL* ssl = SSL_new(ctx_of(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  // Every way out of serve() goes through this once, and neither ssl nor fd may be used
  // afterwards. SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here, under
  // the same lock as its removal from open_fds_.
  const auto finish = [&](bool clean) {
    if (clean) {
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    finish(false);
    return;
  }
  std::string head;
  char buf[4096];
  // The blank line that ends the head may be split over two reads, so the whole text is searched
  // each time. The size bound keeps a client that never sends it from growing the buffer without
  // end.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int got = SSL_read(ssl, buf, sizeof buf);
    if (got <= 0) {
      finish(false);
      return;
    }
    head.append(buf, static_cast<std::size_t>(got));
  }
  HubRequest request;
  {
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::size_t pos = line_end + 2;
    // Walks the header lines up to the empty one. For "GET /a HTTP/1.1", "Range: bytes=5-" and the
    // blank line, the first line ends at 15, so pos is 17; the header ends at 32 and pos becomes
    // 34, where the next line end is found at once and the loop stops.
    while (pos < head.size()) {
      const auto end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) {
        break;
      }
      const std::string header = head.substr(pos, end - pos);
      const auto colon = header.find(':');
      // Header names are case-insensitive in HTTP, and clients differ in how they write them.
      if (colon != std::string::npos && lower(header.substr(0, colon)) == "range") {
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.range = value;
      }
      pos = end + 2;
    }
  }

  std::shared_ptr<Entry> entry;
  HubFault fault = HubFault::none;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path);
    if (it != files_.end()) {
      entry = it->second;
      // The fault is used up at lookup, under the lock, so with fault_times = 1 only one of two
      // simultaneous requests gets it.
      if (entry->fault_times > 0) {
        fault = entry->fault;
        --entry->fault_times;
      }
    }
  }

  const auto send_text = [&](const std::string& text) {
    // On a blocking socket SSL_write reports success only when the whole text was written, so no
    // loop is needed.
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0;
  };
  // Runs before any byte of the answer goes out, so a test whose client has finished finds the
  // request in requests().
  const auto record = [&](int status) {
    request.status = status;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
  };
  // Ends the connection as well, so callers must return right after it.
  const auto answer_empty = [&](int status, const std::string& reason, const std::string& extra) {
    record(status);
    send_text("HTTP/1.1 " + std::to_string(status) + " " + reason +
              "\r\nContent-Length: 0\r\nConnection: close\r\n" + extra + "\r\n");
    finish(true);
  };

  if (!entry || fault == HubFault::not_found) {
    answer_empty(404, "Not Found", "");
    return;
  }
  std::uint64_t start = 0;
  bool partial = false;
  if (request.range) {
    // A Range header of another form is ignored, and the file goes out whole with 200.
    if (auto s = range_start(*request.range)) {
      start = *s;
      partial = true;
    }
  }
  const std::string unsatisfied = "Content-Range: bytes */" + std::to_string(entry->size) + "\r\n";
  if (fault == HubFault::range_not_satisfiable || (partial && start >= entry->size)) {
    answer_empty(416, "Range Not Satisfiable", unsatisfied);
    return;
  }
  const std::uint64_t length = entry->size - start;
  std::string headers = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  headers += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  headers += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  if (partial) {
    headers += "Content-Range: bytes " + std::to_string(start) + "-" +
               std::to_string(entry->size - 1) + "/" + std::to_string(entry->size) + "\r\n";
  }
  headers += "\r\n";
  record(partial ? 206 : 200);
  if (!send_text(headers)) {
    finish(false);
    return;
  }

  const bool halves = fault == HubFault::cut_halfway || fault == HubFault::stall;
  // Half of what this request asked for, rounded down: a resume at 50 of 100 bytes sends 25. The
  // headers already promised the full length, so the client can tell that the body is short.
  const std::uint64_t to_send = halves ? length / 2 : length;
  std::ifstream file;
  if (entry->file) {
    file.open(*entry->file, std::ios::binary);
  }
  // Sending by the mebibyte keeps large files out of memory, fits SSL_write's int length, and lets
  // sent grow in steps that waiting tests can see.
  std::vector<char> chunk(1 << 20);
  std::uint64_t offset = start;
  std::uint64_t left = to_send;
  bool ok = true;
  while (left > 0 && ok) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (entry->file) {
      // offset counts from the start of the file, with the range start already in it.
      file.seekg(static_cast<std::streamoff>(offset));
      file.read(chunk.data(), static_cast<std::streamsize>(n));
    } else {
      std::memcpy(chunk.data(), entry->content.data() + offset, n);
    }
    if (fault == HubFault::wrong_bytes) {
      for (std::size_t i = 0; i < n; ++i) {
        // XOR with a non-zero value changes every byte and keeps the length, so only a check of
        // the content can notice.
        chunk[i] = static_cast<char>(chunk[i] ^ 0x5a);
      }
    }
    ok = SSL_write(ssl, chunk.data(), static_cast<int>(n)) > 0;
    if (ok) {
      {
        std::lock_guard lock(mutex_);
        // Counted after the write succeeded; the client may not have read these bytes yet.
        entry->sent += n;
      }
      changed_.notify_all();
      offset += n;
      left -= n;
    }
  }
  if (ok && fault == HubFault::stall) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, so other requests go on being served. Both a release and the
    // destructor end it.
    changed_.wait(lock, [&] { return stopping_ || stalls_released_; });
  }
  // A cut transfer ends without the TLS close, as a dropped connection does.
  finish(ok && !halves);
}

void ModelHub::tunnel(int fd) {
  // `other` is -1 while there is no second socket: the erase then finds nothing and no close is
  // tried.
  const auto finish = [&](int other) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), other), open_fds_.end());
    ::close(fd);
    if (other >= 0) {
      ::close(other);
    }
  };
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      finish(-1);
      return;
    }
    head.append(buf, static_cast<std::size_t>(got));
  }
  // The space after the port is part of the match, so ":4430" does not pass. Other targets get
  // 403, which keeps the tools from reaching the network through this proxy.
  const std::string expected = std::string("CONNECT ") + HOST + ":443 ";
  if (head.rfind(expected, 0) != 0) {
    const std::string refuse = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    write_all_fd(fd, refuse.data(), refuse.size());
    finish(-1);
    return;
  }
  // The tunnel leads to the hub's own TLS port. Bytes pass unchanged, so the client does its
  // handshake with serve() and sees the hub's certificate.
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    finish(up);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Listed so that the destructor can shut this end down too.
    open_fds_.push_back(up);
  }
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  write_all_fd(fd, ok.data(), ok.size());
  // Bytes after the request's head belong to the tunnel already.
  const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty()) {
    write_all_fd(up, rest.data(), rest.size());
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also lead to recv(), whose 0 or -1 ends the loop; skipping them would
      // make poll() return again at once, forever.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // fds[1 - i] is the opposite end. When either side closes or fails, the whole tunnel ends.
      done = got <= 0 || !write_all_fd(fds[1 - i].fd, buf, static_cast<std::size_t>(got));
    }
    if (done) {
      break;
    }
  }
  finish(up);
}

}  // namespace quillet::testkit
