// ScreenWebRTC against a fake WebRTC library and a fake screen capture: ICE server entries, signal
// payloads in both directions, the end of the connection, the input channel, the capture and stop.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/screen/FakeWebRtc.h"
#include "tests/support/RecordingInputEventPoster.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LogRecorder.h"

#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::FakeDataChannel;
using test::FakePeerConnection;
using test::FakeScreenCapture;
using test::FakeWebRtcFactory;
using RecordingInputPoster = test::RecordingInputEventPoster;

// Runs `work` on a thread of its own, as the WebRTC library would, and waits for it.
void onLibraryThread(const std::function<void()>& work) {
  std::thread thread(work);
  // Joining before returning makes the work's effects visible to the test without a lock, while
  // whatever the work posted to the main thread stays queued until the test pumps the event loop.
  // Many tests check both sides of that gap.
  thread.join();
}

// Text that does not parse, or whose top level is not an object, gives an empty object, so a typo
// in a literal shows up as an empty payload and not as a parse error.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// One component with its fakes around it. It serves as the base of ScreenWebRTCTest and also as a
// local object where a test needs a display of its own or a fresh session per row. The callbacks
// capture this, so a fixture has to stay where it was built; the mutex member already rules out
// copying and moving.
struct Fixture {
  explicit Fixture(QSize display = {2560, 1440})
      : record(std::make_shared<FakeScreenCapture::Record>()),
        poster(std::make_shared<RecordingInputPoster>()),
        injector(std::make_shared<RemoteInputInjector>(poster)) {
    // The raw pointer has to be taken before the capture is moved into the component, since
    // fakeCapture is empty afterwards.
    auto fakeCapture = std::make_unique<FakeScreenCapture>(record, display.width(), display.height());
    capture = fakeCapture.get();
    // The factory is handed over as a callable that returns a reference, so it must outlive the
    // component. It does, because factory is declared before screen and members are destroyed in
    // reverse order.
    screen = std::make_unique<ScreenWebRTC>(injector, [this]() -> WebRtcFactory& { return factory; },
                                            std::move(fakeCapture));
    screen->onLocalSignal = [this](const QJsonObject& payload) {
      // Answers arrive here on a library thread and candidates on the main thread, hence the lock.
      std::lock_guard lock(signalMutex);
      signals_.push_back(payload);
      signalThreads.push_back(QThread::currentThread());
    };
    screen->onClosed = [this] { ++closedCalls; };
    screen->onFailed = [this](SharingFailure failure) { failures.push_back(failure); };
  }

  // Returns a copy made under the lock, so a test can go through it while further signals may
  // still be added.
  std::vector<QJsonObject> localSignals() {
    std::lock_guard lock(signalMutex);
    return signals_;
  }

  // Starts and lets the posted capture start run.
  void startAndSettle(const QJsonArray& iceServers = {}) {
    screen->start(iceServers);
    // start() only queues the capture start. Without this pump the capture would not have begun
    // and the display size would not be in place for the tests that rely on it.
    test::pumpFor(20ms);
  }

  FakeWebRtcFactory factory;
  // Shared with the fake capture, so counts and settings can be read here although the component
  // owns the capture.
  std::shared_ptr<FakeScreenCapture::Record> record;
  FakeScreenCapture* capture = nullptr;  // owned by the component
  std::shared_ptr<RecordingInputPoster> poster;
  std::shared_ptr<RemoteInputInjector> injector;
  std::unique_ptr<ScreenWebRTC> screen;
  // Guards signals_ and signalThreads, which grow together: entry i of one belongs to entry i of
  // the other. The tests read signalThreads without the lock, once the thread that wrote it is
  // joined or is their own.
  std::mutex signalMutex;
  std::vector<QJsonObject> signals_;
  std::vector<QThread*> signalThreads;
  int closedCalls = 0;
  std::vector<SharingFailure> failures;  // onFailed's reasons
};



// The fixture is a second base, so each test body uses its members by name and starts with a new
// component on the default 2560x1440 display.
struct ScreenWebRTCTest : ::testing::Test, Fixture {};

