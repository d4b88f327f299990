// The HTTPS client on WinHTTP, in its synchronous form. The proxy comes
// from the environment, else from the system's settings, the
// certificates from the system's store. Redirects are followed here, as
// the other platform's client does (at most ten, to http and https only;
// a redirect without an address is the answer). A body read takes only
// what has arrived, so the context is looked at between small reads; a
// synchronous call that waits ends early only when its handle is closed,
// so a small watcher closes the request's handles once the context ends.
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http.h"
#include "base/system_dll_win32.h"
#include "base/text.h"
#include "base/win32.h"

namespace base::http {
namespace {

constexpr auto kWatchStep = std::chrono::milliseconds(50);

// winhttp.dll is no KnownDLL: its functions come from System32 at run time.
struct WinHttp {
  template <class Fn>
  static Fn get(const char* name) {
    return systemFunction<Fn>(L"winhttp.dll", name);
  }
  decltype(&::WinHttpCloseHandle) closeHandle = get<decltype(closeHandle)>("WinHttpCloseHandle");
  decltype(&::WinHttpConnect) connect = get<decltype(connect)>("WinHttpConnect");
  decltype(&::WinHttpCrackUrl) crackUrl = get<decltype(crackUrl)>("WinHttpCrackUrl");
  decltype(&::WinHttpOpen) open = get<decltype(open)>("WinHttpOpen");
  decltype(&::WinHttpOpenRequest) openRequest = get<decltype(openRequest)>("WinHttpOpenRequest");
  decltype(&::WinHttpQueryDataAvailable) queryDataAvailable =
      get<decltype(queryDataAvailable)>("WinHttpQueryDataAvailable");
  decltype(&::WinHttpQueryHeaders) queryHeaders = get<decltype(queryHeaders)>("WinHttpQueryHeaders");
  decltype(&::WinHttpReadData) readData = get<decltype(readData)>("WinHttpReadData");
  decltype(&::WinHttpReceiveResponse) receiveResponse = get<decltype(receiveResponse)>("WinHttpReceiveResponse");
  decltype(&::WinHttpSendRequest) sendRequest = get<decltype(sendRequest)>("WinHttpSendRequest");
  decltype(&::WinHttpSetOption) setOption = get<decltype(setOption)>("WinHttpSetOption");
  decltype(&::WinHttpSetTimeouts) setTimeouts = get<decltype(setTimeouts)>("WinHttpSetTimeouts");
  bool complete() const {
    return closeHandle && connect && crackUrl && open && openRequest && queryDataAvailable && queryHeaders &&
           readData && receiveResponse && sendRequest && setOption && setTimeouts;
  }
};

const WinHttp& winhttp() {
  static const WinHttp w;
  return w;
}

std::wstring wide(std::string_view s) {
  const auto u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string systemText(DWORD code) {
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) module = ::GetModuleHandleW(L"winhttp.dll");
  return winErrorText(code, module);
}

std::optional<std::string> firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = getEnv(n); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The proxy of the environment, as the other platform's client takes it
// (HTTPS_PROXY for https addresses, http_proxy for http ones, NO_PROXY's
// hosts and their subdomains go direct); the system's settings only when no
// proxy variable is set.
struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  std::wstring name;
};

// True when NO_PROXY names the host ("*", the host itself, or a domain it
// is in).
bool noProxyFor(std::string_view host, std::string_view noProxy) {
  const std::string h = toLowerAscii(host);
  for (auto entry : split(noProxy, ',')) {
    entry = trimSpace(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string e = toLowerAscii(entry);
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

ProxyChoice proxyFor(bool https, std::string_view host) {
  ProxyChoice c;
  // A host that NO_PROXY names goes direct, whatever the proxy settings.
  if (noProxyFor(host, firstEnv({"NO_PROXY", "no_proxy"}).value_or(""))) {
    return ProxyChoice{.access = WINHTTP_ACCESS_TYPE_NO_PROXY};
  }
  auto proxy = https ? firstEnv({"HTTPS_PROXY", "https_proxy"}) : firstEnv({"http_proxy"});
  if (!proxy) return c;
  while (!proxy->empty() && proxy->back() == '/') proxy->pop_back();
  c.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  c.name = wide(*proxy);
  return c;
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) winhttp().closeHandle(h);
    h = nullptr;
  }
};

}  // namespace

Result<Request> newRequest(const Ctx& ctx, std::string url) {
  // An absolute address: a scheme, "://", a host, no blanks or controls.
  const auto sep = url.find("://");
  bool good = sep != std::string::npos && sep > 0 && sep + 3 < url.size();
  for (std::size_t i = 0; good && i < sep; ++i) {
    const char c = url[i];
    good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                         c == '-' || c == '.'));
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) good = false;
  }
  if (good) {
    const auto hostEnd = url.find_first_of("/?#", sep + 3);
    const auto authority = url.substr(sep + 3, hostEnd == std::string::npos ? std::string::npos : hostEnd - sep - 3);
    const auto at = authority.rfind('@');
    const auto host = at == std::string::npos ? authority : authority.substr(at + 1);
    good = !host.empty() && host.front() != ':';
  }
  if (!good) return fail(fmt::format("parse {}: not an absolute address with a host", quote(url)));
  Request req;
  req.url_ = std::move(url);
  req.ctx_ = ctx;
  return req;
}

