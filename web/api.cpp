#include "web/api.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "web/folder_browser.hpp"
#include "web/page.hpp"
#include "web/qr_code.hpp"

namespace lumaro {

namespace {

using namespace std::chrono_literals;

/** Pairings and removals wait for the relay, up to half a minute; only this many run at once,
 *  so that they never take every handler thread from the page's quick requests. */
constexpr int kWaitingOnRelayAtOnce = 2;

/** Holds one of the kWaitingOnRelayAtOnce places while it lives, when it got one. */
class RelayWaitSlot {
 public:
  explicit RelayWaitSlot(std::atomic<int>& taken) : taken_(taken) {
    held_ = taken_.fetch_add(1) < kWaitingOnRelayAtOnce;
    if (!held_) taken_.fetch_sub(1);
  }
  ~RelayWaitSlot() {
    if (held_) taken_.fetch_sub(1);
  }
  RelayWaitSlot(const RelayWaitSlot&) = delete;
  RelayWaitSlot& operator=(const RelayWaitSlot&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::atomic<int>& taken_;
  bool held_ = false;
};

HttpResponse plainText(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::move(text) + "\n";
  return r;
}

HttpResponse writeJSON(int status, std::string json) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "application/json");
  r.body = std::move(json) + "\n";
  return r;
}

HttpResponse writeOk() {
  return writeJSON(200, JsonWriter().beginObject().member("ok", true).endObject().take());
}

/** The failure answer; the message's first character upper-cased as a whole character. */
HttpResponse writeErr(std::string_view message) {
  return writeJSON(400, JsonWriter()
                            .beginObject()
                            .member("error", upperFirst(message))
                            .member("ok", false)
                            .endObject()
                            .take());
}

/** Reads a POST body as one JSON value; on failure `error` holds the answer to send. */
std::optional<Json> readJSON(const HttpRequest& request, HttpResponse& error) {
  if (request.method != "POST") {
    error = writeErr("use POST");
    return std::nullopt;
  }
  if (request.bodyTooLarge) {
    error = writeErr("invalid request");
    return std::nullopt;
  }
  auto parsed = parseFirstJsonValue(request.body);
  if (!parsed || !(parsed.value().is_object() || parsed.value().is_null())) {
    error = writeErr("invalid request");
    return std::nullopt;
  }
  return std::move(parsed).value();
}

/** Compares two texts in a time that depends on their lengths only. */
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

/** The value of cookie `name` in a Cookie header ("a=1; b=2"); nothing when absent. */
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    header =
        semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
      pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

/** The cookie that holds the page key. Browsers keep cookies per host, not per port: the
 *  port in its name keeps apart the servers of one user on several ports. */
std::string keyCookieName(const std::string& port) {
  return "lumaro_key_" + port;
}

constexpr std::string_view kOpenFromTheServer =
    "This page belongs to the user who runs Lumaro Server. If that is you, open it from Lumaro "
    "Server: start it again (or its entry in the Start menu) and it opens this page.";

class Api {
 public:
  Api(std::shared_ptr<SetupControls> controls, const std::string& port, std::string pageKey)
      : controls_(std::move(controls)),
        allowedHosts_{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port},
        pageKey_(std::move(pageKey)),
        keyCookie_(keyCookieName(port)),
        page_(setupPageHtml()) {}

  HttpResponse operator()(const HttpRequest& request, const Context& ctx) {
    const auto host = request.header("host");
    bool hostAllowed = false;
    for (const auto& allowed : allowedHosts_)
      hostAllowed = hostAllowed || host == allowed;
    if (!hostAllowed) return plainText(403, "Forbidden");
    // Other users never get here (the HTTP server answers them); whoever the system can't name
    // shows the page key.
    if (request.path == "/" && !request.queryParam("key").empty()) return openWithKey(request);
    if (request.peer != platform::PeerOwner::kThisUser && !hasKeyCookie(request)) {
      return plainText(403, std::string(kOpenFromTheServer));
    }
    if (startsWith(request.path, "/api/") && request.header("x-lumaro") != "1") {
      return plainText(403, "Forbidden");
    }
    HttpResponse response = route(request, ctx);
    response.setHeader("Cache-Control", "no-store");
    return response;
  }

 private:
  bool hasKeyCookie(const HttpRequest& request) const {
    if (pageKey_.empty()) return false;
    // Every Cookie header counts: a browser sends one, but HTTP/2 proxies split them.
    for (auto [it, end] = request.headers.equal_range("cookie"); it != end; ++it) {
      const auto value = cookieValue(it->second, keyCookie_);
      if (value && sameSecret(*value, pageKey_)) return true;
    }
    return false;
  }