// An entry without urls is skipped. One whose urls are neither a string nor a list of strings
// stays, with a single empty URL: ["turn:x", 3] gives {""}, not {"turn:x"}. User name and
// credential count as a pair, so if either is absent or not a string, both are left empty and the
// URLs are kept.
TEST_F(ScreenWebRTCTest, IceServerEntriesBecomeServersInOrder) {
  struct Row {
    const char* entries;
    std::vector<WebRtcIceServer> expected;
  };
  const std::vector<Row> rows = {
      {R"([])", {}},
      {R"([{"urls": ["stun:a:3478", "stun:b:3478"]}])", {{{"stun:a:3478", "stun:b:3478"}, {}, {}}}},
      {R"([{"urls": "stun:one:3478"}])", {{{"stun:one:3478"}, {}, {}}}},
      {R"([{"urls": 7}])", {{{""}, {}, {}}}},
      {R"([{"urls": ["turn:x", 3]}])", {{{""}, {}, {}}}},
      {R"([{"username": "u", "credential": "c"}])", {}},
      {R"([{"urls": "turn:t:3478", "username": "u"}])", {{{"turn:t:3478"}, {}, {}}}},
      {R"([{"urls": "turn:t:3478", "credential": "c"}])", {{{"turn:t:3478"}, {}, {}}}},
      {R"([{"urls": "turn:t:3478", "username": "u", "credential": 5}])", {{{"turn:t:3478"}, {}, {}}}},
      {R"([{"urls": "turn:t:3478", "username": "u", "credential": "c"}])", {{{"turn:t:3478"}, "u", "c"}}},
      {R"([{"urls": "stun:s"}, 4, {"credential": "c"}, {"urls": ["turn:t"], "username": "u", "credential": "c"}])",
       {{{"stun:s"}, {}, {}}, {{"turn:t"}, "u", "c"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entries);
    // A factory per row keeps the configuration count at one. Injector and record are the
    // fixture's, which does no harm as neither is looked at here.
    FakeWebRtcFactory rowFactory;
    ScreenWebRTC rowScreen(injector, [&]() -> WebRtcFactory& { return rowFactory; },
                           std::make_unique<FakeScreenCapture>(record));
    rowScreen.start(QJsonDocument::fromJson(row.entries).array());
    ASSERT_EQ(rowFactory.configurations.size(), 1u);
    EXPECT_EQ(rowFactory.configurations[0].iceServers, row.expected);
    // The loop never pumps, so the capture start queued by start() is still waiting here; stop()
    // keeps it from beginning later.
    rowScreen.stop();
  }
}

TEST_F(ScreenWebRTCTest, StartAddsTheScreenTrackAndStartsTheCaptureLater) {
  screen->start({});
  ASSERT_TRUE(factory.pc);
  EXPECT_EQ(factory.pc->trackId, QStringLiteral("screen0"));
  EXPECT_EQ(factory.pc->streamIds, QStringList{QStringLiteral("korventa-screen")});
  EXPECT_EQ(factory.pc->trackSource, factory.source);
  // No event has run since start() returned, so a count other than 0 would mean the capture was
  // started directly.
  EXPECT_EQ(record->starts, 0) << "the capture starts from the main queue, not inside start()";
  test::pumpFor(20ms);
  EXPECT_EQ(record->starts, 1);
  screen->start({});  // a second start changes nothing
  test::pumpFor(20ms);
  // One configuration means that the second start() did not ask the factory for another peer
  // connection either.
  EXPECT_EQ(factory.configurations.size(), 1u);
  EXPECT_EQ(record->starts, 1);
  EXPECT_EQ(record->settings.maxFramesPerSecond, 30);
  EXPECT_EQ(record->settings.inFlight, 1);
  EXPECT_TRUE(record->settings.drawPointer);
}

// Two sizes are kept apart: the injector gets the real display, the video source a size that may
// be smaller.
TEST(ScreenWebRTCCaptureSize, DisplaySizeGoesToTheInjectorAndTheSentSizeToTheSource) {
  struct Row {
    QSize display;
    QSize sent;
  };
  // A width above 1920 is scaled down with the proportions kept, and odd results go down to the
  // next even number. 3440x1440 scales by 1920/3440 to a height of about 803.7, which becomes 802.
  // 1728x1117 needs no scaling and only loses one row.
  const std::vector<Row> rows = {{{2560, 1440}, {1920, 1080}}, {{1728, 1117}, {1728, 1116}},
                                 {{3440, 1440}, {1920, 802}},  {{1281, 801}, {1280, 800}},
                                 {{1920, 1080}, {1920, 1080}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(row.display.width()).arg(row.display.height()).toStdString());
    Fixture fixture(row.display);
    fixture.startAndSettle();
    // Remote positions are fractions of the display, so the injector needs the unscaled size. With
    // the sent size, a click on a 2560 wide display would land too far left and too high.
    EXPECT_EQ(fixture.injector->screenSize(), QSizeF(row.display));
    ASSERT_TRUE(fixture.factory.source);
    EXPECT_EQ(fixture.factory.source->outputSize, row.sent);
    fixture.screen->stop();
  }
}

// A capture that learns its display only after start() (the desktop asks the person first) and may end
// the sharing later: the size reaches the injector and the source then, the failure the session.
TEST(ScreenWebRTCLateCapture, SizeArrivesLaterAndAFailureEndsTheSession) {
  // A size of 0x0 stands for a display that is not known yet.
  Fixture fixture(QSize(0, 0));
  std::vector<SharingFailure> failures;
  // Replaces the fixture's own handler, so the reasons land in the local list and fixture.failures
  // stays empty.
  fixture.screen->onFailed = [&](SharingFailure failure) { failures.push_back(failure); };
  fixture.startAndSettle();
  EXPECT_EQ(fixture.injector->screenSize(), QSizeF(1.0, 1.0));  // an unknown size is not written
  ASSERT_TRUE(fixture.capture->onDisplaySize);
  // Called on the test's own thread, and the new size is checked without pumping: it takes effect
  // within the call, and the source gets the scaled 1920x1080 at once.
  fixture.capture->onDisplaySize(QSize(2560, 1440));
  EXPECT_EQ(fixture.injector->screenSize(), QSizeF(2560, 1440));
  ASSERT_TRUE(fixture.factory.source);
  EXPECT_EQ(fixture.factory.source->outputSize, QSize(1920, 1080));
  fixture.capture->onFailed(CaptureFailure::cancelled);
  EXPECT_EQ(failures, std::vector<SharingFailure>{SharingFailure::sharingCancelled});
  // After stop() a late report changes nothing and reaches nobody.
  auto onDisplaySize = fixture.capture->onDisplaySize;
  // The handlers are copied before stop() so that they can be called afterwards, whatever stop()
  // does to the ones held by the capture.
  auto onFailed = fixture.capture->onFailed;
  fixture.screen->stop();
  onDisplaySize(QSize(800, 600));
  onFailed(CaptureFailure::ended);
  EXPECT_EQ(fixture.injector->screenSize(), QSizeF(2560, 1440));
  EXPECT_EQ(failures.size(), 1);
  // Lets the tasks still queued by stop() run while the fixture exists.
  test::pumpFor(20ms);
}

// A payload is applied within handleRemoteSignal(), so the calls on the peer can be compared
// without pumping.
TEST_F(ScreenWebRTCTest, RemotePayloadsAreAppliedAsTheirFormSays) {
  using Type = WebRtcSdpType;
  using Description = FakePeerConnection::Description;
  struct Row {
    const char* payload;
    std::vector<Description> descriptions;
    std::vector<WebRtcIceCandidate> candidates;
  };
  // A description needs the nested object with both type and sdp as strings; a type other than
  // offer or answer, even an empty one, counts as provisional. A usable description wins over a
  // candidate in the same payload, an unusable one lets the candidate through. A line index that
  // is missing, a string or 1.5 becomes 0, and 2.0 counts as 2. 4294967296 is 2 to the power 32,
  // too large for 32 bits, and drops the whole candidate.
  const std::vector<Row> rows = {
      {R"({"sdp": {"type": "offer", "sdp": "v=0 o"}})", {{Type::offer, "v=0 o"}}, {}},
      {R"({"sdp": {"type": "answer", "sdp": "v=0 a"}})", {{Type::answer, "v=0 a"}}, {}},
      {R"({"sdp": {"type": "pranswer", "sdp": "v=0 p"}})", {{Type::provisionalAnswer, "v=0 p"}}, {}},
      {R"({"sdp": {"type": "", "sdp": "v=0 e"}})", {{Type::provisionalAnswer, "v=0 e"}}, {}},
      {R"({"type": "offer", "sdp": "v=0 flat"})", {}, {}},
      {R"({"sdp": {"type": "offer"}})", {}, {}},
      {R"({"sdp": {"type": "offer", "sdp": "v=0 both"}, "candidate": {"candidate": "candidate:1"}})",
       {{Type::offer, "v=0 both"}}, {}},
      {R"({"sdp": {"sdp": "v=0"}, "candidate": {"candidate": "candidate:2", "sdpMLineIndex": 1, "sdpMid": "1"}})",
       {}, {{"candidate:2", 1, "1"}}},
      {R"({"candidate": {"candidate": "candidate:3"}})", {}, {{"candidate:3", 0, std::nullopt}}},
      {R"({"candidate": {"candidate": "candidate:4", "sdpMLineIndex": "1", "sdpMid": null}})", {},
       {{"candidate:4", 0, std::nullopt}}},
      {R"({"candidate": {"candidate": "candidate:5", "sdpMLineIndex": 1.5, "sdpMid": 0}})", {},
       {{"candidate:5", 0, std::nullopt}}},
      {R"({"candidate": {"candidate": "candidate:6", "sdpMLineIndex": 2.0, "sdpMid": "v"}})", {},
       {{"candidate:6", 2, "v"}}},
      {R"({"candidate": {"candidate": "candidate:7", "sdpMLineIndex": 4294967296}})", {}, {}},
      {R"({"candidate": {"sdpMLineIndex": 0}})", {}, {}},
      {R"({"candidate": "candidate:8"})", {}, {}},
      {R"({"bye": true})", {}, {}},
  };
  startAndSettle();
  auto& pc = *factory.pc;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    // All rows share one peer, so what the previous row left behind has to go before the next
    // payload is applied. The completions are discarded without being called, so no answer is
    // begun.
    pc.remoteDescriptions.clear();
    pc.remoteCompletions.clear();
    pc.candidates.clear();
    screen->handleRemoteSignal(json(row.payload));
    EXPECT_EQ(pc.remoteDescriptions, row.descriptions);
    EXPECT_EQ(pc.candidates, row.candidates);
  }
}

TEST_F(ScreenWebRTCTest, AnAcceptedOfferIsAnsweredAndARefusedOneEndsTheSessionWithAReason) {
  using Kind = WebRtcError::Kind;
  struct Row {
    const char* type;
    std::optional<WebRtcError> error;
    bool answered;
    std::optional<SharingFailure> failure;  // onFailed's reason, none when not called
  };
  // A refused offer alone ends the session, with a reason that follows the kind of error. A
  // refused answer is neither reported nor answered, and an accepted answer or provisional answer
  // needs no reply.
  const std::vector<Row> rows = {
      {"offer", std::nullopt, true, std::nullopt},
      {"offer", WebRtcError{Kind::unsupportedVideo, "the video line offers VP9 only"}, false, SharingFailure::unsupportedVideo},
      {"offer", WebRtcError{Kind::refused, "media 1 has different ice-ufrag values in bundle"}, false,
       SharingFailure::unsupportedOffer},
      {"answer", std::nullopt, false, std::nullopt},
      {"answer", WebRtcError{Kind::refused, "no"}, false, std::nullopt},
      {"pranswer", std::nullopt, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + (row.error ? row.error->detail.toStdString() : "accepted"));
    Fixture fixture;  // a session fails once: each row has its own
    fixture.startAndSettle();
    auto& pc = *fixture.factory.pc;
    // Created after the start, so that the count of one line below covers the handling of this
    // payload and not the setup.
    test::LogRecorder log;
    fixture.screen->handleRemoteSignal(QJsonObject{
        {"sdp", QJsonObject{{"type", QString::fromLatin1(row.type)}, {"sdp", QStringLiteral("v=0 secret-ufrag")}}}});
    ASSERT_EQ(pc.remoteCompletions.size(), 1u);
    // Gives the library's verdict on the description: an error means refused, an empty value
    // accepted.
    onLibraryThread([&] { pc.remoteCompletions[0](row.error); });
    EXPECT_TRUE(pc.answerCompletions.empty()) << "the answer is made on the main thread";
    EXPECT_TRUE(fixture.failures.empty()) << "reported on the main thread";
    test::pumpFor(20ms);
    EXPECT_EQ(pc.answerCompletions.size(), row.answered ? 1u : 0u);
    EXPECT_EQ(fixture.failures, row.failure ? std::vector<SharingFailure>{*row.failure} : std::vector<SharingFailure>{});
    if (row.failure) {
      // One log line with the reason, and nothing of the description.
      ASSERT_EQ(log.lines().size(), 1);
      EXPECT_TRUE(log.lines()[0].contains(row.error->detail)) << log.lines()[0].toStdString();
      EXPECT_FALSE(log.lines()[0].contains(QStringLiteral("secret-ufrag")));
    }
  }
}

TEST_F(ScreenWebRTCTest, AnOfferWithoutAnAnswerEndsTheSessionOnceButNotAfterStop) {
  startAndSettle();
  auto& pc = *factory.pc;
  // The fake appends one completion per offer, so index i belongs to round i. The second round
  // fails just like the first but must not be reported again.
  for (int i = 0; i < 2; ++i) {
    screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0"}})"));
    onLibraryThread([&] { pc.remoteCompletions[std::size_t(i)](std::nullopt); });
    test::pumpFor(20ms);
    onLibraryThread([&] { pc.answerCompletions[std::size_t(i)](std::nullopt); });
    test::pumpFor(20ms);
  }
  EXPECT_EQ(failures, std::vector<SharingFailure>{SharingFailure::unsupportedOffer}) << "a session fails once";
  EXPECT_TRUE(localSignals().empty());

  // After stop() a library that gives up on the answer (the connection is going away) reports nothing.
  Fixture stopped;
  stopped.startAndSettle();
  stopped.screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0"}})"));
  onLibraryThread([&] { stopped.factory.pc->remoteCompletions[0](std::nullopt); });
  test::pumpFor(20ms);
  // Copied so that the library can still give up on the answer after stop().
  auto pending = stopped.factory.pc->answerCompletions[0];
  stopped.screen->stop();
  onLibraryThread([&] { pending(std::nullopt); });
  test::pumpFor(20ms);
  EXPECT_TRUE(stopped.failures.empty());
}

