// The HTTPS client on libcurl. Each exchange runs on its own multi handle
// driven from the reading thread, so the request's context is looked at at
// least every 100 ms while the client waits, and a read returns as soon as
// bytes are there. Redirects are followed here rather than by libcurl, so
// that the head of the final response is known the moment it is complete
// (a slow body must not delay it) and every hop is checked for its scheme.
// A body chunk that does not fit the reader's buffer pauses the transfer
// instead of growing a queue, so memory stays bounded whatever the size.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/http.h"
#include "base/text.h"

namespace base::http {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(100);
// libcurl's receive buffer; larger than its default so a fast link needs
// fewer rounds through the reading loop.
constexpr long kReceiveBuffer = 256 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = getEnv(n); v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

Result<Request> newRequest(const Ctx& ctx, std::string url) {
  globalInit();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("out of memory");
  // Only absolute addresses with a scheme and a host are requests.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return fail(fmt::format("parse {}: {}", quote(url), curl_url_strerror(rc)));
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    curl_free(host);
    return fail(fmt::format("parse {}: no host in the address", quote(url)));
  }
  curl_free(host);
  Request req;
  req.url_ = std::move(url);
  req.ctx_ = ctx;
  return req;
}

struct Response::Impl {
  Ctx ctx;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::string url;  // the address of the current hop
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, SlistFree> headerList;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The head of the current hop's response.
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headDone = false;

  // Where the body goes: the reader's buffer while a read runs, the spill
  // for the part of one chunk that did not fit it.
  std::span<std::uint8_t> target;
  std::size_t got = 0;
  std::vector<std::uint8_t> spill;
  std::size_t spillPos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // reported by the read after the last bytes

  ~Impl() { detach(); }

  void detach() {
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    headerList.reset();
  }

  Error transferError(std::string detail) const {
    return Error(fmt::format("Get {}: {}", quote(url), detail));
  }
  Error contextError(const Error& cause) const {
    return Error(fmt::format("Get {}: {}", quote(url), cause.text()), cause);
  }
  Error curlError(CURLcode code) const {
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    return transferError(detail);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    impl->headerLine(line);
    return size * n;
  }

