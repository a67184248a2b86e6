#pragma once
// What the session needs of the screen-sharing peer of one remote session. ScreenWebRTC is the real
// one; tests of the session use a fake.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace korventa {

// Why a remote session cannot go on; the window says it in the person's words.
enum class SharingFailure {
  sharingCancelled,    // the person cancelled the desktop's dialog
  sharingRefused,      // the desktop refused to share the screen
  sharingEnded,        // the desktop ended the sharing
  sharingUnavailable,  // the desktop cannot share the screen
  unsupportedVideo,    // the supporter's offer has no video format this peer sends
  unsupportedOffer,    // the supporter's offer cannot be answered otherwise
};

class ScreenSharing {
 public:
  virtual ~ScreenSharing() = default;

  // Every outgoing signal payload ({"sdp": {...}} or {"candidate": {...}}). May be called from a
  // thread other than the main thread (the answer); everything else comes on the main thread.
  std::function<void(const QJsonObject& payload)> onLocalSignal;
  // The peer connection failed, was disconnected or closed. Main thread. May come more than once.
  std::function<void()> onClosed;
  // The remote session cannot go on for a reason the person and the supporter should be told (an offer
  // this peer cannot answer, the desktop refusing to share the screen…). The session ends the remote
  // session with the supporter. Main thread.
  std::function<void(SharingFailure failure)> onFailed;
  // A data channel of the supporter opened (the moment to tell the supporter what this side offers).
  // Main thread.
  std::function<void()> onChannelOpen;
  // A message of the supporter that is a JSON object but not one of the input kinds (an extension of the
  // protocol: "kind" names it; unknown kinds are for the receiver to ignore). Main thread.
  std::function<void(const QJsonObject& message)> onSupporterMessage;
  // Every message on the supporter's files channel (label "files": transfer/FileMessage.h), as its bytes,
  // in order. Never input, never an extension message. Main thread.
  std::function<void(const QByteArray& bytes)> onFileChannelMessage;
  // The supporter's files channel opened: files can go out. Main thread.
  std::function<void()> onFileChannelOpen;

  // Builds the peer connection from the session start's ICE server entries and begins the capture.
  virtual void start(const QJsonArray& iceServers) = 0;
  // One signal payload from the supporter.
  virtual void handleRemoteSignal(const QJsonObject& payload) = 0;
  // Ends the peer connection and the capture. Harmless twice and before start().
  virtual void stop() = 0;
  // Sends one message to the supporter on every open data channel; nothing when none is open.
  virtual void sendToSupporter(const QJsonObject& message) = 0;
  // Sends one message on the supporter's files channel; nothing when it is not open.
  virtual void sendOnFileChannel(const QJsonObject& message) { (void)message; }
  // One binary message (a file's chunk) on the files channel; nothing when it is not open.
  virtual void sendBinaryOnFileChannel(const QByteArray& bytes) { (void)bytes; }
  // What the files channel holds unsent.
  virtual quint64 fileChannelBufferedAmount() const { return 0; }
  // The rate files may go out at now, so that the picture keeps its share of the link; 0: no limit known.
  virtual qint64 fileChannelBudgetBps() const { return 0; }
};

}  // namespace korventa