TEST_F(ScreenWebRTCTest, TheAnswerIsSetLocallyAndSentFromTheLibraryThread) {
  startAndSettle();
  auto& pc = *factory.pc;
  screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0 offer"}})"));
  onLibraryThread([&] { pc.remoteCompletions[0](std::nullopt); });
  test::pumpFor(20ms);
  ASSERT_EQ(pc.answerCompletions.size(), 1u);
  QThread* libraryThread = nullptr;
  onLibraryThread([&] {
    // The pointer is only compared later. The thread has ended by then, so nothing may be called
    // through it.
    libraryThread = QThread::currentThread();
    pc.answerCompletions[0](QStringLiteral("v=0 answer"));
  });
  // There is no pump between the completion and these checks: setting and sending both happen
  // inside the library's callback, unlike local candidates, which go through the main thread
  // first.
  EXPECT_EQ(pc.localDescriptions, (std::vector<FakePeerConnection::Description>{{WebRtcSdpType::answer, "v=0 answer"}}));
  const auto sent = localSignals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json(R"({"sdp": {"type": "answer", "sdp": "v=0 answer"}})"));
  EXPECT_EQ(signalThreads[0], libraryThread);

  // No description from the library: nothing is set or sent.
  screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0 again"}})"));
  onLibraryThread([&] { pc.remoteCompletions[1](std::nullopt); });
  test::pumpFor(20ms);
  ASSERT_EQ(pc.answerCompletions.size(), 2u);
  onLibraryThread([&] { pc.answerCompletions[1](std::nullopt); });
  EXPECT_EQ(pc.localDescriptions.size(), 1u);
  EXPECT_EQ(localSignals().size(), 1u);
}

