// A measuring prototype, not the product: the front door of the signalling server on Boost.Asio/Beast
// with OpenSSL, to compare its cost per idle connection with today's Qt server under the same load
// generator (korventa_load_bench --no-limits). One io_context per thread, each with its own listening
// socket on the same port (SO_REUSEPORT, the kernel spreads the connections); TLS with
// SSL_MODE_RELEASE_BUFFERS; a WebSocket per agent that registers (an ID and a code kept in memory, no
// store on disk), gets a ping after 10 s of silence and is closed after 20 s without an answer.
// Supporters and sessions are not here.
//
//   korventa_asio_prototype --port 0 --listen 127.0.0.1 --state-dir DIR [--threads N]
// It writes its self-signed certificate (for 127.0.0.1) to DIR/tls/ca.pem and prints
// "listening on 127.0.0.1:PORT".

#include <utility>  // Boost 1.74 with C++20 uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(tcp::socket socket, asio::ssl::context& tls, Devices& devices) : ws_(std::move(socket), tls), devices_(devices) {}

  void start() {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code e) {
      if (!e) self->accept();
    });
  }

 private:
  void accept() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = std::chrono::seconds(20);  // a ping after half of it
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(64 * 1024);
    ws_.async_accept([self = shared_from_this()](beast::error_code e) {
      if (!e) self->read();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code e, std::size_t) {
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
    ws_.async_write(asio::buffer(answer_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->answer_.clear();
      self->answer_.shrink_to_fit();
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  Devices& devices_;
  beast::flat_buffer buffer_;
  std::string deviceId_;
  std::string answer_;
};

class Door {
 public:
  Door(asio::io_context& io, asio::ssl::context& tls, const tcp::endpoint& at) : io_(io), tls_(tls), acceptor_(io) {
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
      if (!e) std::make_shared<Agent>(std::move(socket), tls_, devices_)->start();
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
  tcp::acceptor acceptor_;
  Devices devices_;
  std::unique_ptr<asio::steady_timer> retry_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1", stateDir;
  int port = 0;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") port = std::atoi(argv[i + 1]);
    else if (name == "--listen") listen = argv[i + 1];
    else if (name == "--state-dir") stateDir = argv[i + 1];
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
    doors.push_back(std::make_unique<Door>(*loops.back(), tls, at));
    at.port(doors.front()->port());  // the others share the first one's port
  }
  std::printf("korventa prototype: listening on %s:%u with %u threads\n", listen.c_str(), at.port(), threads);
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (auto& loop : loops) running.emplace_back([&io = *loop] { io.run(); });
  for (auto& t : running) t.join();
  return 0;
}
