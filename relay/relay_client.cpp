/*
 * Sends signed JSON requests to the relay over libcurl and sorts the outcome into success or an
 * error text. A call builds and signs the envelope, borrows a handle from the process-wide pool,
 * lets two callbacks collect the body and watch for cancellation, gives the handle back and only
 * then judges the result: transport failure first, then redirect, then the JSON answer. Transport
 * and redirect failures carry the URL as a prefix; those judged from the answer carry the text of
 * the RelayError.
 */
#include "relay/relay_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/json_writer.hpp"
#include "base/message_text.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "relay/identity.hpp"

namespace lumaro {

namespace {

/** The process's one pool of relay connections.
 *
 * libcurl keeps live connections in the handle that made them, so the pool holds idle easy
 * handles: a call borrows one (its keep-alive connections come with it) and gives it back.
 * Handles also share one DNS and TLS session cache. Connections themselves are not shared
 * through the share object, because libcurl does not support sharing its connection cache
 * between threads that transfer at the same time.
 *
 * Thread safety: all members are guarded by `mu`, except `share`, which libcurl locks through
 * the callbacks below.
 */
class ConnectionPool {
 public:
  static ConnectionPool& instance() {
    // Initialising the static runs the constructor once even with several threads, so
    // curl_global_init is done before the pool hands out a handle. Never destroyed, the pool stays
    // valid for threads still in a transfer at exit.
    static ConnectionPool* pool = new ConnectionPool();  // lives until the process ends
    return *pool;
  }

  CURL* borrow() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        // Also drops the pointers to the last call's Transfer, which died with that call's stack
        // frame.
        curl_easy_reset(handle);  // keeps the handle's live connections
        return handle;
      }
    }
    return curl_easy_init();
  }

  void giveBack(CURL* handle) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(handle);
      return;
    }
    curl_easy_cleanup(handle);
  }

  CURLSH* share = nullptr;

 private:
  static constexpr std::size_t kMaxIdle = 8;

  ConnectionPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lockData);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlockData);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // One mutex per kind of shared data, so a DNS lookup doesn't hold up a TLS session lookup. The
  // access mode is ignored: readers exclude each other too.
  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionPool*>(self)->shareLocks[data % kShareLocks].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionPool*>(self)->shareLocks[data % kShareLocks].unlock();
  }

  static constexpr int kShareLocks = CURL_LOCK_DATA_LAST;
  std::mutex shareLocks[kShareLocks];
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu
};

/** What one transfer collects. */
struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  bool truncated = false;  // the answer ran past the read limit
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The body never grows past the limit, so this can't wrap below zero. With 4,190,000 bytes
  // collected, room is 4,304; a block of 16,384 adds those 4,304 and stops, while an answer of
  // exactly the limit passes whole.
  const std::size_t room = Relay::kAnswerLimit - transfer->body.size();
  if (bytes > room) {
    // The rest of the answer is not read: returning short ends the transfer.
    transfer->body.append(data, room);
    transfer->truncated = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A non-zero result makes libcurl abort the transfer. It calls this about once a second when
// nothing moves, so cancelling may take that long to show.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/** The path of a URL, or the empty text when it can't be parsed. */
std::string urlPath(std::string_view url) {
  std::string path;
  CURLU* parsed = curl_url();
  if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK && part) path = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return path;
}

void removeSuffix(std::string& text, std::string_view suffix) {
  if (!suffix.empty() && endsWith(text, suffix)) text.resize(text.size() - suffix.size());
}

std::string badReplyMessage(long status) {
  return "The relay address didn't answer like a Lumaro relay (HTTP " + std::to_string(status) +
         "). Check the address.";
}

Error relayFailure(RelayError failure, RelayError* out) {
  // The text must be taken before failure is moved into out.
  Error error(failure.text(), kRelayErrorKind);
  if (out) *out = std::move(failure);
  return error;
}

}  // namespace

std::string RelayError::text() const {
  if (!Message.empty()) return Message;
  return "relay error " + std::to_string(Status) + " (" + Code + ")";
}

// A target path of /relay/pair/join.php first loses /join.php and then /pair, which leaves /relay.
// When the URL can't be parsed or has no path beyond a slash, only the fixed endings are tried.
std::string shortenRedirectTarget(std::string_view target) {
  std::string text(target);
  std::string path = urlPath(target);
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) removeSuffix(text, std::string_view(path).substr(slash));
  removeSuffix(text, "/pair");
  removeSuffix(text, "/signal");
  removeSuffix(text, "/server");
  return text;
}

Relay::Relay(std::string baseUrl, std::string privateKey64, std::chrono::milliseconds requestLimit)
    : BaseURL([&] {
        // Call puts its own slash between base and path, so one left here would double it. BaseURL
        // is const, hence trimming in the initialiser.
        while (!baseUrl.empty() && baseUrl.back() == '/')
          baseUrl.pop_back();
        return std::move(baseUrl);
      }()),
      Key(std::move(privateKey64)),
      requestLimit_(requestLimit) {}