// Whoever sets onLocalSignal has to expect an answer that arrives after stop(). Only the
// destruction of the component cuts this path.
TEST_F(ScreenWebRTCTest, AnAnswerAfterStopIsSentButNotSetAndAfterDestructionIsDropped) {
  startAndSettle();
  auto pc = factory.pc;
  screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0"}})"));
  onLibraryThread([&] { pc->remoteCompletions[0](std::nullopt); });
  test::pumpFor(20ms);
  ASSERT_EQ(pc->answerCompletions.size(), 1u);
  // The same completion is called twice, once on the stopped component and once after it is gone,
  // so the test holds its own copy.
  auto completion = pc->answerCompletions[0];

  screen->stop();
  onLibraryThread([&] { completion(QStringLiteral("v=0 late")); });
  EXPECT_TRUE(pc->localDescriptions.empty());
  EXPECT_EQ(localSignals().size(), 1u);

  screen.reset();
  onLibraryThread([&] { completion(QStringLiteral("v=0 later")); });
  // The count is still the one from after stop(): the completion noticed that its component no
  // longer exists.
  EXPECT_EQ(localSignals().size(), 1u);
}

TEST_F(ScreenWebRTCTest, LocalCandidatesAreSentOnTheMainThread) {
  startAndSettle();
  auto delegate = factory.pc->delegate;
  // Both candidates come from one thread and are posted in turn, which is why their order can be
  // checked after the pump.
  onLibraryThread([&] {
    delegate->didGenerateIceCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", 0, "0"});
    delegate->didGenerateIceCandidate({"candidate:2 1 tcp 1 127.0.0.1 5001 typ host", 1, std::nullopt});
  });
  EXPECT_TRUE(localSignals().empty());
  test::pumpFor(20ms);
  const auto sent = localSignals();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json(R"({"candidate": {"candidate": "candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                                            "sdpMLineIndex": 0, "sdpMid": "0"}})"));
  // A missing media id is sent as an explicit null; the key is not left out.
  EXPECT_EQ(sent[1], json(R"({"candidate": {"candidate": "candidate:2 1 tcp 1 127.0.0.1 5001 typ host",
                                            "sdpMLineIndex": 1, "sdpMid": null}})"));
  EXPECT_EQ(signalThreads[0], QThread::currentThread());
  EXPECT_EQ(signalThreads[1], QThread::currentThread());
}

