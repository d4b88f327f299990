/*
 * Runs a small HTTP/1.1 server on a loopback port, with certificates made by the openssl command.
 * One thread accepts connections and starts a worker for each, which reads a single request head,
 * records it and lets the handler answer before the connection is closed. On Windows the server
 * speaks plain TCP and a Python TLS front stands before it. The mutex covers the recorded requests
 * and the open sockets, and the stopping flag ends the loops, writes and sleeps so that the
 * destructor can join the threads.
 */
#include "support/https_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/fs.h"

namespace testing_support {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
constexpr int kShutBoth = SD_BOTH;
void closeSocket(Socket s) { ::closesocket(s); }
// Waits up to `ms` for input or, on a listener, a connection. Above zero is ready, zero is a
// timeout and negative is an error.
int pollIn(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
Socket acceptOne(Socket s) { return ::accept(s, nullptr, nullptr); }
Socket newSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
bool validSocket(Socket s) { return s != INVALID_SOCKET; }
#else
using Socket = int;
constexpr int kShutBoth = SHUT_RDWR;
void closeSocket(Socket s) { ::close(s); }
int pollIn(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
// Close-on-exec keeps programs the test starts from inheriting the socket, which would hold the
// connection open after it is closed here.
Socket acceptOne(Socket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
Socket newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool validSocket(Socket s) { return s >= 0; }
#endif

// Header names compare without regard to case. The unsigned casts are needed because tolower is
// undefined for negative values other than EOF.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result points into the caller's text and must be copied if it is to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void run(const std::string& cmd) {
  if (shell(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + cmd);
}

// A connection over a stream that writes through `write` (SSL_write, or
// send on Windows).
class StreamConn : public HttpConn {
 public:
  // Both arguments are kept by reference and must outlive the object; serveStream creates it on
  // its stack for one handler call.
  StreamConn(const std::function<int(const char*, int)>& write, const std::atomic<bool>& stopping)
      : write_(write), stopping_(stopping) {}
  bool write(std::string_view data) override {
    while (!data.empty()) {
      if (stopping_) return false;
      // The stream takes an int length, so a piece is capped at 2^30 bytes. It may also accept
      // fewer bytes than offered, hence the loop.
      const int n = write_(data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits in slices of about 10 ms, so a handler in a long pause notices the stopping flag soon.
  // False means the server is stopping.
  bool sleep(std::chrono::milliseconds d) override {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      // The last slice is only what remains: 25 ms go as about 10, 10 and 5. Should the deadline
      // pass in between, the negative duration returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }
    return !stopping_;
  }

 private:
  const std::function<int(const char*, int)>& write_;
  const std::atomic<bool>& stopping_;
};

#if defined(_WIN32)
// Puts the test authority into the Wine prefix's root store, where WinHTTP
// looks for trusted authorities.
void trustInRootStore(const std::string& caFile) {
  const std::string pem = readFile(caFile);
  // Base64 spends four characters on three bytes, so the decoded certificate fits a buffer as long
  // as the text. `n` goes in as the capacity and comes back as the length used.
  std::vector<BYTE> der(pem.size());
  DWORD n = static_cast<DWORD>(der.size());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr) ||
      store == nullptr ||
      !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), n, CERT_STORE_ADD_USE_EXISTING,
                                        nullptr)) {
    throw std::runtime_error("cannot trust the test authority");
  }
  CertCloseStore(store, 0);
}
#endif

}  // namespace

// The first header of that name wins. A header that is present but empty gives an empty string,
// not nullopt.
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
  // Told to the client because serveStream reads just one request from a connection.
  h += "Connection: close\r\n\r\n";
  return write(h);
}

bool HttpConn::respond(int status, std::string_view reason, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto all = headers;
  // A Content-Length given by the handler is kept even if it differs from the body, so a test can
  // announce more than it sends.
  const bool named = std::any_of(all.begin(), all.end(), [](const auto& h) { return sameName(h.first, "Content-Length"); });
  if (!named && status != 204 && status != 304) all.emplace_back("Content-Length", std::to_string(body.size()));
  return head(status, reason, all) && write(body);
}

// Honours only the open-ended form "bytes=N-"; another form, such as "bytes=0-99", gets the whole
// data with status 200.
void serveFile(const HttpRequest& req, HttpConn& conn, std::string_view data) {
  const auto range = req.header("Range");
  if (range && range->starts_with("bytes=") && range->back() == '-') {
    // Cuts off the six characters of "bytes=" and the final dash: "bytes=500-" has ten characters,
    // so three remain, "500".
    const auto start = std::stoull(range->substr(6, range->size() - 7));
    if (start >= data.size()) {
      conn.respond(416, "Requested Range Not Satisfiable", "",
                   {{"Content-Range", "bytes */" + std::to_string(data.size())}});
      return;
    }
    // The last position is inclusive: 1000 bytes from 500 on are "bytes 500-999/1000", with a
    // length of 500.
    conn.respond(206, "Partial Content", data.substr(start),
                 {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(data.size() - 1) + "/" +
                                        std::to_string(data.size())}});
    return;
  }
  conn.respond(200, "OK", data);
}

