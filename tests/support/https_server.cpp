#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void run(const std::string& cmd) {
  if (shell(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + cmd);
}

class SslConn : public HttpConn {
 public:
  SslConn(SSL* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
  bool write(std::string_view data) override {
    while (!data.empty()) {
      if (stopping_) return false;
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool sleep(std::chrono::milliseconds d) override {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }
    return !stopping_;
  }

 private:
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

bool HttpConn::head(int status, std::string_view reason,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
  h += "Connection: close\r\n\r\n";
  return write(h);
}

bool HttpConn::respond(int status, std::string_view reason, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto all = headers;
  const bool named = std::any_of(all.begin(), all.end(), [](const auto& h) { return sameName(h.first, "Content-Length"); });
  if (!named && status != 204 && status != 304) all.emplace_back("Content-Length", std::to_string(body.size()));
  return head(status, reason, all) && write(body);
}

void serveFile(const HttpRequest& req, HttpConn& conn, std::string_view data) {
  const auto range = req.header("Range");
  if (range && range->starts_with("bytes=") && range->back() == '-') {
    const auto start = std::stoull(range->substr(6, range->size() - 7));
    if (start >= data.size()) {
      conn.respond(416, "Requested Range Not Satisfiable", "",
                   {{"Content-Range", "bytes */" + std::to_string(data.size())}});
      return;
    }
    conn.respond(206, "Partial Content", data.substr(start),
                 {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(data.size() - 1) + "/" +
                                        std::to_string(data.size())}});
    return;
  }
  conn.respond(200, "OK", data);
}

const TestPki& TestPki::get() {
  static const TestPki pki = [] {
    static TempDir dir;  // lives as long as the process
    const std::string d = dir.str();
    TestPki p;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    writeFile(d + "/ext.cnf",
              "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    for (const std::string who : {"ca", "rogue-ca"}) {
      run("openssl req -x509 " + ec + " -keyout " + d + "/" + who + ".key -out " + d + "/" + who +
          ".pem -days 2 -subj '/CN=Wren test " + who + "'");
    }
    int serial = 1;
    for (const auto& [name, ca] : {std::pair{"server", "ca"}, std::pair{"rogue", "rogue-ca"}}) {
      const std::string n = d + "/" + name;
      run("openssl req " + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '/CN=127.0.0.1'");
      run("openssl x509 -req -in " + n + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
          ".key -set_serial " + std::to_string(++serial) + " -days 2 -extfile " + d + "/ext.cnf -out " + n + ".pem");
    }
    p.caFile = d + "/ca.pem";
    p.serverCert = d + "/server.pem";
    p.serverKey = d + "/server.key";
    p.rogueCert = d + "/rogue.pem";
    p.rogueKey = d + "/rogue.key";
    return p;
  }();
  return pki;
}

HttpsServer::HttpsServer(HttpHandler handler, Options options) : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto& pki = TestPki::get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  ctx_ = ctx;
  const auto& cert = options.untrusted ? pki.rogueCert : pki.serverCert;
  const auto& key = options.untrusted ? pki.rogueKey : pki.serverKey;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsServer::~HttpsServer() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::unique_ptr<ScopedEnv> HttpsServer::trust() const {
  return std::make_unique<ScopedEnv>("SSL_CERT_FILE", TestPki::get().caFile);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpsServer::requestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpRequest req;
      req.arrived = std::chrono::steady_clock::now();
      std::string_view rest(head.data(), end);
      auto eol = rest.find("\r\n");
      const auto line = rest.substr(0, eol);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
      while (!rest.empty()) {
        eol = rest.find("\r\n");
        const auto h = rest.substr(0, eol);
        const auto colon = h.find(':');
        if (colon != std::string_view::npos) {
          req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
        }
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      SslConn conn(ssl, stopping_);
      handler_(req, conn);
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace testing_support
