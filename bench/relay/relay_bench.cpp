// The relay service under the load of many installed servers, in one process on one thread:
//
//   N servers, each with its own Ed25519 key and its own keep-alive connection (bound to one of
//   127.0.0.2-127.0.0.9, so that each source address needs at most N/8 ports), long-poll
//   signal/poll without pause, a new poll right after each answer. With them all held:
//
//   memory     the relay's resident memory with every poll held, less its memory idle, per poll
//   steady     the relay's CPU while the N polls time out and come back (every 15 s each)
//   delivery   phones paired with some of the servers send one message at a time to a server
//              whose poll is held; the time from the phone's send to the server's answer
//   rate       requests answered per second and per CPU-second of the relay: phone/poll with
//              wait 0 (answered at once), and messages going round (phone/send, then the held
//              poll answers and comes back)
//   verify     crypto_sign_verify_detached of a request string, in this process, per call
//
//   relay_bench --relay lumarorelay --program PATH [--postgres CONNINFO]
//   relay_bench --relay python --program tools/relay/relay.py
//        [--servers N] [--pairs N] [--messages N] [--message-rate N] [--steady-seconds S]
//        [--rate-seconds S] [--connects N] [--json FILE]
//
// The bench starts the relay itself (two processes on one database with --postgres: the servers
// poll the first, the phones send to the second) and stops it at the end, also when it fails.
// The relay inherits the file-descriptor limit this program raises, which needs root or a hard
// limit (ulimit -Hn) above twice the number of servers. The relay's per-key and per-address
// budgets are set far above the load; the pairing budgets can't be, so the pairings are made
// from 127.1.x.y, ten pairings (twenty pairing requests) from each address.
//
// Printed: one line per measure, then one line "RESULT {json}" that run.sh collects.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "relay/identity.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// --- options ----------------------------------------------------------------------------------

struct Options {
  std::string relay = "lumarorelay";  // or "python"
  std::string program;
  std::string postgres;  // two lumarorelay processes on this database
  int servers = 10'000;
  int pairs = 1'000;
  int messages = 2'000;
  double messageRate = 200;
  double steadySeconds = 30;
  double rateSeconds = 10;
  int connects = 256;  // connection attempts under way at once
  int serverAddresses = 8;
  int rateConnections = 32;
  int presign = 60'000;
  int phoneConnections = 16;
  std::string json;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: relay_bench --relay lumarorelay|python --program PATH [--postgres "
               "CONNINFO] [--servers N] [--pairs N] [--messages N] [--message-rate N] "
               "[--steady-seconds S] [--rate-seconds S] [--connects N] [--json FILE]\n",
               why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--relay")
      o.relay = value();
    else if (a == "--program")
      o.program = value();
    else if (a == "--postgres")
      o.postgres = value();
    else if (a == "--servers")
      o.servers = std::stoi(value());
    else if (a == "--pairs")
      o.pairs = std::stoi(value());
    else if (a == "--messages")
      o.messages = std::stoi(value());
    else if (a == "--message-rate")
      o.messageRate = std::stod(value());
    else if (a == "--steady-seconds")
      o.steadySeconds = std::stod(value());
    else if (a == "--rate-seconds")
      o.rateSeconds = std::stod(value());
    else if (a == "--connects")
      o.connects = std::stoi(value());
    else if (a == "--rate-connections")
      o.rateConnections = std::stoi(value());
    else if (a == "--presign")
      o.presign = std::stoi(value());
    else if (a == "--json")
      o.json = value();
    else
      usage("unknown option " + a);
  }
  if (o.program.empty()) usage("give --program");
  if (o.relay != "lumarorelay" && o.relay != "python") usage("--relay is lumarorelay or python");
  if (!o.postgres.empty() && o.relay != "lumarorelay") usage("--postgres needs lumarorelay");
  o.pairs = std::min(o.pairs, o.servers);
  return o;
}

// --- small helpers ----------------------------------------------------------------------------

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size()));
  return v[std::min(v.size() - 1, at == 0 ? 0 : at - 1)];
}

std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

double selfCpuSeconds();

struct Key {
  std::string secret;  // 64 bytes: libsodium's seed and public key
  std::string publicText;
};

Key newKey() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return Key{std::string(reinterpret_cast<char*>(sk), sizeof sk),
             lumaro::publicKeyText(std::string_view(reinterpret_cast<char*>(pk), sizeof pk))};
}

std::string g_noncePrefix;
std::uint64_t g_nonceCounter = 0;

/** A signed request as the relay reads it: the envelope in an HTTP/1.1 POST. */
std::string signedRequest(const Key& key, std::string_view urlPath, std::string_view signedPath,
                          std::string_view body) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  char nonce[40];
  std::snprintf(nonce, sizeof nonce, "%s%llx", g_noncePrefix.c_str(),
                static_cast<unsigned long long>(++g_nonceCounter));
  std::string sig = lumaro::base64Standard(
      lumaro::signDetached(key.secret, lumaro::requestString(signedPath, now, nonce, body)));
  std::string envelope = "{\"body\":" + jsonText(body) + ",\"key\":\"" + key.publicText +
                         "\",\"nonce\":\"" + nonce + "\",\"sig\":\"" + sig +
                         "\",\"time\":" + std::to_string(now) + "}";
  std::string out = "POST ";
  out.append(urlPath);
  out += " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(envelope.size());
  out += "\r\n\r\n";
  out += envelope;
  return out;
}

// --- processes --------------------------------------------------------------------------------

std::vector<pid_t> g_children;