const TestPki& TestPki::get() {
  static const TestPki pki = [] {
#if defined(_WIN32)
    // Under Wine all test processes share one authority, made by the first
    // (a fresh one for each process would be written into the prefix's root
    // store while other tests' TLS clients read it, which fails their
    // handshakes now and then).
    HANDLE lock = CreateMutexW(nullptr, FALSE, L"Local\\wren-test-pki");
    // Held until the files and the root store entry are written, so a process that waits here then
    // finds a finished set.
    if (lock != nullptr) WaitForSingleObject(lock, INFINITE);
    const std::string d = base::fromPath(std::filesystem::temp_directory_path() / "wren-test-pki");
    std::filesystem::create_directories(base::u8path(d));
    std::error_code ec0;
    const auto made = std::filesystem::last_write_time(base::u8path(d + "/done"), ec0);
    // The certificates are made for two days, so a set reused within 24 hours still has about a
    // day left.
    const bool fresh = !ec0 && std::filesystem::file_time_type::clock::now() - made < std::chrono::hours(24);
#else
    static TempDir dir;  // lives as long as the process
    const std::string d = dir.str();
    const bool fresh = false;
#endif
    TestPki p;
    if (!fresh) makePki(d);
    p.caFile = d + "/ca.pem";
    p.serverCert = d + "/server.pem";
    p.serverKey = d + "/server.key";
    p.rogueCert = d + "/rogue.pem";
    p.rogueKey = d + "/rogue.key";
#if defined(_WIN32)
    // Written after everything else, so a set whose making failed midway is not taken for a
    // complete one.
    if (!fresh) writeFile(d + "/done", "");
    trustInRootStore(p.caFile);
    if (lock != nullptr) {
      ReleaseMutex(lock);
      CloseHandle(lock);
    }
#endif
    return p;
  }();
  return pki;
}

