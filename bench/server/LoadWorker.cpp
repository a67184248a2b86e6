// One process of the load generator: many simulated agents and supporters on plain non-blocking sockets,
// OpenSSL and one epoll loop, speaking the server's protocol over TLS WebSockets on loopback.
// korventa_load_bench starts several of these and drives them through stdin; they answer on stdout.
//
// Agents register, answer every ping, accept every request, answer every signal, and come back 3 s after
// they lost the server with the ID and secret they were given (as the real agent does). Each agent and
// each supporter binds its own source address out of 127.0.0.0/8, so the server's per-address limits see
// many small clients instead of one huge one.
//
//   korventa_load_worker --port P --ca ca.pem --agents N --worker I [--groups X25519:P-256]
//   korventa_load_worker --ports P1,P2,P3 …   several nodes of one cluster: the agents are spread over
//         them and move on to another node (spread over the others) when they lose theirs; each
//         supporter asks on another node than its agent's, so every session crosses between nodes
// --groups sets the key exchange groups the connections offer, first one with a key share (default: what
// the system's OpenSSL configuration says).
// stdin:  "sessions RATE COUNT"   start COUNT sessions at RATE/s against this process's agents
//         "probes COUNT"          open COUNT bare WebSockets on the supporter path, each closed once open
//         "down NODE"             supporters no longer use node NODE (0, 1 …; it was stopped)
//         "latencies"             print "lat <ms> <setup ms> <ok>" per finished session, then "end"
//         "quit"
// stdout: "status …" four times a second (see Worker::status).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr int kAgentsPerAddress = 25;        // below the server's 30 new IDs per address and hour
constexpr int kSupporterAddresses = 256;     // per worker; the server allows 8 supporters per address
constexpr int kSignalsEachWay = 3;
constexpr auto kReconnectDelay = std::chrono::seconds(3);
constexpr auto kSessionTimeout = std::chrono::seconds(30);

// 127.A.B.C for a running number; every worker and role has its own range.
in_addr sourceAddress(int index) {
  const int b = index % 250 + 1;
  const int c = (index / 250) % 250 + 1;
  const int a = 10 + index / 62500;
  in_addr out{};
  out.s_addr = htonl((127u << 24) | (static_cast<unsigned>(a) << 16) | (static_cast<unsigned>(c) << 8) | static_cast<unsigned>(b));
  return out;
}

// The server writes compact JSON with unescaped ASCII values for everything read here; a field's string
// value is found by its key.
std::string field(std::string_view json, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  const size_t at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (size_t i = at + pattern.size(); i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    out += json[i];
  }
  return out;
}