// Reports are not merged or limited to the first one, so the receiver of onClosed has to cope with
// repeated calls.
TEST_F(ScreenWebRTCTest, FailedDisconnectedAndClosedCallOnClosedEveryTime) {
  using State = WebRtcIceConnectionState;
  const std::vector<std::pair<State, int>> rows = {
      {State::fresh, 0},  {State::checking, 0},     {State::connected, 0}, {State::completed, 0},
      {State::failed, 1}, {State::disconnected, 1}, {State::closed, 1}};
  startAndSettle();
  auto delegate = factory.pc->delegate;
  for (const auto& [state, calls] : rows) {
    SCOPED_TRACE(int(state));
    // Reset for each row, since all states go through the same connection and the count would
    // otherwise add up.
    closedCalls = 0;
    onLibraryThread([&] { delegate->didChangeIceConnectionState(state); });
    EXPECT_EQ(closedCalls, 0) << "reported on the main thread";
    test::pumpFor(20ms);
    EXPECT_EQ(closedCalls, calls);
  }
  closedCalls = 0;
  onLibraryThread([&] {
    delegate->didChangeIceConnectionState(State::disconnected);
    delegate->didChangeIceConnectionState(State::disconnected);
  });
  test::pumpFor(20ms);
  EXPECT_EQ(closedCalls, 2);

  // After stop a late report still comes through; stop itself reports nothing.
  closedCalls = 0;
  screen->stop();
  test::pumpFor(20ms);
  EXPECT_EQ(closedCalls, 0);
  // The delegate still works after stop(), so onClosed can be called on a session that was already
  // stopped.
  onLibraryThread([&] { delegate->didChangeIceConnectionState(State::closed); });
  test::pumpFor(20ms);
  EXPECT_EQ(closedCalls, 1);
}

