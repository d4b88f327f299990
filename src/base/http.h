// The program's one HTTPS client, shared by the release manifests and the
// image download. A response is a stream: its status line and headers are
// there once `send` returns, and its body is read like any other source of
// the copy loop, so nothing of a large image is held in memory.
//
// Rules of the client, the same on every platform:
//  - redirects are followed, at most ten, and only to http and https
//    addresses;
//  - a proxy comes from the environment (HTTPS_PROXY / https_proxy for https
//    addresses, http_proxy for http ones, NO_PROXY / no_proxy for the
//    exceptions) on Linux, and from the system's settings on Windows;
//  - the server's certificate is verified against the system's store, or,
//    on Linux, against SSL_CERT_FILE / SSL_CERT_DIR when they are set;
//  - a connection attempt gives up after 30 seconds; the exchange as a whole
//    has no time limit of its own: the request's context decides, and its
//    end (cancellation or deadline) ends the transfer within one read.
//
// The client serves concurrent requests: every `send` has its own handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base::http {

inline constexpr int kMaxRedirects = 10;
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The usual reason phrase of a status code ("" for an unknown code).
inline std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Header names compare ignoring ASCII case.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The statuses whose Location is followed.
inline bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether an address starts with `scheme` and a colon (`scheme` in lower
// case; the address's in any case).
inline bool schemeIs(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  return sameName(url.substr(0, scheme.size()), scheme);
}

// A Content-Length value: plain decimal digits that fit 64 bits, or nothing.
inline std::optional<std::int64_t> parseContentLength(std::string_view h) {
  if (h.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : h) {
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A GET request bound to a context. Built only by `newRequest`.
class Request {
 public:
  const std::string& url() const { return url_; }
  const Ctx& context() const { return ctx_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // Sets a request header, replacing one of the same name.
  void setHeader(std::string name, std::string value) {
    for (auto& [n, v] : headers_) {
      if (sameName(n, name)) {
        v = std::move(value);
        return;
      }
    }
    headers_.emplace_back(std::move(name), std::move(value));
  }

 private:
  friend Result<Request> newRequest(const Ctx& ctx, std::string url);
  std::string url_;
  Ctx ctx_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A GET request for `url`. Fails with `parse "<url>": <reason>` when the
// address cannot be parsed (no scheme, no host, bad characters).
Result<Request> newRequest(const Ctx& ctx, std::string url);

// The final response of an exchange (after the redirects), its body still to
// be read. Reading ends with 0 at the end of the body; a transfer that breaks
// off, or the end of the request's context, is an error of the read that
// follows the last bytes received. Destroying the response closes it.
class Response : public Reader {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response() override;

  int status() const;
  // Code and reason phrase, e.g. "404 Not Found"; for protocols without a
  // reason phrase (HTTP/2) the usual phrase of the code.
  const std::string& statusLine() const;
  // The first header of that name, matched ignoring case, with the blanks
  // around its value removed.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, when the server gave one.
  std::optional<std::int64_t> contentLength() const;
  // The address that answered, after the redirects.
  const std::string& url() const;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the final response's head. Fails when no
// response arrives: name resolution, connection, TLS, a refused or too long
// chain of redirects, or the context ending first.
Result<Response> send(const Request& req);

}  // namespace base::http