void killChildren() {
  for (pid_t pid : g_children) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

void onFatalSignal(int) {
  killChildren();
  _exit(130);
}

struct ProcStat {
  /** Time it was ready to run but waited for a processor (/proc/PID/schedstat): on a shared
   *  machine, the part of a delay that is the machine's and not the relay's. */
  double waitSeconds = 0;
  double cpuSeconds = 0;
  long rssKb = 0;
  long hwmKb = 0;
  int threads = 0;
};

ProcStat procStat(pid_t pid) {
  ProcStat s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
      f.push_back(w);
    // After the name: state is field 3, utime 14, stime 15, threads 20.
    if (f.size() > 17) {
      double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
      s.threads = std::stoi(f[17]);
    }
  }
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  double running = 0, waiting = 0;
  if (sched >> running >> waiting) s.waitSeconds = waiting / 1e9;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::stol(line.substr(6));
  }
  return s;
}

/** A relay process started by the bench; its first line on standard output names its address. */
struct Relay {
  pid_t pid = -1;
  int stdoutFd = -1;
  std::string name;
  std::string baseUrl;
  tcp::endpoint endpoint;
  std::string logPath;

  bool start(const std::vector<std::string>& argv, const std::string& log) {
    logPath = log;
    int out[2];
    if (::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::perror("exec");
      _exit(127);
    }
    ::close(out[1]);
    if (pid < 0) return false;
    g_children.push_back(pid);
    stdoutFd = out[0];
    // The first line: "listening http://HOST:PORT/lumaro/api". A wrapper (a profiler) may
    // print lines of its own before it.
    std::string text, line;
    auto until = Clock::now() + 60s;
    while (line.empty() && Clock::now() < until) {
      pollfd p{stdoutFd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c[256];
      ssize_t n = ::read(stdoutFd, c, sizeof c);
      if (n <= 0) break;
      text.append(c, static_cast<std::size_t>(n));
      for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
        std::string first = text.substr(0, end);
        text.erase(0, end + 1);
        if (first.rfind("listening ", 0) == 0) {
          line = first;
          break;
        }
      }
    }
    auto at = line.find("http://");
    if (at == std::string::npos) {
      std::fprintf(stderr, "relay %s did not start: \"%s\"; its log %s\n", name.c_str(),
                   line.c_str(), log.c_str());
      return false;
    }
    baseUrl = line.substr(at);
    std::string hostPort = baseUrl.substr(7, baseUrl.find('/', 7) - 7);
    auto colon = hostPort.rfind(':');
    endpoint = tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
    return true;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      ::usleep(50'000);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto& c : g_children) {
      if (c == pid) c = -1;
    }
    pid = -1;
    if (stdoutFd >= 0) ::close(stdoutFd);
    stdoutFd = -1;
  }

  ProcStat stat() const { return procStat(pid); }
};

// --- one HTTP/1.1 connection ------------------------------------------------------------------

struct Response {
  std::string failure;  // empty: an answer came
  int status = 0;
  std::string body;
};

using Done = std::function<void(Response&)>;

/** One keep-alive connection with at most one request under way. While it waits for an answer
 *  it holds no buffer: it waits for readability and then reads into one shared buffer, so that
 *  a hundred thousand held polls cost only their sockets here. */
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(asio::io_context& io) : socket_(io) {}

  void connect(const asio::ip::address& source, const tcp::endpoint& to,
               std::function<void(const std::string&)> done) {
    error_code ec;
    socket_.open(tcp::v4(), ec);
    if (ec) return done("socket: " + ec.message());
    // The port is chosen at connect time, per destination: one address then serves more than
    // the 28,000 ports a bind alone could.
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket_.bind(tcp::endpoint(source, 0), ec);
    if (ec) return done("bind: " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.async_connect(to, [self = shared_from_this(), done](error_code ec) {
      if (ec) return done("connect: " + ec.message());
      self->socket_.non_blocking(true);
      done({});
    });
  }

  /** Sends one request (the whole HTTP text) and calls `done` with its answer or failure. */
  void send(std::string text, Done done) {
    out_ = std::move(text);
    done_ = std::move(done);
    in_.clear();
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return self->fail("write: " + ec.message());
                        std::string().swap(self->out_);
                        self->waitForAnswer();
                      });
  }

  void close() {
    error_code ec;
    socket_.close(ec);
  }

  bool busy() const { return static_cast<bool>(done_); }

 private:
  void waitForAnswer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->fail("wait: " + ec.message());
      self->readNow();
    });
  }

  void readNow() {
    static char buffer[1 << 16];
    for (;;) {
      error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) return fail("closed by the relay");
      if (ec) return fail("read: " + ec.message());
      in_.append(buffer, n);
      if (parsed()) return;
    }
    waitForAnswer();
  }

  /** Whether a whole answer is in; if so it has been handed on. */
  bool parsed() {
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    Response r;
    if (in_.size() >= 12) r.status = std::atoi(in_.c_str() + 9);
    std::size_t length = 0;
    bool closing = false;
    std::size_t at = in_.find("\r\n");
    while (at < end) {
      std::size_t next = in_.find("\r\n", at + 2);
      std::string line = in_.substr(at + 2, next - at - 2);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos)
        closing = true;
      at = next;
    }
    if (in_.size() < end + 4 + length) return false;
    r.body = in_.substr(end + 4, length);
    std::string().swap(in_);
    auto done = std::move(done_);
    done_ = nullptr;
    if (closing) {
      r.failure.clear();
      closedAfter_ = true;
    }
    auto self = shared_from_this();
    done(r);
    if (closedAfter_ && !done_) close();
    return true;
  }

  void fail(std::string why) {
    close();
    auto done = std::move(done_);
    done_ = nullptr;
    Response r;
    r.failure = std::move(why);
    if (done) done(r);
  }

  tcp::socket socket_;
  std::string out_;
  std::string in_;
  Done done_;
  bool closedAfter_ = false;
};

// --- the bench --------------------------------------------------------------------------------