struct Response::Impl {
  Ctx ctx;
  std::string url;
  Handle session, connection, request;
  std::mutex mu;  // guards the handles against the watcher
  std::atomic<bool> finished{false};
  std::thread watcher;

  int status = 0;
  std::int64_t received = 0;  // body bytes read
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;

  // The wait for the next bytes runs on a thread of its own, so that a
  // read ends as soon as the context does even where closing the handle
  // does not wake a waiting call (Wine's WinHTTP). The thread only ever
  // asks how much has arrived; the bytes are read into the caller's buffer
  // on the caller's thread. It outlives the response if WinHTTP keeps it
  // waiting.
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, answered = false, quit = false;
    HINTERNET h = nullptr;
    BOOL ok = FALSE;
    DWORD available = 0, error = 0;
  };
  std::shared_ptr<Waiter> waiter;

  ~Impl() {
    finished = true;
    if (watcher.joinable()) watcher.join();
    if (waiter) {
      std::lock_guard lock(waiter->m);
      waiter->quit = true;
      waiter->cv.notify_all();
    }
  }

  static void waitLoop(const std::shared_ptr<Waiter>& w) {
    std::unique_lock lock(w->m);
    for (;;) {
      w->cv.wait(lock, [&] { return w->asked || w->quit; });
      if (w->quit) return;
      w->asked = false;
      const HINTERNET h = w->h;
      lock.unlock();
      DWORD available = 0;
      const BOOL ok = winhttp().queryDataAvailable(h, &available);
      const DWORD error = ok ? 0 : ::GetLastError();
      lock.lock();
      w->ok = ok;
      w->available = available;
      w->error = error;
      w->answered = true;
      w->cv.notify_all();
    }
  }

  // How many bytes have arrived, waiting for some; nothing when the
  // context ends first.
  Result<DWORD> arrived(HINTERNET h) {
    if (!waiter) {
      waiter = std::make_shared<Waiter>();
      std::thread([w = waiter] { waitLoop(w); }).detach();
    }
    std::unique_lock lock(waiter->m);
    waiter->h = h;
    waiter->answered = false;
    waiter->asked = true;
    waiter->cv.notify_all();
    while (!waiter->answered) {
      if (auto e = ctx->err()) return fail(contextError(*e));
      waiter->cv.wait_for(lock, kWatchStep);
    }
    if (!waiter->ok) {
      ::SetLastError(waiter->error);
      return fail(failure("reading the body"));
    }
    return waiter->available;
  }

  Error contextError(const Error& cause) const {
    return Error(fmt::format("Get {}: {}", quote(url), cause.text()), cause);
  }

  Error failure(std::string_view what) const {
    const DWORD code = ::GetLastError();
    if (auto e = ctx->err()) return contextError(*e);
    return Error(fmt::format("Get {}: {}: {}", quote(url), what, systemText(code)));
  }

  // Closing the handles is the one way to end a synchronous WinHTTP call.
  void watch() {
    watcher = std::thread([this] {
      while (!finished) {
        if (ctx->done()) {
          std::lock_guard lock(mu);
          request.reset();
          connection.reset();
          return;
        }
        std::this_thread::sleep_for(kWatchStep);
      }
    });
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameName(n, name)) return v;
    }
    return std::nullopt;
  }

  Result<void> readHead() {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!winhttp().queryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(failure("reading the status"));
    }
    status = static_cast<int>(code);
    std::wstring raw;
    size = 0;
    winhttp().queryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    raw.resize(size / sizeof(wchar_t) + 1);
    if (!winhttp().queryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                               &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(failure("reading the headers"));
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    bool first = true;
    std::string_view reason;
    for (auto line : split(text, '\n')) {
      line = trimSpace(line);
      if (first) {
        first = false;
        // "HTTP/1.1 404 Not Found"
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) reason = trimSpace(line.substr(sp2 + 1));
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    }
    statusLine = fmt::format("{} {}", status, reason.empty() ? reasonPhrase(status) : reason);

    return ok();
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf) {
    if (auto e = ctx->err()) return fail(contextError(*e));
    HINTERNET h;
    {
      std::lock_guard lock(mu);
      h = request.h;
    }
    if (h == nullptr) return fail(failure("reading the body"));
    // Reading more than has arrived would wait for the rest of the
    // buffer, however slowly it comes.
    auto arrivedBytes = arrived(h);
    if (!arrivedBytes) return fail(arrivedBytes.error());
    const DWORD available = *arrivedBytes;
    if (buf.empty()) return std::size_t{0};
    if (available == 0) {
      // The end: a body shorter than its announced length broke off.
      if (auto length = header("Content-Length")) {
        if (auto want = parseContentLength(*length); want && received < *want) {
          return fail(Error(fmt::format("Get {}: the connection closed after {} of {} bytes", quote(url),
                                        received, *want)));
        }
      }
      return std::size_t{0};
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({buf.size(), available, 1u << 30}));
    if (!winhttp().readData(h, buf.data(), want, &got)) return fail(failure("reading the body"));
    received += got;
    return static_cast<std::size_t>(got);
  }
};