std::string Relay::publicKeyB64() const {
  return publicKeyText(publicKeyOf(Key));
}

Status Relay::Call(const Context& ctx, std::string_view path,
                   const std::map<std::string, std::string>& body, const ResultReader& result,
                   RelayError* relayError) const {
  JsonWriter w;
  w.beginObject();
  for (const auto& [name, value] : body)
    w.member(name, value);
  w.endObject();
  return Call(ctx, path, w.text(), result, relayError);
}

Status Relay::Call(const Context& ctx, std::string_view path, std::string_view bodyJson,
                   const ResultReader& result, RelayError* relayError) const {
  // Time and nonce go into both the signature and the envelope, so both places must use these same
  // variables. The 24 random bytes become 32 characters.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string nonce = randomToken(24);
  const std::string signature = signDetached(Key, requestString(path, now, nonce, bodyJson));
  JsonWriter envelope;
  envelope.beginObject()
      .member("body", bodyJson)
      .member("key", publicKeyB64())
      .member("nonce", nonce)
      .member("sig", base64Standard(signature))
      .member("time", now)
      .endObject();
  const std::string url = BaseURL + "/" + std::string(path) + ".php";
  const std::string failurePrefix = "Post \"" + url + "\": ";

  if (ctx.done()) return Error(failurePrefix + ctx.err().message(), ctx.err().error().kind);

  // The caller's deadline, when earlier than the request limit, becomes the transfer's limit.
  auto limit = requestLimit_;
  bool limitedByContext = false;
  if (auto deadline = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left < limit) {
      // Example: with a 20,000 ms limit and 3,500 ms left, the transfer gets 3,500. A deadline
      // that has just passed gives zero or less, and libcurl takes a timeout of 0 as none at all,
      // hence the floor of 1 ms.
      limit = std::max(left, std::chrono::milliseconds(1));
      limitedByContext = true;
    }
  }

  ConnectionPool& pool = ConnectionPool::instance();
  CURL* handle = pool.borrow();
  if (!handle) return Error(failurePrefix + "could not create an HTTP request");

  Transfer transfer;
  transfer.ctx = &ctx;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body without a 100 round trip

  curl_easy_setopt(handle, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise it
  // would measure the text up to a NUL.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(envelope.text().size()));
  curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, envelope.text().c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  std::string redirectTarget;
  // The string belongs to the handle, so it is copied before the handle goes back to the pool.
  if (char* target = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
    redirectTarget = target;
  }
  // errorText and headers end with this call, so the handle must let go of them before it is
  // pooled or destroyed.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  pool.giveBack(handle);

  // An answer cut at the limit is no transport failure: it goes on to the checks below, where JSON
  // broken off midway ends as bad_reply.
  const bool cutAtLimit = code == CURLE_WRITE_ERROR && transfer.truncated;
  if (code != CURLE_OK && !cutAtLimit) {
    if (ctx.done()) {
      const Error ended = ctx.err().error();
      return Error(failurePrefix + ended.message, ended.kind);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // Cutting the time left to whole milliseconds can let libcurl's timer fire just before
      // ctx.done() turns true, so a context deadline is recognised here too.
      if (limitedByContext) return Error(failurePrefix + "context deadline exceeded", "deadline");
      return Error(failurePrefix + "no answer within the time limit of " +
                   formatDuration(requestLimit_));
    }
    return Error(failurePrefix +
                 (errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code))));
  }
  if (isRedirectStatus(status) && !redirectTarget.empty()) {
    return Error(failurePrefix + "the relay address redirects to " +
                 shortenRedirectTarget(redirectTarget) +
                 "; use that address instead (Advanced → relay address)");
  }

  auto answer = parseJson(transfer.body);
  // Stays false unless the answer says otherwise. The HTTP status decides nothing from here on: it
  // is only recorded, so an answer with ok true succeeds whatever the status.
  bool ok = false;
  RelayError failure;
  failure.Status = static_cast<int>(status);
  if (answer) {
    JsonFields fields(answer.value());
    fields.boolean("ok", ok).text("error", failure.Code).text("message", failure.Message);
    if (!fields.ok()) answer = Error(fields.status().message());
  }
  if (!answer) {
    failure.Code = "bad_reply";
    failure.Message = badReplyMessage(status);
    return relayFailure(std::move(failure), relayError);
  }
  if (!ok) return relayFailure(std::move(failure), relayError);
  // A failure of the reader becomes the result of the call but leaves relayError untouched.
  if (result) return result(answer.value());
  return Status();
}

}  // namespace lumaro