struct Counts {
  std::map<std::string, long> errors;
  void error(const std::string& what) { ++errors[what]; }
};

struct Bench;

/** One installed server: its key, its connection, and its poll loop. */
struct Server {
  Bench* bench = nullptr;
  int index = 0;
  Key key;
  std::shared_ptr<Conn> conn;
  bool connected = false;
  bool polling = false;  // a poll is under way
  Clock::time_point pollSent;
  int pollsAnswered = 0;

  void connect();
  void poll();
  void onPoll(Response& r);
};

struct Pair {
  Key phone;
  int server = 0;
  std::string lookup;
  bool paired = false;
  // The message under way, if any.
  std::int64_t pending = -1;
  Clock::time_point sentAt;
  Clock::time_point deliveredAt;
};

/** Phones share a few connections; each takes the next request from its queue. */
struct PhoneLink {
  std::shared_ptr<Conn> conn;
  bool connected = false;
  std::deque<std::function<std::string()>> queue;  // makes the request at the moment it goes
  std::deque<Done> done;
};

struct Bench {
  Options opt;
  asio::io_context io{1};
  Relay relayA;  // servers poll here
  Relay relayB;  // phones send here (the same as A unless two processes share PostgreSQL)
  bool twoRelays = false;
  std::vector<Server> servers;
  std::vector<Pair> pairs;
  std::vector<asio::ip::address> serverSources;
  Counts counts;
  bool stopping = false;

  // Connecting.
  int connectsUnderWay = 0;
  int nextToConnect = 0;
  int connectedCount = 0;
  int everPolled = 0;

  // Answers counted by the measures.
  long pollAnswers = 0;
  long otherAnswers = 0;

  // Delivery.
  std::vector<double> deliveryMs;
  std::vector<double> sendMs;
  std::map<std::int64_t, int> pendingPair;  // message number -> pair
  std::int64_t nextMessage = 0;
  long unexpected = 0;
  bool messageLoop = false;  // rate of messages: each delivery sends the next at once
  long loopMessages = 0;

  /** phone/poll requests signed before the servers connect, so that this process's signing
   *  stays out of the relay's way while it is measured; the phone keys take turns, so that none
   *  nears the relay's memory of nonces per key. */
  std::vector<std::string> signedAhead;

  std::vector<PhoneLink> phoneLinks;
  std::size_t nextLink = 0;

  Json result = Json::object();

  const tcp::endpoint& serverRelay() const { return relayA.endpoint; }
  const tcp::endpoint& phoneRelay() const { return twoRelays ? relayB.endpoint : relayA.endpoint; }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  void startConnecting() {
    while (connectsUnderWay < opt.connects && nextToConnect < static_cast<int>(servers.size())) {
      ++connectsUnderWay;
      servers[nextToConnect++].connect();
    }
  }

  void recordError(const std::string& endpoint, Response& r) {
    if (!r.failure.empty()) return counts.error(endpoint + ": " + r.failure);
    std::string code;
    try {
      auto j = Json::parse(r.body);
      if (j.is_object() && j.contains("error")) code = j["error"].get<std::string>();
    } catch (...) {
    }
    counts.error(endpoint + ": HTTP " + std::to_string(r.status) + " " + code);
  }

  /** A message reached server `s`. */
  void delivered(int s, const std::string& payload, Clock::time_point at) {
    if (payload.rfind("bench:", 0) != 0) {
      ++unexpected;
      return;
    }
    std::int64_t number = std::stoll(payload.substr(6));
    auto it = pendingPair.find(number);
    if (it == pendingPair.end()) {
      ++unexpected;
      return;
    }
    const int pairIndex = it->second;
    Pair& p = pairs[pairIndex];
    pendingPair.erase(it);
    (void)s;
    double ms = std::chrono::duration<double, std::milli>(at - p.sentAt).count();
    if (!messageLoop) deliveryMs.push_back(ms);
    p.pending = -1;
    p.deliveredAt = at;
    if (messageLoop) {
      ++loopMessages;
      sendMessage(pairIndex);
    }
  }

  // --- phones ---

  void openPhoneLinks(int count) {
    phoneLinks.clear();
    phoneLinks.resize(count);
    for (int i = 0; i < count; ++i)
      connectLink(i);
  }

  void connectLink(int i) {
    PhoneLink& link = phoneLinks[i];
    link.conn = std::make_shared<Conn>(io);
    link.connected = false;
    link.conn->connect(asio::ip::make_address("127.0.0.10"), phoneRelay(),
                       [this, i](const std::string& failure) {
                         if (!failure.empty()) {
                           counts.error("phone connect: " + failure);
                           return;
                         }
                         phoneLinks[i].connected = true;
                         pump(i);
                       });
  }

  void phoneRequest(std::function<std::string()> make, Done done) {
    std::size_t i = nextLink++ % phoneLinks.size();
    phoneLinks[i].queue.push_back(std::move(make));
    phoneLinks[i].done.push_back(std::move(done));
    pump(i);
  }

  void pump(std::size_t i) {
    PhoneLink& link = phoneLinks[i];
    if (!link.connected || link.conn->busy() || link.queue.empty()) return;
    std::string text = link.queue.front()();
    link.queue.pop_front();
    Done done = std::move(link.done.front());
    link.done.pop_front();
    link.conn->send(std::move(text), [this, i, done](Response& r) {
      done(r);
      if (!r.failure.empty()) return connectLink(i);
      pump(i);
    });
  }

