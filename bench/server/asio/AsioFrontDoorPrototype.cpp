// A measuring prototype, not the product: the front door of the signalling server on Boost.Asio/Beast
// with OpenSSL, to compare its cost per idle connection with today's Qt server under the same load
// generator (korventa_load_bench --no-limits). One io_context per thread, each with its own listening
// socket on the same port (SO_REUSEPORT, the kernel spreads the connections); TLS with
// SSL_MODE_RELEASE_BUFFERS; a WebSocket per agent that registers (an ID and a code kept in memory, no
// store on disk), gets a ping after 10 s of silence and is closed after 20 s without an answer.
// Supporters and sessions are not here.
//
//   korventa_asio_prototype --port 0 --listen 127.0.0.1 --state-dir DIR [--threads N] [--tls asio|socket]
// --tls socket: OpenSSL on the descriptor itself instead of asio::ssl::stream (see TlsOnSocket).
// It writes its self-signed certificate (for 127.0.0.1) to DIR/tls/ca.pem and prints
// "listening on 127.0.0.1:PORT".

#include <utility>  // Boost 1.74 with C++20 uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A fresh P-256 key and a certificate for 127.0.0.1 signed by itself; the load generator trusts exactly it.
std::pair<EVP_PKEY*, X509*> makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korventa prototype"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  return {key, cert};
}

std::string field(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\":\"";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return {};
  const size_t end = json.find('"', at + pattern.size());
  return end == std::string::npos ? std::string() : json.substr(at + pattern.size(), end - at - pattern.size());
}

// TLS straight on the socket: OpenSSL reads and writes the descriptor itself when Asio says it is ready,
// so an idle connection holds no buffer of its own (with SSL_MODE_RELEASE_BUFFERS not even OpenSSL's).
// asio::ssl::stream instead keeps two 17 KB buffers and a BIO pair per connection for its whole life.
// Enough of an AsyncStream for Beast's WebSocket on one thread.
class TlsOnSocket {
 public:
  using executor_type = asio::any_io_executor;
  TlsOnSocket(tcp::socket socket, SSL_CTX* tls) : socket_(std::move(socket)), ssl_(SSL_new(tls)) {
    socket_.native_non_blocking(true);  // OpenSSL must never wait in read or write
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_);
  }
  ~TlsOnSocket() { SSL_free(ssl_); }
  TlsOnSocket(const TlsOnSocket&) = delete;
  TlsOnSocket& operator=(const TlsOnSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  template <class Handler>
  void async_handshake(Handler handler) {
    step([this](void*, std::size_t) { return SSL_do_handshake(ssl_); }, nullptr, 0, std::move(handler), true);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          const asio::mutable_buffer first = beast::buffers_front(b);
          step([this](void* data, std::size_t size) { return SSL_read(ssl_, data, static_cast<int>(size)); },
               first.data(), first.size(), std::move(h), false);
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          const asio::const_buffer first = beast::buffers_front(b);
          step([this](void* data, std::size_t size) { return SSL_write(ssl_, data, static_cast<int>(size)); },
               const_cast<void*>(first.data()), first.size(), std::move(h), false);
        },
        handler, buffers);
  }

  friend void beast_close_socket(TlsOnSocket& s) {
    beast::error_code ignored;
    s.socket_.close(ignored);
  }
  friend void teardown(beast::role_type, TlsOnSocket& s, beast::error_code& ec) { s.socket_.close(ec); }
  template <class Handler>
  friend void async_teardown(beast::role_type, TlsOnSocket& s, Handler&& handler) {
    beast::error_code ec;
    s.socket_.close(ec);
    asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
  }

 private:
  // One OpenSSL call, again once the socket is ready for what it asked for. The handler always runs
  // later, never inside the call that started the operation.
  template <class Call, class Handler>
  void step(Call call, void* data, std::size_t size, Handler handler, bool handshake) {
    if (!socket_.is_open()) {
      asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), asio::error::operation_aborted, std::size_t{0}));
      return;
    }
    const int r = size == 0 && !handshake ? 0 : call(data, size);
    if (!handshake && size == 0) {
      asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, std::size_t{0}));
      return;
    }
    if (r > 0) {
      const std::size_t n = handshake ? 0 : static_cast<std::size_t>(r);
      asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
      return;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      socket_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                         [this, call, data, size, handshake, handler = std::move(handler)](beast::error_code ec) mutable {
                           if (ec) return handler(ec, std::size_t{0});
                           step(call, data, size, std::move(handler), handshake);
                         });
      return;
    }
    ERR_clear_error();
    const beast::error_code ec = e == SSL_ERROR_ZERO_RETURN ? beast::error_code(asio::error::eof)
                                                            : beast::error_code(asio::error::connection_reset);
    asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), ec, std::size_t{0}));
  }

  tcp::socket socket_;
  SSL* ssl_;
};

// The devices of one thread: ID → secret. Agents of one thread never look into another's.
struct Devices {
  std::unordered_map<std::string, std::string> secrets;
  std::mt19937_64 random{std::random_device{}()};
  std::string digits(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  }
};