TEST_F(ScreenWebRTCTest, ChannelMessagesAreDecodedAndHandedToTheInjectorInOrder) {
  startAndSettle();
  auto delegate = factory.pc->delegate;
  // Without an argument the fake channel carries the label "input", the one the component accepts.
  auto first = std::make_shared<FakeDataChannel>();
  auto second = std::make_shared<FakeDataChannel>(QStringLiteral("extra4"));
  onLibraryThread([&] {
    delegate->didOpenDataChannel(first);
    delegate->didOpenDataChannel(second);
  });
  EXPECT_FALSE(first->hasHandler()) << "the component takes the channel on the main thread";
  test::pumpFor(20ms);
  ASSERT_TRUE(first->hasHandler());
  EXPECT_FALSE(second->hasHandler()) << "a channel of another label carries no input";
  EXPECT_EQ(second->closes, 1);

  // Positions are fractions of the display: y = 0.25 on a height of 1440 gives 360, and x = i / 20
  // on a width of 2560 gives 128 pixels per step.
  auto move = [](double x) {
    RemoteInput input;
    input.x = x;
    input.y = 0.25;
    return input.encode();
  };
  onLibraryThread([&] {
    // Twenty moves, two messages that do not decode and two more moves: 22 events must come out,
    // with the last two at index 20 and 21. The bad messages neither stop the channel nor leave a
    // gap.
    for (int i = 0; i < 20; ++i) first->receive(move(i / 20.0));
    first->receive("not json");
    first->receive(R"({"kind": "move"})");
    first->receive(move(1.0));
    first->receive(move(0.5));
  });
  EXPECT_TRUE(poster->events.empty()) << "the injector is used on the main thread only";
  test::pumpFor(20ms);
  ASSERT_EQ(poster->events.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(poster->events[i].position.x(), 2560.0 * i / 20.0);
    EXPECT_DOUBLE_EQ(poster->events[i].position.y(), 360.0);
  }
  EXPECT_DOUBLE_EQ(poster->events[20].position.x(), 2560.0);
  EXPECT_DOUBLE_EQ(poster->events[21].position.x(), 1280.0);

  // Events posted before stop still arrive; once the component is gone nothing does.
  onLibraryThread([&] { first->receive(move(0.75)); });
  screen->stop();
  test::pumpFor(20ms);
  EXPECT_EQ(poster->events.size(), 23u);
  // This message is queued while the component exists, but the component is destroyed before the
  // queue runs, so the task must find it gone and do nothing.
  onLibraryThread([&] { first->receive(move(0.1)); });
  screen.reset();
  test::pumpFor(20ms);
  EXPECT_EQ(poster->events.size(), 23u);
}

TEST_F(ScreenWebRTCTest, ExtensionMessagesGoToTheSessionAndMessagesGoOutOnTheInputChannel) {
  startAndSettle();
  int opened = 0;
  QList<QJsonObject> extensions;
  screen->onChannelOpen = [&] { ++opened; };
  screen->onSupporterMessage = [&](const QJsonObject& message) { extensions << message; };
  // Nothing is kept for later: the check of first->sent below would find a third message if this
  // one were sent once the channel opens.
  screen->sendToSupporter(QJsonObject{{"kind", "early"}});  // no channel yet: dropped

  auto delegate = factory.pc->delegate;
  auto first = std::make_shared<FakeDataChannel>();
  auto second = std::make_shared<FakeDataChannel>();  // a second "input": closed
  onLibraryThread([&] {
    delegate->didOpenDataChannel(first);
    delegate->didOpenDataChannel(second);
  });
  test::pumpFor(20ms);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(second->closes, 1);

  onLibraryThread([&] {
    first->receive(R"({"kind": "clipboard", "text": "a"})");
    first->receive(R"({"kind": "move"})");       // an input kind that does not decode: dropped
    first->receive(R"({"kind": 7})");            // no kind name: dropped
    first->receive(R"(["kind", "clipboard"])");  // not an object: dropped
    // About 5 MB of spaces before a valid object. JSON allows leading blanks, so it is the size
    // and not the form that gets this message dropped.
    first->receive(QByteArray(5 * 1024 * 1024, ' ') + R"({"kind": "big"})");
  });
  test::pumpFor(20ms);
  ASSERT_EQ(extensions.size(), 1);
  EXPECT_EQ(extensions[0].value("text").toString(), "a");
  EXPECT_TRUE(poster->events.empty());

  screen->sendToSupporter(QJsonObject{{"kind", "note"}});
  // Sending happens within the call, so no pump is needed before looking at the channel.
  ASSERT_EQ(first->sent.size(), 2) << "the display announcement on opening, then this";
  EXPECT_EQ(QJsonDocument::fromJson(first->sent[0]).object().value("kind").toString(), "displays");
  EXPECT_EQ(first->sent[1], QByteArray(R"({"kind":"note"})"));
  EXPECT_TRUE(second->sent.isEmpty());

  screen->stop();
  // Input events already posted still reach the injector after stop(), but extension messages do
  // not reach the session.
  onLibraryThread([&] { first->receive(R"({"kind": "clipboard"})"); });
  test::pumpFor(20ms);
  EXPECT_EQ(extensions.size(), 1) << "nothing is handed on after stop";
}