  void sendMessage(int pairIndex) {
    Pair& p = pairs[pairIndex];
    std::int64_t number = nextMessage++;
    p.pending = number;
    pendingPair[number] = pairIndex;
    const std::string serverKey = servers[p.server].key.publicText;
    phoneRequest(
        [this, pairIndex, number, serverKey] {
          Pair& p = pairs[pairIndex];
          std::string body = "{\"server_key\":\"" + serverKey +
                             "\",\"session\":\"s1\",\"payload\":\"bench:" + std::to_string(number) +
                             "\"}";
          std::string text = signedRequest(p.phone, "/lumaro/api/phone/send", "phone/send", body);
          p.sentAt = Clock::now();
          return text;
        },
        [this, pairIndex, number](Response& r) {
          Pair& p = pairs[pairIndex];
          if (r.failure.empty() && r.status == 200) {
            ++otherAnswers;
            sendMs.push_back(secondsSince(p.sentAt) * 1000);
            return;
          }
          recordError("phone/send", r);
          pendingPair.erase(number);
          if (p.pending == number) p.pending = -1;
        });
  }

  // --- the measures ---

  asio::awaitable<bool> pairUp();
  asio::awaitable<void> connectServers();
  asio::awaitable<void> measureSteady();
  asio::awaitable<void> measureDelivery();
  asio::awaitable<void> measurePollRate();
  asio::awaitable<void> measureMessageRate();
  asio::awaitable<std::string> relayMetrics();
  asio::awaitable<long> relayGauge(const std::string& name);
  asio::awaitable<void> run();

  ProcStat relayStat() const {
    ProcStat a = relayA.stat();
    if (twoRelays) {
      ProcStat b = relayB.stat();
      a.cpuSeconds += b.cpuSeconds;
      a.waitSeconds += b.waitSeconds;
    }
    return a;
  }
};

void Server::connect() {
  conn = std::make_shared<Conn>(bench->io);
  const auto& source = bench->serverSources[index % bench->serverSources.size()];
  conn->connect(source, bench->serverRelay(), [this](const std::string& failure) {
    --bench->connectsUnderWay;
    if (!failure.empty()) {
      bench->counts.error("server " + failure);
      if (!bench->stopping) {
        auto t = std::make_shared<asio::steady_timer>(bench->io, 500ms);
        t->async_wait([this, t](error_code) { connect(); });
        ++bench->connectsUnderWay;
      }
      bench->startConnecting();
      return;
    }
    connected = true;
    ++bench->connectedCount;
    bench->startConnecting();
    poll();
  });
}

void Server::poll() {
  if (bench->stopping) return;
  polling = true;
  pollSent = Clock::now();
  conn->send(signedRequest(key, "/lumaro/api/signal/poll.php", "signal/poll", "{}"),
             [this](Response& r) { onPoll(r); });
}

void Server::onPoll(Response& r) {
  polling = false;
  const auto at = Clock::now();
  if (!r.failure.empty()) {
    bench->recordError("signal/poll", r);
    connected = false;
    --bench->connectedCount;
    if (bench->stopping) return;
    // The installed server reconnects after a pause.
    auto t = std::make_shared<asio::steady_timer>(bench->io, 1s);
    ++bench->connectsUnderWay;
    t->async_wait([this, t](error_code) { connect(); });
    return;
  }
  if (pollsAnswered++ == 0) ++bench->everPolled;
  if (r.status != 200) {
    bench->recordError("signal/poll", r);
    auto t = std::make_shared<asio::steady_timer>(bench->io, 1s);
    t->async_wait([this, t](error_code) { poll(); });
    return;
  }
  ++bench->pollAnswers;
  try {
    auto j = Json::parse(r.body);
    for (const auto& m : j.at("messages"))
      bench->delivered(index, m.at("payload").get<std::string>(), at);
  } catch (const std::exception& e) {
    bench->counts.error(std::string("signal/poll: unreadable answer: ") + e.what());
  }
  poll();
}

/** Registers a code for each phone and joins it from its server, ten pairs to an address. */
asio::awaitable<bool> Bench::pairUp() {
  auto t0 = Clock::now();
  int groups = (static_cast<int>(pairs.size()) + 9) / 10;
  int done = 0, failed = 0;
  int running = 0;
  const int parallel = 32;
  for (int g = 0; g < groups; ++g) {
    while (running >= parallel)
      co_await sleep(2ms);
    ++running;
    // 127.1.x.y: a fresh address prefix for every ten pairings.
    auto source = asio::ip::make_address_v4((127u << 24) | (1u << 16) |
                                            (static_cast<unsigned>(g / 250) << 8) | (g % 250 + 1));
    auto conn = std::make_shared<Conn>(io);
    auto step = std::make_shared<std::function<void(int)>>();
    int first = g * 10, last = std::min<int>(first + 10, static_cast<int>(pairs.size()));
    // Requests alternate: register of pair i (phone), then join of pair i (its server).
    *step = [this, conn, step, first, last, &done, &failed, &running](int k) {
      int i = first + k / 2;
      if (i >= last) {
        --running;
        conn->close();
        // Let go of the cycle once this call has returned.
        asio::post(io, [step] { *step = nullptr; });
        return;
      }
      Pair& p = pairs[i];
      std::string text;
      if (k % 2 == 0) {
        std::string body = "{\"lookup\":\"" + p.lookup +
                           "\",\"app_name\":\"bench phone\",\"app_mac\":\"" + std::string(43, 'A') +
                           "=\"}";
        text = signedRequest(p.phone, "/lumaro/api/phone/register", "phone/register", body);
      } else {
        std::string body = "{\"lookup\":\"" + p.lookup +
                           "\",\"server_name\":\"bench server\",\"server_mac\":\"" +
                           std::string(43, 'A') + "=\"}";
        text = signedRequest(servers[p.server].key, "/lumaro/api/pair/join.php", "pair/join", body);
      }
      conn->send(std::move(text), [this, conn, step, k, i, &done, &failed, &running](Response& r) {
        if (!r.failure.empty() || r.status != 200) {
          recordError(k % 2 == 0 ? "phone/register" : "pair/join", r);
          ++failed;
          if (!r.failure.empty()) {
            // The rest of this group can't go on without its connection.
            --running;
            *step = nullptr;
            return;
          }
        } else if (k % 2 == 1) {
          pairs[i].paired = true;
          ++done;
        }
        if (*step) (*step)(k + 1);
      });
    };
    // With two relays on one database, pairing goes to the phones' relay: the servers' relay
    // reads the pairings from the database when a server's poll first ends.
    conn->connect(source, phoneRelay(), [this, step, &running, &failed](const std::string& f) {
      if (!f.empty()) {
        counts.error("pairing connect: " + f);
        ++failed;
        --running;
        *step = nullptr;
        return;
      }
      (*step)(0);
    });
  }
  while (running > 0)
    co_await sleep(5ms);
  int paired = 0;
  for (auto& p : pairs)
    paired += p.paired;
  std::printf("pairing: %d of %zu pairs in %.1f s (%d requests failed)\n", paired, pairs.size(),
              secondsSince(t0), failed);
  result["pairs"] = paired;
  result["pairing_seconds"] = secondsSince(t0);
  // Keep only the pairs that were made.
  std::erase_if(pairs, [](const Pair& p) { return !p.paired; });
  co_return !pairs.empty();
}