// The authorities, the server's certificate and the rogue one, in `d`.
void TestPki::makePki(const std::string& d) {
  // With -nodes the private keys are stored unencrypted, so no step stops to ask for a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // Clients check the host they connect to against these names, so both values that host() can
  // return must be listed.
  writeFile(d + "/ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  // Only "ca" is handed out as trusted. The rogue certificate is made the same way but signed by
  // the other authority, so verification is what refuses it.
  for (const std::string who : {"ca", "rogue-ca"}) {
    run("openssl req -x509 " + ec + " -keyout " + d + "/" + who + ".key -out " + d + "/" + who +
        ".pem -days 2 -subj '/CN=Wren test " + who + "'");
  }
  int serial = 1;
  for (const auto& [name, ca] : {std::pair{"server", "ca"}, std::pair{"rogue", "rogue-ca"}}) {
    const std::string n = d + "/" + name;
    run("openssl req " + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '/CN=127.0.0.1'");
    // The counter is raised before use, so the server's certificate gets serial 2 and the rogue
    // one 3.
    run("openssl x509 -req -in " + n + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
        ".key -set_serial " + std::to_string(++serial) + " -days 2 -extfile " + d + "/ext.cnf -out " + n + ".pem");
  }
}

HttpsServer::HttpsServer(HttpHandler handler, Options options) : handler_(std::move(handler)) {
  const auto& pki = TestPki::get();
  const auto& cert = options.untrusted ? pki.rogueCert : pki.serverCert;
  const auto& key = options.untrusted ? pki.rogueKey : pki.serverKey;
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
#else
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
#endif
  const Socket listener = newSocket();
  if (!validSocket(listener)) throw std::runtime_error("cannot make a socket");
  listenFd_ = static_cast<std::intptr_t>(listener);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers running at the same time do not collide;
  // getsockname below tells which one it was.
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
#if defined(_WIN32)
  // The TLS front on the host; the port it listens on is the server's.
  static TempDir fronts;
  static std::atomic<int> count{0};
  frontState_ = fronts.file("front-" + std::to_string(++count));
  // Saved because port_ is overwritten below with the port of the front, the one clients must use.
  const int backend = port_;
  // The trailing & returns control at once, so a zero status does not show that the front is
  // listening; the loop below finds that out.
  if (shell("python3 " WREN_TEST_SUPPORT_DIR "/tls_front.py '" + cert + "' '" + key + "' " + std::to_string(backend) +
            " '" + frontState_ + "' >/dev/null 2>&1 &") != 0) {
    throw std::runtime_error("cannot start the TLS front");
  }
  // A missing, empty or unfinished number reads as 0 and means not ready yet. The wait ends with
  // an exception after roughly 20 seconds.
  for (int waited = 0; (port_ = std::atoi(readFile(frontState_).c_str())) == 0; waited += 20) {
    if (waited > 20000) throw std::runtime_error("the TLS front did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
  // Started last, since the loop uses the listener and the workers use the TLS context set up
  // above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the flag stops new work, the shutdowns wake workers blocked on a socket, and
// the acceptor is joined before the workers because it alone adds to their list.
HttpsServer::~HttpsServer() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    // Shut down but not closed: each worker closes its own socket, and it needs this lock to do
    // so, which is why the lock ends before the joins.
    for (auto fd : openFds_) ::shutdown(static_cast<Socket>(fd), kShutBoth);
  }
  acceptor_.join();
  for (auto& w : workers_) w.join();
  closeSocket(static_cast<Socket>(listenFd_));
#if defined(_WIN32)
  // The front ends when its state file is gone.
  std::error_code ec;
  std::filesystem::remove(base::u8path(frontState_), ec);
#else
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
#endif
}

std::string HttpsServer::host() {
#if defined(_WIN32)
  return "localhost";
#else
  return "127.0.0.1";
#endif
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://" + host() + ":" + std::to_string(port_) + std::string(path);
}

// OpenSSL takes its default authorities from SSL_CERT_FILE. A server with the untrusted option is
// still refused, as this file holds only the other authority.
std::unique_ptr<ScopedEnv> HttpsServer::trust() const {
  return std::make_unique<ScopedEnv>("SSL_CERT_FILE", TestPki::get().caFile);
}

// Gives a copy made under the lock, since workers may add requests while the test looks at them.
std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpsServer::requestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

void HttpsServer::acceptLoop() {
  const auto listener = static_cast<Socket>(listenFd_);
  while (!stopping_) {
    // The short timeout bounds how long a stop can go unnoticed while no client connects.
    if (pollIn(listener, 20) <= 0) continue;
    const Socket fd = acceptOne(listener);
    if (!validSocket(fd)) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock. The destructor sets the flag before locking, so a new
    // connection is either listed in time to be shut down or closed here; otherwise its worker
    // could block in a read and hang the join.
    if (stopping_) {
      closeSocket(fd);
      break;
    }
    openFds_.push_back(static_cast<std::intptr_t>(fd));
    workers_.emplace_back([this, fd] { serve(static_cast<std::intptr_t>(fd)); });
  }
}

void HttpsServer::serve(std::intptr_t id) {
  const auto fd = static_cast<Socket>(id);
#if defined(_WIN32)
  serveStream([fd](char* buf, int n) { return ::recv(fd, buf, n, 0); },
              [fd](const char* buf, int n) { return ::send(fd, buf, n, 0); });
#else
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A failed handshake, as when the client rejects the certificate, skips the stream and so
  // records no request.
  if (SSL_accept(ssl) == 1) {
    serveStream([ssl](char* buf, int n) { return SSL_read(ssl, buf, n); },
                [ssl](const char* buf, int n) { return SSL_write(ssl, buf, n); });
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
#endif
  // Closing and unlisting happen under one lock, so the destructor cannot shut down a descriptor
  // number that has already been reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, kShutBoth);
  closeSocket(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), id), openFds_.end());
}

// Reads one request's head, records it and hands it to the handler.
void HttpsServer::serveStream(const std::function<int(char*, int)>& read,
                              const std::function<int(const char*, int)>& write) {
  std::string head;
  char buf[4096];
  // The head may arrive in pieces, so reading goes on until the blank line, the end of the stream
  // or 64 KiB. Bytes behind the blank line are not passed on.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = read(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  // An incomplete or overlong head is dropped without a record or a reply.
  if (end == std::string::npos) return;
  HttpRequest req;
  req.arrived = std::chrono::steady_clock::now();
  std::string_view rest(head.data(), end);
  auto eol = rest.find("\r\n");
  const auto line = rest.substr(0, eol);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4,
  // "/a".
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const auto h = rest.substr(0, eol);
    const auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      // Splits at the first colon only, so "Host: localhost:8443" keeps its port in the value.
      req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its answer is already counted. The
    // lock is released first, as a handler may take long.
    requests_.push_back(req);
  }
  StreamConn conn(write, stopping_);
  handler_(req, conn);
}

}  // namespace testing_support