TEST_F(ScreenWebRTCTest, OnlyTheChannelsOfThisAgentAreKeptOnePerLabel) {
  startAndSettle();
  auto delegate = factory.pc->delegate;
  std::vector<std::shared_ptr<FakeDataChannel>> refused;
  // Labels are compared exactly: another case, a trailing space or an empty label is refused.
  for (const char* label : {"extra4", "", "Input", "input "}) refused.push_back(std::make_shared<FakeDataChannel>(label));
  for (int i = 0; i < 200; ++i) refused.push_back(std::make_shared<FakeDataChannel>(QStringLiteral("x%1").arg(i)));
  auto input = std::make_shared<FakeDataChannel>();
  auto secondInput = std::make_shared<FakeDataChannel>();
  // The refused channels come first, to show that none of them takes the place of the real input
  // channel. After that the first "input" is kept and the second one closed.
  onLibraryThread([&] {
    for (const auto& channel : refused) delegate->didOpenDataChannel(channel);
    delegate->didOpenDataChannel(input);
    delegate->didOpenDataChannel(secondInput);
  });
  test::pumpFor(50ms);
  // Added only now, because this channel is refused for coming second and not for its label.
  refused.push_back(secondInput);
  for (const auto& channel : refused) {
    SCOPED_TRACE(channel->label().toStdString());
    EXPECT_EQ(channel->closes, 1);
    EXPECT_FALSE(channel->hasHandler());
  }
  EXPECT_EQ(input->closes, 0);
  ASSERT_TRUE(input->hasHandler());

  RemoteInput click;
  click.kind = RemoteInput::Kind::click;
  onLibraryThread([&] { input->receive(click.encode()); });
  test::pumpFor(20ms);
  EXPECT_FALSE(poster->events.empty());
  // The channel has already carried the display announcement, so the check is on the increase and
  // not on the total.
  const std::size_t before = input->sent.size();
  screen->sendToSupporter(QJsonObject{{"kind", "note"}});
  EXPECT_EQ(input->sent.size(), before + 1);
  for (const auto& channel : refused) EXPECT_TRUE(channel->sent.isEmpty());
}

TEST_F(ScreenWebRTCTest, FramesGoToTheSourceOnlyWhileRunning) {
  startAndSettle();
  auto source = factory.source;
  // One image at a time, as the capture may have only one out.
  for (int i = 0; i < 3; ++i) {
    // Each image is pumped through before the next is delivered; with one image allowed in flight,
    // a second delivery before that could be turned down.
    onLibraryThread([&] { EXPECT_TRUE(capture->deliver()); });
    EXPECT_EQ(source->pushed.size(), std::size_t(i)) << "frames are handed on from the main thread";
    test::pumpFor(20ms);
  }
  ASSERT_EQ(source->pushed.size(), 3u);
  EXPECT_TRUE(std::is_sorted(source->pushed.begin(), source->pushed.end()));
  EXPECT_EQ(record->buffersOut, 0) << "the fake source keeps no image";

  // Frames on their way when stop comes are dropped, and their buffers go back to the capture.
  onLibraryThread([&] { EXPECT_TRUE(capture->deliver()); });
  screen->stop();
  test::pumpFor(20ms);
  EXPECT_EQ(source->pushed.size(), 3u);
  // A dropped image must still give its buffer back. With a single image in flight, one lost
  // buffer would leave the capture without any.
  EXPECT_EQ(record->buffersOut, 0);
}

// The capture is asked for bands (a band's memory instead of a whole image's), and a source that could not
// take an image's changes in gets the next image whole.
TEST_F(ScreenWebRTCTest, ASourceThatMissedChangesGetsTheNextImageWhole) {
  startAndSettle();
  auto source = factory.source;
  EXPECT_GT(record->settings.bandRows, 0);
  EXPECT_GT(record->settings.bandOverlap, 0);
  // The fake source now reports that it missed changes, so pushing the next image must lead to one
  // request for a whole image.
  source->wantsWhole = true;
  onLibraryThread([&] { EXPECT_TRUE(capture->deliver()); });
  test::pumpFor(20ms);
  EXPECT_EQ(record->wholeImageRequests, 1);
  source->wantsWhole = false;
  onLibraryThread([&] { EXPECT_TRUE(capture->deliver()); });
  test::pumpFor(20ms);
  // Still one: the request is tied to what the source says for each image and is not repeated once
  // it is satisfied.
  EXPECT_EQ(record->wholeImageRequests, 1);
  EXPECT_EQ(source->pushed.size(), 2u);
}