/** The text of the relay's GET /metrics (lumarorelay only); empty when it didn't answer. */
asio::awaitable<std::string> Bench::relayMetrics() {
  if (opt.relay != "lumarorelay") co_return std::string();
  struct State {
    bool finished = false;
    std::string text;
  };
  auto state = std::make_shared<State>();
  auto conn = std::make_shared<Conn>(io);
  conn->connect(
      asio::ip::make_address("127.0.0.11"), relayA.endpoint, [state, conn](const std::string& f) {
        if (!f.empty()) {
          state->finished = true;
          return;
        }
        conn->send("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n", [state, conn](Response& r) {
          state->finished = true;
          state->text = r.body;
          conn->close();
        });
      });
  for (int i = 0; i < 2000 && !state->finished; ++i)
    co_await sleep(5ms);
  co_return state->text;
}

asio::awaitable<long> Bench::relayGauge(const std::string& name) {
  std::string text = co_await relayMetrics();
  auto at = text.find("\n" + name + " ");
  co_return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 2);
}

asio::awaitable<void> Bench::connectServers() {
  auto t0 = Clock::now();
  startConnecting();
  while (everPolled + 0 < static_cast<int>(servers.size()) && secondsSince(t0) < 300) {
    co_await sleep(100ms);
    // Every server has sent its first poll once it is connected; count the connected ones.
    if (connectedCount >= static_cast<int>(servers.size())) break;
  }
  const double connectSeconds = secondsSince(t0);
  // Wait until the relay holds them (lumarorelay says so; the Python relay can't, so give it a
  // moment).
  long held = -1;
  for (int i = 0; i < 100; ++i) {
    held = co_await relayGauge("lumarorelay_held_polls");
    if (held < 0) {
      co_await sleep(2s);
      break;
    }
    if (held >= static_cast<long>(servers.size()) * 99 / 100) break;
    co_await sleep(200ms);
  }
  std::printf("connected %d of %zu servers in %.1f s; relay holds %ld polls\n", connectedCount,
              servers.size(), connectSeconds, held);
  result["connected"] = connectedCount;
  result["connect_seconds"] = connectSeconds;
  result["held_at_measure"] = held;
}

asio::awaitable<void> Bench::measureSteady() {
  // Memory with every poll held, and the CPU of the polls timing out and coming back.
  ProcStat s0 = relayA.stat();
  long answers0 = pollAnswers;
  auto t0 = Clock::now();
  std::vector<long> rss{s0.rssKb};
  while (secondsSince(t0) < opt.steadySeconds) {
    co_await sleep(1s);
    rss.push_back(relayA.stat().rssKb);
  }
  double wall = secondsSince(t0);
  ProcStat s1 = relayA.stat();
  long answers = pollAnswers - answers0;
  double cpu = s1.cpuSeconds - s0.cpuSeconds;
  std::sort(rss.begin(), rss.end());
  long rssHeld = rss[rss.size() / 2];
  double idle = result["rss_idle_kb"].get<double>();
  double perPoll = (rssHeld - idle) * 1024.0 / static_cast<double>(servers.size());
  std::printf(
      "memory: idle %.1f MiB, %zu polls held %.1f MiB (median over %.0f s; peak %.1f MiB): %.0f "
      "bytes per held poll\n",
      idle / 1024, servers.size(), rssHeld / 1024.0, wall, s1.hwmKb / 1024.0, perPoll);
  std::printf(
      "steady: %.0f polls answered per second (each held 15 s), relay CPU %.3f s per "
      "second: %.1f us per poll\n",
      answers / wall, cpu / wall, answers ? cpu / answers * 1e6 : NAN);
  result["rss_held_kb"] = rssHeld;
  result["hwm_kb"] = s1.hwmKb;
  result["bytes_per_poll"] = perPoll;
  result["relay_threads"] = s1.threads;
  result["steady"] = {{"seconds", wall},
                      {"polls_per_s", answers / wall},
                      {"cpu_per_s", cpu / wall},
                      {"cpu_us_per_poll", answers ? cpu / answers * 1e6 : 0.0}};
}

