#include "web/api.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "web/folder_browser.hpp"
#include "web/page.hpp"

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

class Api {
 public:
  Api(std::shared_ptr<SetupControls> controls, const std::string& port)
      : controls_(std::move(controls)),
        allowedHosts_{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port},
        page_(setupPageHtml()) {}

  HttpResponse operator()(const HttpRequest& request, const Context& ctx) {
    const auto host = request.header("host");
    bool hostAllowed = false;
    for (const auto& allowed : allowedHosts_)
      hostAllowed = hostAllowed || host == allowed;
    if (!hostAllowed) return plainText(403, "Forbidden");
    if (startsWith(request.path, "/api/") && request.header("x-lumaro") != "1") {
      return plainText(403, "Forbidden");
    }
    HttpResponse response = route(request, ctx);
    response.setHeader("Cache-Control", "no-store");
    return response;
  }

 private:
  HttpResponse route(const HttpRequest& request, const Context& ctx) {
    const std::string& path = request.path;
    if (path == "/api/state") return writeJSON(200, controls_->stateJson());
    if (path == "/api/settings") return settings(request);
    if (path == "/api/pair") return pair(request, ctx);
    if (path == "/api/unpair") return unpair(request, ctx);
    if (path == "/api/rescan") return rescan(request);
    if (path == "/api/autostart") return autostart(request);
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
  std::atomic<int> waitingOnRelay_{0};
  const std::string page_;
};

}  // namespace

HttpHandler webHandler(std::shared_ptr<SetupControls> controls, const std::string& port) {
  auto api = std::make_shared<Api>(std::move(controls), port);
  return [api](const HttpRequest& request, const Context& ctx) { return (*api)(request, ctx); };
}

}  // namespace lumaro