  void headerLine(std::string_view line) {
    const auto text = trimSpace(line);
    if (text.starts_with("HTTP/")) {
      // A new response begins (after a 1xx): forget the previous head.
      headers.clear();
      status = 0;
      const auto sp = text.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = trimSpace(text.substr(sp + 1));
        const auto sp2 = rest.find(' ');
        const auto code = rest.substr(0, sp2);
        for (char c : code) {
          if (c < '0' || c > '9') {
            status = 0;
            break;
          }
          status = status * 10 + (c - '0');
        }
        const auto reason = sp2 == std::string_view::npos ? std::string_view{} : trimSpace(rest.substr(sp2 + 1));
        statusLine = fmt::format("{} {}", status, reason.empty() ? reasonPhrase(status) : reason);
      }
      return;
    }
    if (text.empty()) {
      if (status >= 200) headDone = true;
      return;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trimSpace(text.substr(0, colon))),
                         std::string(trimSpace(text.substr(colon + 1))));
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    return static_cast<Impl*>(self)->body(reinterpret_cast<const std::uint8_t*>(data), size * n);
  }

  std::size_t body(const std::uint8_t* data, std::size_t n) {
    const std::size_t room = target.size() - got;
    if (room == 0) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t now = std::min(room, n);
    std::memcpy(target.data() + got, data, now);
    got += now;
    if (now < n) {
      // Only the reader's buffer running full leaves a rest, and a read
      // starts by emptying the spill, so it holds at most one chunk.
      spill.assign(data + now, data + n);
      spillPos = 0;
    }
    return n;
  }

  Result<void> start() {
    headDone = false;
    status = 0;
    statusLine.clear();
    headers.clear();
    errbuf[0] = '\0';
    easy.reset(curl_easy_init());
    if (!easy) return fail("out of memory");
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // Pausing one stream is plain on HTTP/1.1; the image server gains
    // nothing from multiplexing a single download.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto f = getEnv("SSL_CERT_FILE"); f && !f->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, f->c_str());
    if (auto d = getEnv("SSL_CERT_DIR"); d && !d->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, d->c_str());
    // The proxy is chosen here, for each hop's scheme, so that no other
    // variable libcurl knows of changes the route.
    const std::string proxy =
        schemeIs(url, "https") ? envFirst({"HTTPS_PROXY", "https_proxy"}) : envFirst({"http_proxy"});
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    const std::string noProxy = envFirst({"NO_PROXY", "no_proxy"});
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : requestHeaders) {
      list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
    }
    headerList.reset(list);
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("could not start the transfer");
    done = false;
    result = CURLE_OK;
    return ok();
  }

  // One round of libcurl's work, then a wait for the sockets when nothing
  // is to be done at once. Fails when the context has ended.
  Result<void> step(bool wait) {
    if (auto e = ctx->err()) return fail(contextError(*e));
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return fail(transferError("libcurl failed"));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || !wait) return ok();
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollStep);
    if (auto deadline = ctx->deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      timeout = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), timeout);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    return ok();
  }

  // Runs the current hop until its final head is there or it ended.
  Result<void> awaitHead() {
    while (!headDone && !done) {
      if (auto r = step(!paused); !r) return r;
      // A paused transfer has delivered its head and the start of the body.
      if (paused) break;
    }
    if (!headDone) {
      if (result != CURLE_OK) return fail(curlError(result));
      return fail(transferError("the server sent no response"));
    }
    return ok();
  }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameName(n, name)) return v;
    }
    return std::nullopt;
  }

  Result<std::size_t> read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (spillPos < spill.size()) {
      const std::size_t n = std::min(buf.size(), spill.size() - spillPos);
      std::memcpy(buf.data(), spill.data() + spillPos, n);
      spillPos += n;
      if (spillPos == spill.size()) {
        spill.clear();
        spillPos = 0;
      }
      return n;
    }
    if (failure) return fail(*failure);
    if (!easy) return std::size_t{0};
    target = buf;
    got = 0;
    struct Reset {
      Impl* i;
      ~Reset() { i->target = {}; }
    } reset{this};
    if (paused) {
      if (auto e = ctx->err()) return fail(contextError(*e));
      paused = false;
      // Hands the held chunk over at once, through onBody.
      curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    }
    for (;;) {
      if (got == buf.size() || paused) return got;
      const std::size_t before = got;
      auto r = step(false);
      if (!r) {
        if (got > 0) {
          failure = r.error();
          return got;
        }
        return fail(r.error());
      }
      if (done) {
        if (result != CURLE_OK) {
          failure = curlError(result);
          if (got == 0) return fail(*failure);
        }
        detach();
        return got;
      }
      // Everything that was waiting has been taken: give it to the reader.
      if (got > 0 && got == before) return got;
      if (got == before) {
        if (auto w = step(true); !w) {
          if (got > 0) {
            failure = w.error();
            return got;
          }
          return fail(w.error());
        }
        if (done) continue;
      }
    }
  }
};

Result<Response> send(const Request& req) {
  globalInit();
  auto impl = std::make_unique<Response::Impl>();
  impl->ctx = req.context();
  impl->url = req.url();
  impl->requestHeaders = req.headers();
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail("out of memory");
  // The first 0-byte read target makes the first body chunk pause the
  // transfer: the head is all that `send` waits for.
  for (int hop = 0;; ++hop) {
    if (auto r = impl->start(); !r) return fail(r.error());
    if (auto r = impl->awaitHead(); !r) return fail(r.error());
    const int s = impl->status;
    if (!isRedirect(s) || !impl->header("Location")) break;
    char* next = nullptr;
    curl_easy_getinfo(impl->easy.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;
    std::string target(next);
    if (hop + 1 > kMaxRedirects) {
      return fail(impl->transferError(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    if (!schemeIs(target, "https") && !schemeIs(target, "http")) {
      return fail(impl->transferError(fmt::format("refused to follow a redirect to {}", quote(target))));
    }
    impl->detach();
    impl->paused = false;
    impl->spill.clear();
    impl->spillPos = 0;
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
  curl_off_t len = -1;
  if (impl_->easy && curl_easy_getinfo(impl_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
      len >= 0) {
    return static_cast<std::int64_t>(len);
  }
  auto h = impl_->header("Content-Length");
  if (!h) return std::nullopt;
  return parseContentLength(*h);
}

Result<std::size_t> Response::read(std::span<std::uint8_t> buf) { return impl_->read(buf); }

}  // namespace base::http