asio::awaitable<void> Bench::measureDelivery() {
  openPhoneLinks(opt.phoneConnections);
  co_await sleep(200ms);
  deliveryMs.clear();
  sendMs.clear();
  const ProcStat s0 = relayStat();
  const double own0 = selfCpuSeconds();
  auto t0 = Clock::now();
  const auto gap = std::chrono::duration<double>(1.0 / opt.messageRate);
  int sent = 0, skipped = 0;
  std::size_t cursor = 0;
  auto next = Clock::now();
  while (sent < opt.messages && secondsSince(t0) < opt.messages / opt.messageRate * 3 + 30) {
    next += std::chrono::duration_cast<Clock::duration>(gap);
    if (next > Clock::now()) {
      asio::steady_timer t(io, next);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The next pair whose server's poll is held (sent at least 50 ms ago) and which has no
    // message under way.
    for (std::size_t tries = 0; tries < pairs.size(); ++tries) {
      Pair& p = pairs[cursor];
      std::size_t index = cursor;
      cursor = (cursor + 1) % pairs.size();
      const Server& s = servers[p.server];
      if (p.pending >= 0 || !s.polling || Clock::now() - s.pollSent < 50ms) {
        ++skipped;
        continue;
      }
      sendMessage(static_cast<int>(index));
      ++sent;
      break;
    }
  }
  // Stragglers.
  auto waitFrom = Clock::now();
  while (!pendingPair.empty() && secondsSince(waitFrom) < 20)
    co_await sleep(20ms);
  const double wall = secondsSince(t0);
  const ProcStat s1 = relayStat();
  const double waited = (s1.waitSeconds - s0.waitSeconds) / wall;
  const double relayCpu = (s1.cpuSeconds - s0.cpuSeconds) / wall;
  const double own = (selfCpuSeconds() - own0) / wall;
  long lost = static_cast<long>(pendingPair.size());
  pendingPair.clear();
  for (auto& p : pairs)
    p.pending = -1;
  double p50 = percentile(deliveryMs, 50), p99 = percentile(deliveryMs, 99);
  double mx = deliveryMs.empty() ? NAN : *std::max_element(deliveryMs.begin(), deliveryMs.end());
  std::printf(
      "delivery: %zu of %d messages in %.1f s: send to held poll's answer p50 %.2f ms, "
      "p99 %.2f ms, max %.1f ms (phone/send answered p50 %.2f ms); %ld lost; relay CPU "
      "%.2f s/s, waiting for a processor %.2f s/s; the bench's CPU %.2f s/s\n",
      deliveryMs.size(), sent, wall, p50, p99, mx, percentile(sendMs, 50), lost, relayCpu, waited,
      own);
  result["delivery"] = {{"sent", sent},
                        {"delivered", deliveryMs.size()},
                        {"lost", lost},
                        {"p50_ms", p50},
                        {"p90_ms", percentile(deliveryMs, 90)},
                        {"p99_ms", p99},
                        {"max_ms", mx},
                        {"send_p50_ms", percentile(sendMs, 50)},
                        {"relay_cpu_per_s", relayCpu},
                        {"relay_runqueue_wait_per_s", waited},
                        {"bench_cpu_per_s", own},
                        {"send_p99_ms", percentile(sendMs, 99)}};
}

/** phone/poll with wait 0: answered at once, through every check a request passes. */
asio::awaitable<void> Bench::measurePollRate() {
  std::vector<std::string>& ready = signedAhead;
  std::size_t used = 0;
  long answered = 0;
  bool running = true;
  std::vector<std::shared_ptr<Conn>> conns;
  auto step = std::make_shared<std::function<void(std::shared_ptr<Conn>)>>();
  *step = [&, step](std::shared_ptr<Conn> c) {
    if (!running) return;
    std::string text = used < ready.size()
                           ? std::move(ready[used])
                           : signedRequest(pairs[used % pairs.size()].phone,
                                           "/lumaro/api/phone/poll", "phone/poll", "{\"wait\":0}");
    ++used;
    c->send(std::move(text), [&, c, step](Response& r) {
      if (r.failure.empty() && r.status == 200) {
        ++answered;
      } else {
        recordError("phone/poll", r);
        if (!r.failure.empty()) return;
      }
      (*step)(c);
    });
  };
  int opened = 0;
  for (int i = 0; i < opt.rateConnections; ++i) {
    auto c = std::make_shared<Conn>(io);
    conns.push_back(c);
    c->connect(asio::ip::make_address("127.0.0.12"), phoneRelay(), [&, c](const std::string& f) {
      ++opened;
      if (!f.empty()) return counts.error("phone/poll connect: " + f);
    });
  }
  while (opened < opt.rateConnections)
    co_await sleep(5ms);
  for (auto& c : conns)
    (*step)(c);
  co_await sleep(500ms);  // warm up
  ProcStat s0 = relayStat();
  long a0 = answered, p0 = pollAnswers;
  auto t0 = Clock::now();
  double own0 = selfCpuSeconds();
  co_await sleep(std::chrono::milliseconds(static_cast<long>(opt.rateSeconds * 1000)));
  ProcStat s1 = relayStat();
  double wall = secondsSince(t0);
  double own = (selfCpuSeconds() - own0) / wall;
  long n = answered - a0 + (pollAnswers - p0);
  running = false;
  while (std::any_of(conns.begin(), conns.end(), [](auto& c) { return c->busy(); }))
    co_await sleep(5ms);
  for (auto& c : conns)
    c->close();
  *step = nullptr;
  double cpu = s1.cpuSeconds - s0.cpuSeconds;
  std::printf(
      "rate, phone/poll wait 0 (and the servers' polls meanwhile): %.0f requests/s, "
      "relay CPU %.2f s/s: %.0f requests per CPU-second, %.1f us each (%zu signed "
      "ahead, %zu used; the bench's own CPU %.2f s/s)\n",
      n / wall, cpu / wall, n / cpu, cpu / n * 1e6, ready.size(), used, own);
  result["poll_rate"] = {{"seconds", wall},
                         {"requests", n},
                         {"per_s", n / wall},
                         {"cpu_per_s", cpu / wall},
                         {"bench_cpu_per_s", own},
                         {"per_cpu_s", n / cpu},
                         {"cpu_us_per_request", cpu / n * 1e6}};
}

/** Messages going round: every pair keeps one message under way; a delivery sends the next. */
asio::awaitable<void> Bench::measureMessageRate() {
  messageLoop = true;
  loopMessages = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    sendMessage(static_cast<int>(i));
  co_await sleep(1s);
  ProcStat s0 = relayStat();
  long m0 = loopMessages, p0 = pollAnswers, o0 = otherAnswers;
  auto t0 = Clock::now();
  double own0 = selfCpuSeconds();
  co_await sleep(std::chrono::milliseconds(static_cast<long>(opt.rateSeconds * 1000)));
  ProcStat s1 = relayStat();
  double wall = secondsSince(t0);
  double own = (selfCpuSeconds() - own0) / wall;
  long messages = loopMessages - m0;
  long requests = (pollAnswers - p0) + (otherAnswers - o0);
  messageLoop = false;
  auto waitFrom = Clock::now();
  while (!pendingPair.empty() && secondsSince(waitFrom) < 20)
    co_await sleep(20ms);
  pendingPair.clear();
  double cpu = s1.cpuSeconds - s0.cpuSeconds;
  std::printf(
      "rate, messages going round %zu pairs: %.0f messages/s, %.0f requests/s, relay "
      "CPU %.2f s/s: %.1f us per request, %.1f us per message (the bench's own CPU "
      "%.2f s/s)\n",
      pairs.size(), messages / wall, requests / wall, cpu / wall,
      requests ? cpu / requests * 1e6 : NAN, messages ? cpu / messages * 1e6 : NAN, own);
  result["message_rate"] = {{"seconds", wall},
                            {"messages_per_s", messages / wall},
                            {"requests_per_s", requests / wall},
                            {"cpu_per_s", cpu / wall},
                            {"bench_cpu_per_s", own},
                            {"cpu_us_per_request", requests ? cpu / requests * 1e6 : 0.0},
                            {"cpu_us_per_message", messages ? cpu / messages * 1e6 : 0.0}};
}

double selfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/** Ed25519 verification and signing of a request string, per call, in this process: CPU time,
 *  like the relay's figures, so that other work on the machine doesn't count. */
void measureCrypto(Json& result) {
  Key k = newKey();
  std::string message = lumaro::requestString("signal/poll", 1700000000, "abcdef0123", "{}");
  std::string sig = lumaro::signDetached(k.secret, message);
  auto pk = lumaro::decodeBase64Standard(k.publicText).value();
  std::vector<double> verify, sign, hash;
  for (int round = 0; round < 5; ++round) {
    const int n = 4000;
    double t0 = threadCpuSeconds();
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      ok += crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(),
                                        reinterpret_cast<const unsigned char*>(pk.data())) == 0;
    }
    verify.push_back((threadCpuSeconds() - t0) / n * 1e6);
    if (ok != n) std::fprintf(stderr, "verification failed\n");
    t0 = threadCpuSeconds();
    for (int i = 0; i < n / 4; ++i)
      sig = lumaro::signDetached(k.secret, message);
    sign.push_back((threadCpuSeconds() - t0) / (n / 4) * 1e6);
  }
  double v = percentile(verify, 50), s = percentile(sign, 50);
  std::printf(
      "crypto in this process: crypto_sign_verify_detached %.1f us, signing %.1f us "
      "(medians of 5 rounds)\n",
      v, s);
  result["verify_us"] = v;
  result["sign_us"] = s;
}