namespace {

bool hasScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// A redirect's Location against the address that sent it.
std::string resolveLocation(const std::string& from, const std::string& location) {
  if (hasScheme(location)) return location;
  const auto sep = from.find("://");
  if (location.starts_with("//")) return from.substr(0, sep + 1) + location;
  const auto pathStart = from.find_first_of("/?#", sep + 3);
  const std::string origin = from.substr(0, pathStart);
  if (location.starts_with("/")) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : from.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path = "/" + path;
  if (location.empty() || location.front() == '?' || location.front() == '#') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

// One exchange with `impl->url`: a session, a connection and a request,
// sent and its head read.
static Result<void> exchange(Response::Impl& impl, const Request& req) {
  if (!winhttp().complete()) return fail(Error("winhttp.dll cannot be loaded from the system folder"));
  const std::wstring wurl = wide(impl.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!winhttp().crackUrl(wurl.c_str(), 0, 0, &parts)) return fail(impl.failure("parsing the address"));
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return fail(Error(fmt::format("Get {}: unsupported protocol scheme", quote(impl.url))));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // No agent name: an empty one would still be sent as an empty header.
  const ProxyChoice proxy = proxyFor(parts.nScheme == INTERNET_SCHEME_HTTPS, narrow(host));
  {
    std::lock_guard lock(impl.mu);
    impl.request.reset();
    impl.connection.reset();
    impl.session.reset();
    impl.headers.clear();
    impl.session.h = winhttp().open(nullptr, proxy.access,
                                   proxy.name.empty() ? WINHTTP_NO_PROXY_NAME : proxy.name.c_str(),
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (impl.session.h == nullptr) return fail(impl.failure("opening a session"));
    // Resolving, sending and receiving have no limit of their own; the
    // context decides.
    const int connectMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count());
    winhttp().setTimeouts(impl.session.h, 0, connectMs, 0, 0);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    winhttp().setOption(impl.session.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    impl.connection.h = winhttp().connect(impl.session.h, host.c_str(), parts.nPort, 0);
    if (impl.connection.h == nullptr) return fail(impl.failure("connecting"));
    impl.request.h = winhttp().openRequest(impl.connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (impl.request.h == nullptr) return fail(impl.failure("opening the request"));
  }
  std::wstring extra;
  for (const auto& [name, value] : req.headers()) extra += wide(name) + L": " + wide(value) + L"\r\n";
  if (!winhttp().sendRequest(impl.request.h, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return fail(impl.failure("sending the request"));
  }
  if (!winhttp().receiveResponse(impl.request.h, nullptr)) return fail(impl.failure("receiving the response"));
  return impl.readHead();
}

Result<Response> send(const Request& req) {
  auto impl = std::make_unique<Response::Impl>();
  impl->ctx = req.context();
  impl->url = req.url();
  impl->watch();
  for (int hop = 0;; ++hop) {
    if (auto e = impl->ctx->err()) return fail(impl->contextError(*e));
    if (auto r = exchange(*impl, req); !r) return fail(r.error());
    const auto location = impl->header("Location");
    if (!isRedirect(impl->status) || !location) break;
    if (hop + 1 > kMaxRedirects) {
      return fail(Error(fmt::format("Get {}: stopped after {} redirects", quote(impl->url), kMaxRedirects)));
    }
    std::string target = resolveLocation(impl->url, *location);
    if (!schemeIs(target, "https") && !schemeIs(target, "http")) {
      return fail(Error(fmt::format("Get {}: refused to follow a redirect to {}", quote(impl->url), quote(target))));
    }
    impl->url = std::move(target);
  }
  return Response(std::move(impl));
}

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return impl_->status; }
const std::string& Response::statusLine() const { return impl_->statusLine; }
std::optional<std::string> Response::header(std::string_view name) const { return impl_->header(name); }
const std::string& Response::url() const { return impl_->url; }

std::optional<std::int64_t> Response::contentLength() const {
  auto h = impl_->header("Content-Length");
  if (!h) return std::nullopt;
  return parseContentLength(*h);
}

Result<std::size_t> Response::read(std::span<std::uint8_t> buf) { return impl_->read(buf); }

}  // namespace base::http