  /** The address the server opens: the right key becomes a cookie and the browser goes on to
   *  the plain address, so that the key does not stay in the address bar or the history. */
  HttpResponse openWithKey(const HttpRequest& request) {
    const bool rightKey = !pageKey_.empty() && sameSecret(request.queryParam("key"), pageKey_);
    if (!rightKey && request.peer != platform::PeerOwner::kThisUser) {
      return plainText(403, std::string(kOpenFromTheServer));
    }
    HttpResponse r;
    r.status = 303;
    r.setHeader("Location", "/");
    r.setHeader("Cache-Control", "no-store");
    r.setHeader("Referrer-Policy", "no-referrer");
    // A key that is not this server's (an old address of this user) is simply left out.
    if (rightKey) {
      r.setHeader("Set-Cookie",
                  keyCookie_ + "=" + pageKey_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return r;
  }

  HttpResponse route(const HttpRequest& request, const Context& ctx) {
    const std::string& path = request.path;
    if (path == "/api/state") return writeJSON(200, controls_->stateJson());
    if (path == "/api/settings") return settings(request);
    if (path == "/api/pair") return pair(request, ctx);
    if (path == "/api/unpair") return unpair(request, ctx);
    if (path == "/api/rescan") return rescan(request);
    if (path == "/api/autostart") return autostart(request);
    if (path == "/api/qr") return qrCode(request);
    if (path == "/api/dirs") {
      const std::string folder = request.queryParam("path");
      if (folder.find('\0') != std::string::npos) {
        return writeErr("the folder name contains a NUL character");
      }
      JsonWriter w;
      writeJson(w, listDirs(folder));
      return writeJSON(200, w.take());
    }
    if (path != "/") return plainText(404, "404 page not found");
    HttpResponse r;
    r.setHeader("Content-Type", "text/html; charset=utf-8");
    r.setHeader("Content-Security-Policy",
                "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                "'unsafe-inline'; frame-ancestors 'none'");
    r.setHeader("X-Frame-Options", "DENY");
    r.body = page_;
    return r;
  }

  /** The QR code of `text` (the web player's address) as an SVG picture. */
  HttpResponse qrCode(const HttpRequest& request) {
    const Result<QrCode> code = encodeQr(request.queryParam("text"));
    if (!code) return writeErr(code.error().message);
    HttpResponse r;
    r.setHeader("Content-Type", "image/svg+xml");
    r.body = qrSvg(code.value());
    return r;
  }

  HttpResponse settings(const HttpRequest& request) {
    HttpResponse error;
    auto body = readJSON(request, error);
    if (!body) return error;
    SettingsChange change;
    JsonFields fields(*body);
    fields.optionalText("server_name", change.serverName)
        .optionalText("music_dir", change.musicDir)
        .optionalText("relay_url", change.relayUrl);
    if (!fields.ok()) return writeErr("invalid request");
    if (Status updated = controls_->updateSettings(change); !updated)
      return writeErr(updated.message());
    return writeOk();
  }

  HttpResponse pair(const HttpRequest& request, const Context& ctx) {
    HttpResponse error;
    auto body = readJSON(request, error);
    if (!body) return error;
    std::string code;
    JsonFields fields(*body);
    fields.text("code", code);
    if (!fields.ok()) return writeErr("invalid request");
    RelayWaitSlot slot(waitingOnRelay_);
    if (!slot) return writeErr(kRelayBusy);
    auto [pairCtx, cancel] = ctx.withTimeout(30s);
    auto name = controls_->pair(pairCtx, code);
    cancel();
    if (!name) return writeErr(name.error().message);
    return writeJSON(200, JsonWriter()
                              .beginObject()
                              .member("app_name", name.value())
                              .member("ok", true)
                              .endObject()
                              .take());
  }

  HttpResponse unpair(const HttpRequest& request, const Context& ctx) {
    HttpResponse error;
    auto body = readJSON(request, error);
    if (!body) return error;
    std::string key;
    JsonFields fields(*body);
    fields.text("key", key);
    if (!fields.ok()) return writeErr("invalid request");
    RelayWaitSlot slot(waitingOnRelay_);
    if (!slot) return writeErr(kRelayBusy);
    auto [unpairCtx, cancel] = ctx.withTimeout(20s);
    Status removed = controls_->unpair(unpairCtx, key);
    cancel();
    if (!removed) return writeErr(removed.message());
    return writeOk();
  }

  HttpResponse rescan(const HttpRequest& request) {
    if (request.method != "POST") return writeErr("use POST");
    controls_->rescan();
    return writeOk();
  }

  HttpResponse autostart(const HttpRequest& request) {
    HttpResponse error;
    auto body = readJSON(request, error);
    if (!body) return error;
    bool enabled = false;
    JsonFields fields(*body);
    fields.boolean("enabled", enabled);
    if (!fields.ok()) return writeErr("invalid request");
    if (Status set = controls_->setAutostart(enabled); !set) return writeErr(set.message());
    return writeOk();
  }

  static constexpr std::string_view kRelayBusy =
      "another pairing or removal is still waiting for the relay; try again when it has finished";

  const std::shared_ptr<SetupControls> controls_;
  const std::array<std::string, 3> allowedHosts_;
  const std::string pageKey_;
  const std::string keyCookie_;
  std::atomic<int> waitingOnRelay_{0};
  const std::string page_;
};

}  // namespace

std::string pageAddress(const std::string& port, const std::string& pageKey) {
  std::string address = "http://127.0.0.1:" + port + "/";
  if (!pageKey.empty()) address += "?key=" + pageKey;
  return address;
}

HttpHandler webHandler(std::shared_ptr<SetupControls> controls, const std::string& port,
                       std::string pageKey) {
  auto api = std::make_shared<Api>(std::move(controls), port, std::move(pageKey));
  return [api](const HttpRequest& request, const Context& ctx) { return (*api)(request, ctx); };
}

}  // namespace lumaro