asio::awaitable<void> Bench::run() {
  try {
    co_await sleep(1s);
    ProcStat idle = relayA.stat();
    result["rss_idle_kb"] = static_cast<double>(idle.rssKb);
    if (!co_await pairUp()) {
      std::printf("no pairs: stopping\n");
      co_return;
    }
    const auto t0 = Clock::now();
    signedAhead.reserve(static_cast<std::size_t>(opt.presign));
    for (int i = 0; i < opt.presign; ++i)
      signedAhead.push_back(signedRequest(pairs[i % pairs.size()].phone, "/lumaro/api/phone/poll",
                                          "phone/poll", "{\"wait\":0}"));
    std::printf("%d phone/poll requests signed ahead in %.1f s\n", opt.presign, secondsSince(t0));
    co_await connectServers();
    co_await measureSteady();
    co_await measureDelivery();
    co_await measurePollRate();
    co_await measureMessageRate();
    ProcStat end = relayA.stat();
    result["hwm_kb"] = end.hwmKb;
    long open = co_await relayGauge("lumarorelay_open_connections");
    long held = co_await relayGauge("lumarorelay_held_polls");
    result["end_open_connections"] = open;
    result["end_held_polls"] = held;
    // The relay's own count of what it refused and closed.
    if (opt.relay == "lumarorelay") {
      std::string text = co_await relayMetrics();
      Json m = Json::object();
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto space = line.rfind(' ');
        m[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
      }
      result["relay_metrics"] = m;
    }
  } catch (const std::exception& e) {
    std::printf("bench failed: %s\n", e.what());
    result["failed"] = e.what();
  }
  stopping = true;
  io.stop();
}

