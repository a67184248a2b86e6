// A session's candidates are the machine's own addresses and what STUN and TURN servers say: the agent
// never searches the person's network for an Internet gateway (UPnP IGD) to have a port opened on their
// router. Run in a network namespace of the test's own, listening for SSDP searches on every address
// while a real webrtcbin answers Chromium's offer and gathers.
#include "platform/WebRtc.h"
#include "platform/gstreamer/GstWebRtcFactory.h"
#include "tests/screen/OwnNetworkNamespace.h"
#include "tests/support/EventLoop.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;

// Receives what is sent to the SSDP group (239.255.255.250:1900) on the given local addresses.
class SsdpListener {
 public:
  explicit SsdpListener(const std::vector<const char*>& addresses) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int yes = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    for (const char* address : addresses) {
      ip_mreq membership{};
      inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
      inet_pton(AF_INET, address, &membership.imr_interface);
      joined_ += ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    }
  }
  ~SsdpListener() { ::close(socket_); }
  bool listening(std::size_t addresses) const { return bound_ && joined_ == addresses; }

  // The first line of every message received so far.
  std::vector<std::string> received() {
    char buffer[2048];
    ssize_t n;
    while ((n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0) {
      const std::string text(buffer, std::size_t(n));
      lines_.push_back(text.substr(0, text.find("\r\n")) + " / " + searchTarget(text));
    }
    return lines_;
  }

 private:
  static std::string searchTarget(const std::string& text) {
    const auto at = text.find("ST:");
    return at == std::string::npos ? std::string() : text.substr(at, text.find("\r\n", at) - at);
  }
  int socket_ = -1;
  bool bound_ = false;
  std::size_t joined_ = 0;
  std::vector<std::string> lines_;
};

class CandidateCount : public WebRtcPeerDelegate {
 public:
  void didGenerateIceCandidate(const WebRtcIceCandidate&) override { ++count; }
  void didChangeIceConnectionState(WebRtcIceConnectionState) override {}
  void didOpenDataChannel(std::shared_ptr<WebRtcDataChannel>) override {}
  std::atomic<int> count = 0;
};

QString chromiumOffer() {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/chromium-offer.sdp"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

TEST(GstWebRtcGathering, NeverAsksTheNetworkForAGatewayToOpenAPort) {
  const QString entered = test::OwnNetworkNamespace::enter();
  ASSERT_TRUE(entered.isEmpty()) << entered.toStdString();
  gst_init(nullptr, nullptr);
  const std::vector<const char*> addresses{"127.0.0.1", "10.77.0.1"};
  SsdpListener ssdp(addresses);
  ASSERT_TRUE(ssdp.listening(addresses.size()));

  // As the product makes it: no restriction of the local addresses.
  auto delegate = std::make_shared<CandidateCount>();
  auto connection = sharedGstWebRtcFactory().createPeerConnection(WebRtcConfiguration{}, delegate);
  auto source = sharedGstWebRtcFactory().createVideoSource();
  ASSERT_TRUE(connection && source);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(640 * 360 * 4, 0x80);
  source->setOutputSize(QSize(640, 360));
  source->pushFrame({pixels->data(), 640, 360, 640 * 4, 0, pixels});
  connection->addVideoTrack(source, QStringLiteral("screen0"), {QStringLiteral("korventa-screen")});
  connection->setRemoteDescription(WebRtcSdpType::offer, chromiumOffer(), [](std::optional<WebRtcError> error) {
    EXPECT_FALSE(error) << error->detail.toStdString();
  });
  std::mutex mutex;
  std::optional<QString> answer;
  connection->createAnswer([&](std::optional<QString> sdp) {
    std::lock_guard lock(mutex);
    answer = sdp.value_or(QString());
  });
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }));
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(answer->isEmpty());
    connection->setLocalDescription(WebRtcSdpType::answer, *answer);
  }
  // Gathering has run when candidates come; a gateway search goes out as it starts and is repeated.
  ASSERT_TRUE(test::waitUntil([&] { return delegate->count > 0; }, 10s));
  test::pumpFor(3s);
  const std::vector<std::string> searches = ssdp.received();
  EXPECT_TRUE(searches.empty()) << searches.size() << " SSDP messages, the first: " << searches.front();
  connection->close();
}

}  // namespace
}  // namespace korventa