using AsioTls = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Agent : public std::enable_shared_from_this<Agent<Stream>> {
 public:
  template <class Tls>
  Agent(tcp::socket socket, Tls&& tls, Devices& devices) : ws_(std::move(socket), tls), devices_(devices) {}

  void start() {
    if constexpr (std::is_same_v<Stream, AsioTls>) {
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code e) {
        if (e) return;
        beast::get_lowest_layer(self->ws_).expires_never();
        self->accept();
      });
    } else {
      ws_.next_layer().socket().set_option(tcp::no_delay(true));
      // The TLS handshake has 10 s, like the server's; the timer is gone once it is done.
      handshakeTimer_ = std::make_unique<asio::steady_timer>(ws_.get_executor(), std::chrono::seconds(10));
      handshakeTimer_->async_wait([weak = this->weak_from_this()](beast::error_code e) {
        if (auto self = weak.lock(); self && !e) beast_close_socket(self->ws_.next_layer());
      });
      ws_.next_layer().async_handshake([self = this->shared_from_this()](beast::error_code e, std::size_t) {
        self->handshakeTimer_.reset();
        if (!e) self->accept();
      });
    }
  }

 private:
  void accept() {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = std::chrono::seconds(20);  // a ping after half of it
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(64 * 1024);
    ws_.async_accept([self = this->shared_from_this()](beast::error_code e) {
      if (!e) self->read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return;
      self->onMessage(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.clear();
      self->buffer_.shrink_to_fit();  // an idle agent keeps no read buffer
      self->read();
    });
  }

  void onMessage(const std::string& text) {
    if (field(text, "type") != "register" || !deviceId_.empty()) return;
    std::string id = field(text, "deviceId");
    const std::string secret = field(text, "deviceSecret");
    std::string issued;
    const auto known = devices_.secrets.find(id);
    if (id.empty() || known == devices_.secrets.end() || known->second != secret) {
      do {
        id = devices_.digits(9);
      } while (devices_.secrets.count(id));
      issued = devices_.digits(32);
      devices_.secrets[id] = issued;
    }
    deviceId_ = id;
    answer_ = R"({"code":")" + devices_.digits(6) + R"(","deviceId":")" + id + '"';
    if (!issued.empty()) answer_ += R"(,"deviceSecret":")" + issued + '"';
    answer_ += R"(,"type":"registered"})";
    ws_.text(true);
    ws_.async_write(asio::buffer(answer_), [self = this->shared_from_this()](beast::error_code, std::size_t) {
      self->answer_.clear();
      self->answer_.shrink_to_fit();
    });
  }

  websocket::stream<Stream> ws_;
  std::unique_ptr<asio::steady_timer> handshakeTimer_;
  Devices& devices_;
  beast::flat_buffer buffer_;
  std::string deviceId_;
  std::string answer_;
};

class Door {
 public:
  Door(asio::io_context& io, asio::ssl::context& tls, bool tlsOnSocket, const tcp::endpoint& at)
      : io_(io), tls_(tls), tlsOnSocket_(tlsOnSocket), acceptor_(io) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    const int one = 1;
    ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor_.bind(at);
    acceptor_.listen(4096);
    next();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void next() {
    acceptor_.async_accept([this](beast::error_code e, tcp::socket socket) {
      if (!e && tlsOnSocket_) std::make_shared<Agent<TlsOnSocket>>(std::move(socket), tls_.native_handle(), devices_)->start();
      else if (!e) std::make_shared<Agent<AsioTls>>(std::move(socket), tls_, devices_)->start();
      else if (e == asio::error::no_descriptors) {
        // Out of descriptors: try again shortly instead of spinning or giving up.
        retry_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(250));
        retry_->async_wait([this](beast::error_code) { next(); });
        return;
      }
      next();
    });
  }
  asio::io_context& io_;
  asio::ssl::context& tls_;
  bool tlsOnSocket_;
  tcp::acceptor acceptor_;
  Devices devices_;
  std::unique_ptr<asio::steady_timer> retry_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1", stateDir;
  int port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool tlsOnSocket = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") port = std::atoi(argv[i + 1]);
    else if (name == "--listen") listen = argv[i + 1];
    else if (name == "--state-dir") stateDir = argv[i + 1];
    else if (name == "--tls") tlsOnSocket = std::string(argv[i + 1]) == "socket";
    else if (name == "--threads") threads = static_cast<unsigned>(std::clamp(std::atoi(argv[i + 1]), 1, 256));
  }
  if (stateDir.empty()) {
    std::fprintf(stderr, "usage: korventa_asio_prototype --port P --listen ADDRESS --state-dir DIR [--threads N]\n");
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const auto [key, cert] = makeCertificate();
  std::filesystem::create_directories(stateDir + "/tls");
  if (FILE* f = std::fopen((stateDir + "/tls/ca.pem").c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_use_certificate(tls.native_handle(), cert);
  SSL_CTX_use_PrivateKey(tls.native_handle(), key);

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<Door>> doors;
  tcp::endpoint at(asio::ip::make_address(listen), static_cast<unsigned short>(port));
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    doors.push_back(std::make_unique<Door>(*loops.back(), tls, tlsOnSocket, at));
    at.port(doors.front()->port());  // the others share the first one's port
  }
  std::printf("korventa prototype: listening on %s:%u with %u threads, TLS %s\n", listen.c_str(), at.port(), threads,
              tlsOnSocket ? "on the socket" : "through asio::ssl::stream");
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (auto& loop : loops) running.emplace_back([&io = *loop] { io.run(); });
  for (auto& t : running) t.join();
  return 0;
}