int raiseFileLimit(int servers) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  rlim_t want = static_cast<rlim_t>(servers) * 2 + 20'000;
  if (r.rlim_cur < want) {
    rlimit n{want, std::max(want, r.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &n) != 0) {
      n.rlim_cur = r.rlim_max;
      n.rlim_max = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &n);
      std::fprintf(stderr,
                   "could not raise the file limit to %llu (run as root or raise ulimit -Hn); "
                   "it stays %llu\n",
                   static_cast<unsigned long long>(want),
                   static_cast<unsigned long long>(r.rlim_max));
    }
  }
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<int>(r.rlim_cur);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  if (sodium_init() < 0) return 1;
  std::signal(SIGINT, onFatalSignal);
  std::signal(SIGTERM, onFatalSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(killChildren);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  unsigned char r[4];
  randombytes_buf(r, sizeof r);
  g_noncePrefix = hexOf(r, sizeof r) + "-";

  const int files = raiseFileLimit(opt.servers);
  // One descriptor per server here and in the relay, and a few hundred besides.
  if (opt.servers + 600 > files) {
    std::printf("RESULT %s\n", Json{{"relay", opt.relay},
                                    {"servers", opt.servers},
                                    {"file_limit", files},
                                    {"failed", "file limit"}}
                                   .dump()
                                   .c_str());
    std::fprintf(stderr,
                 "%d servers need %d file descriptors in this process and in the relay; the "
                 "limit is %d: run as root or raise ulimit -Hn\n",
                 opt.servers, opt.servers + 600, files);
    return 2;
  }
  auto bench = std::make_unique<Bench>();
  Bench& b = *bench;
  b.opt = opt;
  b.result["relay"] = opt.postgres.empty()
                          ? opt.relay + (opt.relay == "lumarorelay" ? "-sqlite" : "")
                          : "lumarorelay-postgres";
  b.result["servers"] = opt.servers;
  b.result["file_limit"] = files;
  {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    b.result["loadavg"] = one;
  }
  measureCrypto(b.result);

  const fs::path dir = fs::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string connections =
      std::to_string(std::min(opt.servers + 10 * opt.pairs + 10'000, files - 200));
  auto relayArgs = [&](const std::string& store) {
    std::vector<std::string> a = {opt.program,  "-listen",          "127.0.0.1:0",
                                  "-rate-key",  "1000000",          "-rate-address",
                                  "1000000000", "-max-connections", connections};
    if (store.empty()) {
      a.push_back("-data");
      a.push_back((dir / "data").string());
    } else {
      a.push_back("-postgres");
      a.push_back(store);
    }
    return a;
  };
  bool started = false;
  if (opt.relay == "python") {
    b.relayA.name = "python";
    started = b.relayA.start({"/usr/bin/python3", opt.program, "--port", "0", "--hold", "15"},
                             (dir / "relay.log").string());
  } else if (opt.postgres.empty()) {
    b.relayA.name = "lumarorelay";
    started = b.relayA.start(relayArgs(""), (dir / "relay.log").string());
  } else {
    b.twoRelays = true;
    b.relayA.name = "lumarorelay A";
    b.relayB.name = "lumarorelay B";
    started = b.relayA.start(relayArgs(opt.postgres), (dir / "relay-a.log").string()) &&
              b.relayB.start(relayArgs(opt.postgres), (dir / "relay-b.log").string());
  }
  int status = 0;
  if (!started) {
    b.result["failed"] = "the relay did not start";
    status = 1;
  } else {
    std::printf("relay %s at %s (pid %d)%s; %d servers, %d pairs; file limit %d\n",
                b.result["relay"].get<std::string>().c_str(), b.relayA.baseUrl.c_str(),
                b.relayA.pid, b.twoRelays ? (", phones at " + b.relayB.baseUrl).c_str() : "",
                opt.servers, opt.pairs, files);
    auto t0 = Clock::now();
    for (int i = 0; i < opt.serverAddresses; ++i)
      b.serverSources.push_back(asio::ip::make_address_v4((127u << 24) | (2 + i)));
    b.servers.resize(opt.servers);
    for (int i = 0; i < opt.servers; ++i) {
      b.servers[i].bench = &b;
      b.servers[i].index = i;
      b.servers[i].key = newKey();
    }
    b.pairs.resize(opt.pairs);
    for (int i = 0; i < opt.pairs; ++i) {
      b.pairs[i].phone = newKey();
      b.pairs[i].server = i * (opt.servers / opt.pairs);
      unsigned char l[32];
      randombytes_buf(l, sizeof l);
      b.pairs[i].lookup = hexOf(l, sizeof l);
    }
    std::printf("keys made in %.1f s\n", secondsSince(t0));
    asio::co_spawn(b.io, b.run(), asio::detached);
    b.io.run();
  }

  // The relay's log: how many lines, and the first of each kind.
  Json logs = Json::object();
  for (Relay* relay : {&b.relayA, &b.relayB}) {
    if (relay->logPath.empty()) continue;
    std::ifstream in(relay->logPath);
    std::string line;
    long lines = 0;
    std::map<std::string, long> kinds;
    while (std::getline(in, line)) {
      ++lines;
      // Drop a leading time stamp, keep the words that name the event.
      std::string key = line.substr(std::min<std::size_t>(line.size(), line.find(' ') + 1), 60);
      ++kinds[key];
    }
    Json k = Json::object();
    int shown = 0;
    for (auto& [text, n] : kinds) {
      if (shown++ < 12) k[text] = n;
    }
    logs[relay->name] = {{"lines", lines}, {"kinds", k}};
  }
  b.result["relay_logs"] = logs;
  b.result["errors"] = b.counts.errors;
  b.relayA.stop();
  b.relayB.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  if (!b.counts.errors.empty()) {
    std::printf("errors seen by the clients:\n");
    for (auto& [what, n] : b.counts.errors)
      std::printf("  %6ld  %s\n", n, what.c_str());
  }
  if (b.unexpected) std::printf("unexpected messages: %ld\n", b.unexpected);
  std::string line = b.result.dump();
  std::printf("RESULT %s\n", line.c_str());
  if (!opt.json.empty()) {
    std::ofstream out(opt.json, std::ios::app);
    out << line << "\n";
  }
  return status || b.result.contains("failed") ? 1 : 0;
}
