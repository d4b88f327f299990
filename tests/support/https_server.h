// A small HTTPS server for tests, on 127.0.0.1 and an ephemeral port. Its
// certificate is issued at test time by a throw-away certificate authority
// (made with the openssl tool); `trust()` puts that authority into
// SSL_CERT_FILE so the program's client accepts the server. One request per
// connection; every request goes to the test's handler, which writes the
// raw response, so a test can misbehave in any way it likes.
//
// In the Windows build (under Wine) the handlers serve plain TCP behind a
// TLS front on the host (tls_front.py), the authority goes into the
// prefix's root store, and addresses name "localhost": Wine matches no IP
// address in a certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point arrived;
  std::optional<std::string> header(std::string_view name) const;
};

class HttpConn {
 public:
  // Sends bytes as they are; false when the client has gone or the server
  // is stopping.
  virtual bool write(std::string_view data) = 0;
  // Waits, waking early when the server stops; false then.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  virtual ~HttpConn() = default;

  // A whole response: status line, the given headers, Content-Length
  // (unless the headers name one) and the body.
  bool respond(int status, std::string_view reason, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The head only, for handlers that stream their body themselves.
  bool head(int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConn&)>;

// Serves `data` as a file that honours "Range: bytes=N-" (206 with
// Content-Range) and answers 416 for a start beyond the end.
void serveFile(const HttpRequest& req, HttpConn& conn, std::string_view data);

// The throw-away certificate authorities of this test process, made once.
struct TestPki {
  std::string caFile;       // the authority the tests trust
  std::string serverCert;   // issued by it for 127.0.0.1 and localhost
  std::string serverKey;
  std::string rogueCert;    // for 127.0.0.1 too, issued by an authority nobody trusts
  std::string rogueKey;
  static const TestPki& get();

 private:
  static void makePki(const std::string& dir);
};

class HttpsServer {
 public:
  struct Options {
    bool untrusted = false;  // present a certificate of an unknown authority
  };
  explicit HttpsServer(HttpHandler handler) : HttpsServer(std::move(handler), Options{}) {}
  HttpsServer(HttpHandler handler, Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>" ("localhost" on Windows)
  std::string url(std::string_view path) const;
  // The host part of url().
  static std::string host();
  // Trusts the test authority through SSL_CERT_FILE for the object's life.
  std::unique_ptr<ScopedEnv> trust() const;

  std::vector<HttpRequest> requests() const;
  int requestCount() const;

 private:
  void acceptLoop();
  void serve(std::intptr_t fd);
  void serveStream(const std::function<int(char*, int)>& read, const std::function<int(const char*, int)>& write);

  HttpHandler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::intptr_t listenFd_ = -1;
  int port_ = 0;
  std::string frontState_;  // the TLS front's state file (Windows)
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::intptr_t> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testing_support