uint32_t nextRandom() {
  static uint32_t state = 0x9e3779b9u ^ static_cast<uint32_t>(::getpid());
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

enum class Role { Agent, Supporter };
enum class Stage { Idle, Connecting, Tls, Upgrade, Open };

struct Session;

struct Conn {
  Role role;
  Stage stage = Stage::Idle;
  int fd = -1;
  SSL* ssl = nullptr;
  in_addr source{};
  std::string in;      // bytes read and not yet parsed (the HTTP answer, then frames)
  std::string out;     // bytes waiting for the socket
  std::string pieces;  // a fragmented message so far
  bool wantsWrite = false;
  // agents
  std::string deviceId, secret, code;
  bool registered = false;
  bool busy = false;
  Clock::time_point reconnectAt{};
  size_t node = 0;  // the index of the node (port) it connects to
  size_t spread = 0;  // agents: which of the other nodes it goes to when it loses its node
  // supporters
  Session* session = nullptr;
};

struct Session {
  Conn* agent = nullptr;
  std::unique_ptr<Conn> supporter;
  Clock::time_point started, open;
  int signalsBack = 0;
  bool done = false;
};

struct Result {
  double ms, setupMs;
  bool ok;
};

class Worker {
 public:
  Worker(std::vector<int> ports, const char* caFile, int agents, int worker, const char* groups)
      : ports_(std::move(ports)), down_(ports_.size(), false), agentCount_(agents), worker_(worker) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (groups && SSL_CTX_set1_groups_list(ctx_, groups) != 1) {
      std::fprintf(stderr, "unknown key exchange groups %s\n", groups);
      std::exit(2);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile, nullptr) != 1) {
      std::fprintf(stderr, "cannot read the CA file %s\n", caFile);
      std::exit(2);
    }
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Each worker owns 1,000 agent addresses (25,000 agents) and 256 supporter addresses. Agents take
    // the addresses in turn, so those opening at the same time come from different addresses.
    const int addresses = (agentCount_ + kAgentsPerAddress - 1) / kAgentsPerAddress;
    for (int i = 0; i < agentCount_; ++i) {
      auto a = std::make_unique<Conn>();
      a->role = Role::Agent;
      a->source = sourceAddress(worker_ * 1000 + i % addresses);
      a->node = static_cast<size_t>(worker_ + i) % ports_.size();
      a->spread = static_cast<size_t>(i / static_cast<int>(ports_.size()));
      agents_.push_back(std::move(a));
    }
    for (auto& a : agents_) waitingToOpen_.push_back(a.get());
  }

  void run() {
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // stdin
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, 0, &ev);
    auto lastStatus = Clock::now();
    std::vector<epoll_event> events(1024);
    while (!quit_) {
      openMore();
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 5);
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) readCommands();
        else onEvent(static_cast<Conn*>(events[i].data.ptr), events[i].events);
      }
      graveyard_.clear();
      probeGraveyard_.clear();
      startDueSessions();
      reconnectDue();
      if (Clock::now() - lastStatus >= std::chrono::milliseconds(250)) {
        lastStatus = Clock::now();
        expireSessions();
        status();
      }
    }
  }

 private:
  // Connections still opening are few at a time: the server takes only so many handshakes at once.
  void openMore() {
    while (opening_ < kMaxOpening && !waitingToOpen_.empty()) {
      Conn* c = waitingToOpen_.front();
      waitingToOpen_.pop_front();
      open(c);
    }
  }

  void open(Conn* c) {
    ++opening_;
    c->stage = Stage::Connecting;
    c->in.clear();
    c->out.clear();
    c->pieces.clear();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      lost(c);
      return;
    }
    const int one = 1;
    ::setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = c->source;
    ::bind(c->fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(ports_[c->node]));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
      lost(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    c->wantsWrite = true;
  }

  void watchWrites(Conn* c, bool on) {
    if (c->wantsWrite == on || c->fd < 0) return;
    c->wantsWrite = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void onEvent(Conn* c, uint32_t events) {
    if (c->fd < 0) return;
    if (c->stage == Stage::Connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return lost(c);
      if (!(events & EPOLLOUT)) return;
      c->ssl = SSL_new(ctx_);
      SSL_set_fd(c->ssl, c->fd);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), "127.0.0.1");
      SSL_set_connect_state(c->ssl);
      c->stage = Stage::Tls;
    }
    if (c->stage == Stage::Tls) return handshake(c);
    if (!readAll(c)) return lost(c);
    if (c->fd >= 0 && !flush(c)) lost(c);
  }

  void handshake(Conn* c) {
    // SSL_get_error reads this thread's error queue: an error left by another connection (a node that
    // went away) would make a healthy one look broken.
    ERR_clear_error();
    const int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
      c->stage = Stage::Upgrade;
      const char* path = c->role == Role::Agent ? "/korventa-support/ws" : "/korventa-support/supporter";
      c->out = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ports_[c->node]) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a29ydmVudGFsb2FkYmVuY2g=\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
      if (!flush(c)) lost(c);
      return;
    }
    const int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ) watchWrites(c, false);
    else if (e == SSL_ERROR_WANT_WRITE) watchWrites(c, true);
    else {
      ++tlsFailures_;
      lost(c);
    }
  }

  bool readAll(Conn* c) {
    char buffer[16384];
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(c->ssl, buffer, sizeof buffer);
      if (r > 0) {
        c->in.append(buffer, static_cast<size_t>(r));
        continue;
      }
      const int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      return false;
    }
    return parse(c);
  }

  bool flush(Conn* c) {
    if (!c->ssl) return false;
    while (!c->out.empty()) {
      ERR_clear_error();
      const int r = SSL_write(c->ssl, c->out.data(), static_cast<int>(c->out.size()));
      if (r > 0) {
        c->out.erase(0, static_cast<size_t>(r));
        continue;
      }
      const int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        watchWrites(c, true);
        return true;
      }
      return false;
    }
    watchWrites(c, false);
    return true;
  }

  bool parse(Conn* c) {
    if (c->stage == Stage::Upgrade) {
      const size_t end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (c->in.compare(0, 12, "HTTP/1.1 101") != 0) {
        ++refusedUpgrades_;
        return false;
      }
      c->in.erase(0, end + 4);
      c->stage = Stage::Open;
      --opening_;
      opened(c);
    }
    while (c->fd >= 0 && c->in.size() >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(c->in.data());
      const bool fin = p[0] & 0x80;
      const int opcode = p[0] & 0x0f;
      uint64_t len = p[1] & 0x7f;
      size_t header = 2;
      if (len == 126) {
        if (c->in.size() < 4) return true;
        len = (uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (len == 127) {
        if (c->in.size() < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        header = 10;
      }
      if (c->in.size() < header + len) return true;
      std::string payload = c->in.substr(header, len);
      c->in.erase(0, header + len);
      if (opcode == 0x9) sendFrame(c, 0xA, payload);
      else if (opcode == 0x8) {
        if (++closes_ <= 5) {
          const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
          std::fprintf(stderr, "%s closed by the server: %d %s\n", c->role == Role::Agent ? "agent" : "supporter", code,
                       payload.size() > 2 ? payload.c_str() + 2 : "");
        }
        return false;
      }
      else if (opcode == 0x1 || opcode == 0x0) {
        c->pieces += payload;
        if (fin) {
          std::string message;
          message.swap(c->pieces);
          onMessage(c, message);
        }
      }
    }
    return true;
  }

  void sendFrame(Conn* c, int opcode, std::string_view payload) {
    if (c->fd < 0) return;
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const uint32_t mask = nextRandom();
    for (int i = 0; i < 4; ++i) frame += static_cast<char>(mask >> (8 * i));
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ static_cast<char>(mask >> (8 * (i % 4))));
    c->out += frame;
    if (!flush(c)) lost(c);
  }
  void send(Conn* c, const std::string& json) { sendFrame(c, 0x1, json); }

  void opened(Conn* c) {
    if (c->role == Role::Agent) {
      std::string m = R"({"type":"register","name":"Load")";
      if (!c->deviceId.empty()) m += R"(,"deviceId":")" + c->deviceId + '"';
      m += R"(,"deviceSecret":")" + c->secret + "\"}";
      send(c, m);
      return;
    }
    if (!c->session) return probeDone(c, true);
    Session* s = c->session;
    s->open = Clock::now();
    s->agent = idleAgent(c->node);
    if (!s->agent) {
      std::fprintf(stderr, "no idle agent for a session\n");
      return finish(s, false);
    }
    s->agent->busy = true;
    send(c, R"({"type":"connect","deviceId":")" + s->agent->deviceId + R"(","code":")" + s->agent->code +
                R"(","name":"Load"})");
  }

  void onMessage(Conn* c, const std::string& m) {
    const std::string type = field(m, "type");
    if (c->role == Role::Agent) return onAgentMessage(c, type, m);
    Session* s = c->session;
    const std::string id = field(m, "sessionId");
    if (type == "session-start" || (type == "signal" && ++s->signalsBack < kSignalsEachWay)) {
      send(c, R"({"type":"signal","sessionId":")" + id + R"(","data":{"from":"supporter"}})");
    } else if (type == "signal") {
      send(c, R"({"type":"hangup","sessionId":")" + id + "\"}");
    } else if (type == "session-end" || type == "denied" || type == "rejected") {
      const bool ok = type == "session-end" && field(m, "reason") == "supporter-hangup";
      if (!ok) std::fprintf(stderr, "session failed: %s\n", m.c_str());
      finish(s, ok);
    }
  }

  void onAgentMessage(Conn* a, const std::string& type, const std::string& m) {
    if (type == "registered") {
      const std::string id = field(m, "deviceId");
      if (!a->deviceId.empty()) ++(id == a->deviceId ? kept_ : changed_);
      a->deviceId = id;
      const std::string secret = field(m, "deviceSecret");
      if (!secret.empty()) a->secret = secret;
      a->code = field(m, "code");
      a->registered = true;
      ++registrations_;
      ++online_;
    } else if (type == "code") {
      a->code = field(m, "code");
    } else if (type == "connection-request") {
      send(a, R"({"type":"accept","sessionId":")" + field(m, "sessionId") + "\"}");
    } else if (type == "signal") {
      send(a, R"({"type":"signal","sessionId":")" + field(m, "sessionId") + R"(","data":{"from":"agent"}})");
    } else if (type == "session-end") {
      a->busy = false;
    }
  }

  void close(Conn* c) {
    if (c->stage == Stage::Connecting || c->stage == Stage::Tls || c->stage == Stage::Upgrade) --opening_;
    if (c->ssl) SSL_free(c->ssl);
    c->ssl = nullptr;
    if (c->fd >= 0) ::close(c->fd);  // leaves the epoll set with it
    c->fd = -1;
    c->stage = Stage::Idle;
  }

  // The server closed the connection or refused it: an agent comes back later, a supporter's session fails.
  void lost(Conn* c) {
    if (c->stage == Stage::Idle) return;  // already handled
    ++lostAt_[c->role == Role::Agent ? 0 : 1][static_cast<int>(c->stage)];
    close(c);
    if (c->role == Role::Supporter) {
      if (!c->session) return probeDone(c, false);
      if (c->session && !c->session->done) finish(c->session, false);
      return;
    }
    if (c->registered) --online_;
    c->registered = false;
    c->busy = false;
    if (quitting_) return;
    // Another node, spread over all the others as a load balancer would (the same one when there is one).
    if (ports_.size() > 1) c->node = (c->node + 1 + c->spread++ % (ports_.size() - 1)) % ports_.size();
    c->reconnectAt = Clock::now() + kReconnectDelay;
    reconnects_.push_back(c);
  }

  void reconnectDue() {
    const auto now = Clock::now();
    while (!reconnects_.empty() && reconnects_.front()->reconnectAt <= now) {
      waitingToOpen_.push_back(reconnects_.front());
      reconnects_.pop_front();
    }
  }

  void readCommands() {
    char buffer[4096];
    for (;;) {
      const ssize_t r = ::read(0, buffer, sizeof buffer);
      if (r == 0) quit_ = true;
      if (r <= 0) break;
      commands_.append(buffer, static_cast<size_t>(r));
    }
    for (size_t end; (end = commands_.find('\n')) != std::string::npos;) {
      const std::string line = commands_.substr(0, end);
      commands_.erase(0, end + 1);
      double rate = 0;
      int count = 0;
      if (std::sscanf(line.c_str(), "sessions %lf %d", &rate, &count) == 2) {
        rate_ = std::max(rate, 0.01);
        toStart_ = count;
        started_ = 0;
        paceStart_ = Clock::now();
      } else if (std::sscanf(line.c_str(), "probes %d", &count) == 1) {
        startProbes(count);
      } else if (std::sscanf(line.c_str(), "down %d", &count) == 1) {
        if (count >= 0 && static_cast<size_t>(count) < down_.size()) down_[static_cast<size_t>(count)] = true;
      } else if (line == "latencies") {
        for (const Result& r : results_) std::printf("lat %.3f %.3f %d\n", r.ms, r.setupMs, r.ok ? 1 : 0);
        std::printf("end\n");
        std::fflush(stdout);
        results_.clear();
      } else if (line == "quit") {
        quitting_ = quit_ = true;
      }
    }
  }

  // Sessions start on schedule from a common clock, so a slow one does not lower the offered rate.
  void startDueSessions() {
    while (started_ < toStart_ && msSince(paceStart_) >= started_ * 1000.0 / rate_) {
      ++started_;
      startSession();
    }
  }

  // The supporter opens its connection first and names the device once it is open (as a person types
  // the ID into the console): a supporter still waiting for the server holds no agent.
  void startSession() {
    auto s = std::make_unique<Session>();
    s->started = Clock::now();
    s->supporter = std::make_unique<Conn>();
    s->supporter->role = Role::Supporter;
    s->supporter->session = s.get();
    s->supporter->node = nextLiveNode();
    s->supporter->source = sourceAddress(200000 + worker_ * kSupporterAddresses + nextSupporter_++ % kSupporterAddresses);
    Session* raw = s.get();
    sessions_.push_back(std::move(s));
    open(raw->supporter.get());
  }

  // The supporters take the nodes that are not down in turn.
  size_t nextLiveNode() {
    for (size_t step = 0; step < ports_.size(); ++step) {
      const size_t node = nextSupporterNode_++ % ports_.size();
      if (!down_[node]) return node;
    }
    return 0;
  }

  // An idle agent, on another node than the supporter's when there is one: every session crosses nodes.
  Conn* idleAgent(size_t supporterNode) {
    Conn* agent = nullptr;
    Conn* sameNode = nullptr;
    for (size_t i = 0; i < agents_.size() && !agent; ++i) {
      Conn* candidate = agents_[(nextAgent_ + i) % agents_.size()].get();
      if (!candidate->registered || candidate->busy || candidate->code.empty()) continue;
      if (candidate->node != supporterNode || ports_.size() == 1) agent = candidate;
      else if (!sameNode) sameNode = candidate;
    }
    nextAgent_ = (nextAgent_ + 1) % agents_.size();
    return agent ? agent : sameNode;
  }

  // Bare WebSockets on the supporter path, closed as soon as they are open: how fast the server accepts.
  void startProbes(int count) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Conn>();
      c->role = Role::Supporter;
      c->source = sourceAddress(200000 + worker_ * kSupporterAddresses + nextSupporter_++ % kSupporterAddresses);
      waitingToOpen_.push_back(c.get());
      probes_.push_back(std::move(c));
    }
  }

  void probeDone(Conn* c, bool ok) {
    ++(ok ? probesOpen_ : probesFailed_);
    close(c);
    const auto it = std::find_if(probes_.begin(), probes_.end(), [c](const auto& p) { return p.get() == c; });
    probeGraveyard_.push_back(std::move(*it));
    probes_.erase(it);
  }

  void finish(Session* s, bool ok) {
    if (s->done) return;
    s->done = true;
    const double total = msSince(s->started);
    const double fromOpen = s->open == Clock::time_point{} ? total : msSince(s->open);
    results_.push_back({fromOpen, total - fromOpen, ok});
    ++(ok ? sessionsOk_ : sessionsFailed_);
    if (!ok && s->agent) s->agent->busy = false;  // a failed session leaves the agent free for the next
    close(s->supporter.get());
    // The session may be inside its own supporter's event: it goes after this round of events.
    const auto it = std::find_if(sessions_.begin(), sessions_.end(), [s](const auto& p) { return p.get() == s; });
    graveyard_.push_back(std::move(*it));
    sessions_.erase(it);
  }

  void expireSessions() {
    std::vector<Session*> late;
    for (const auto& s : sessions_) {
      if (Clock::now() - s->started > kSessionTimeout) late.push_back(s.get());
    }
    for (Session* s : late) {
      std::fprintf(stderr, "session timed out\n");
      finish(s, false);
    }
  }

  // online: agents registered now; registrations: answers so far (also after reconnects); kept/changed:
  // re-registrations that got their old ID back or a new one; ok/failed: sessions; cpu: this process.
  void status() {
    // Losses are told as they happen too (at most every 5 s), not only at the end.
    if (++statusCount_ % 20 == 0 && std::memcmp(lostAt_, lostToldAt_, sizeof lostAt_) != 0) {
      printLosses();
      std::memcpy(lostToldAt_, lostAt_, sizeof lostAt_);
    }
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    std::printf("status online=%d registrations=%d kept=%d changed=%d ok=%d failed=%d active=%zu probes=%d "
                "probesfailed=%d tlsfail=%d refused=%d cpu=%.3f\n",
                online_, registrations_, kept_, changed_, sessionsOk_, sessionsFailed_, sessions_.size(), probesOpen_,
                probesFailed_, tlsFailures_, refusedUpgrades_, cpu);
    std::fflush(stdout);
  }

  // Connections the server closed or refused, by role and by how far they had come.
  void printLosses() const {
    for (int role = 0; role < 2; ++role) {
      std::fprintf(stderr, "worker %d: %s connections lost while connecting %d, in TLS %d, in the upgrade %d, open %d\n",
                   worker_, role == 0 ? "agent" : "supporter", lostAt_[role][1], lostAt_[role][2], lostAt_[role][3],
                   lostAt_[role][4]);
    }
  }

 public:
  ~Worker() {
    printLosses();
    for (auto& a : agents_) close(a.get());
    for (auto& session : sessions_) close(session->supporter.get());
    for (auto& c : probes_) close(c.get());
    SSL_CTX_free(ctx_);
    ::close(epoll_);
  }

 private:
  static constexpr int kMaxOpening = 64;
  int lostAt_[2][5] = {};
  int lostToldAt_[2][5] = {};
  int statusCount_ = 0;
  std::vector<int> ports_;
  std::vector<bool> down_;
  int agentCount_;
  int worker_;
  SSL_CTX* ctx_ = nullptr;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Conn>> agents_;
  std::deque<Conn*> waitingToOpen_;
  std::deque<Conn*> reconnects_;  // in the order of their time: every delay is the same
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::unique_ptr<Session>> graveyard_;
  std::vector<Result> results_;
  std::vector<std::unique_ptr<Conn>> probes_;
  std::vector<std::unique_ptr<Conn>> probeGraveyard_;
  int probesOpen_ = 0, probesFailed_ = 0;
  std::string commands_;
  int opening_ = 0;
  int online_ = 0, registrations_ = 0, kept_ = 0, changed_ = 0;
  int closes_ = 0, sessionsOk_ = 0, sessionsFailed_ = 0, tlsFailures_ = 0, refusedUpgrades_ = 0;
  double rate_ = 1;
  int toStart_ = 0, started_ = 0;
  Clock::time_point paceStart_;
  size_t nextAgent_ = 0;
  int nextSupporter_ = 0;
  size_t nextSupporterNode_ = 0;
  bool quit_ = false, quitting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ports;
  int agents = 0, worker = 0;
  const char* ca = nullptr;
  const char* groups = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--port" || name == "--ports") {
      for (const char* p = argv[i + 1]; *p;) {
        ports.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        p = comma ? comma + 1 : p + std::strlen(p);
      }
    }
    else if (name == "--ca") ca = argv[i + 1];
    else if (name == "--agents") agents = std::atoi(argv[i + 1]);
    else if (name == "--worker") worker = std::atoi(argv[i + 1]);
    else if (name == "--groups") groups = argv[i + 1];
  }
  const bool portsOk = !ports.empty() && std::all_of(ports.begin(), ports.end(), [](int p) { return p > 0 && p < 65536; });
  if (!portsOk || !ca || agents < 0 || agents > 25000 || worker < 0 || worker > 50) {
    std::fprintf(stderr, "usage: korventa_load_worker --port P[,P2…] --ca FILE --agents N (0-25000) --worker I (0-50)\n");
    return 2;
  }
  // Every connection is a descriptor: take what the hard limit allows, in this process only.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);
  Worker(std::move(ports), ca, agents, worker, groups).run();
  return 0;
}