TEST_F(ScreenWebRTCTest, StopClosesThePeerAndStopsTheCaptureFromTheMainQueue) {
  startAndSettle();
  auto pc = factory.pc;
  ASSERT_TRUE(record->running);
  screen->stop();
  EXPECT_EQ(pc->closes, 1);
  EXPECT_TRUE(record->running) << "the capture is stopped by a posted task";
  test::pumpFor(20ms);
  EXPECT_FALSE(record->running);
  EXPECT_EQ(record->stops, 1);

  // A second stop() must neither close the peer again nor queue another stop of the capture.
  screen->stop();
  test::pumpFor(20ms);
  EXPECT_EQ(pc->closes, 1);
  EXPECT_EQ(record->stops, 1);
  // The session ended by its own side, so onClosed stays silent; it is meant for connection states
  // reported by the library.
  EXPECT_EQ(closedCalls, 0);
  EXPECT_EQ(injector->screenSize(), QSizeF(2560, 1440)) << "stop leaves the injector as it is";

  // A stopped component drops what still comes in.
  screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0"}})"));
  EXPECT_TRUE(pc->remoteDescriptions.empty());
}

TEST_F(ScreenWebRTCTest, StopBeforeStartAndBeforeTheCaptureStartedIsHarmless) {
  screen->stop();
  screen->stop();
  // stop() without a start does not even ask the factory for a connection.
  EXPECT_TRUE(factory.configurations.empty());

  Fixture other;
  other.screen->start({});
  other.screen->stop();  // the capture start is still queued
  test::pumpFor(20ms);
  EXPECT_EQ(other.record->starts, 0) << "a capture start that comes after stop does not begin";
  EXPECT_FALSE(other.record->running);
  // The peer connection is made inside start(), so it exists and must be closed although the
  // capture never ran.
  EXPECT_EQ(other.factory.pc->closes, 1);
}

TEST_F(ScreenWebRTCTest, WithoutAPeerConnectionTheCaptureStillRunsAndPayloadsAreDropped) {
  // Has to be set before start(), which is where the component asks for the connection.
  factory.makesPeerConnections = false;
  startAndSettle();
  ASSERT_TRUE(factory.source);
  EXPECT_EQ(record->starts, 1);
  // Neither payload has a peer to go to; both must be dropped without a crash and without an
  // answer.
  screen->handleRemoteSignal(json(R"({"sdp": {"type": "offer", "sdp": "v=0"}})"));
  screen->handleRemoteSignal(json(R"({"candidate": {"candidate": "candidate:1"}})"));
  test::pumpFor(20ms);
  EXPECT_TRUE(localSignals().empty());
  screen->stop();
}

// A Qt message handler is a plain function that cannot capture anything, so the collected lines
// have to live outside the test.
QStringList capturedWarnings;
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Messages of other types are swallowed while the handler is installed, as nothing is passed on
  // to the previous one.
  if (type == QtWarningMsg) capturedWarnings << message;
}

TEST(ScreenWebRTCCaptureFailure, WritesOneLogLineAndKeepsThePeer) {
  struct Row {
    const char* name;
    std::function<void(FakeScreenCapture&)> setUp;
    QStringList lines;
    int starts;
  };
  // An error text gives one line, a missing display without a text gives none. In both cases the
  // capture is not started, while a start that fails has been tried and counts as 1.
  const std::vector<Row> rows = {
      {"display unreachable", [](FakeScreenCapture& c) { c.displayError = QStringLiteral("Kein X-Server"); },
       {QStringLiteral("Capture-Fehler: Kein X-Server")}, 0},
      {"no display", [](FakeScreenCapture& c) { c.noDisplay = true; }, {}, 0},
      {"start fails", [](FakeScreenCapture& c) { c.startError = QStringLiteral("MIT-SHM fehlt"); },
       {QStringLiteral("Capture-Fehler: MIT-SHM fehlt")}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    // Must come before the start, since the component runs into the error while it starts.
    row.setUp(*fixture.capture);
    capturedWarnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    fixture.startAndSettle();
    // The handler goes back only after the pump, because a failing start is reported from the
    // queued task and not from start() itself.
    qInstallMessageHandler(previous);
    EXPECT_EQ(capturedWarnings, row.lines);
    EXPECT_EQ(fixture.record->starts, row.starts);
    // A failed capture ends neither the connection nor the session: the peer stays open and
    // onClosed is not called.
    EXPECT_EQ(fixture.factory.pc->closes, 0);
    EXPECT_EQ(fixture.closedCalls, 0);
    fixture.screen->stop();
  }
}

}  // namespace
}  // namespace korventa
