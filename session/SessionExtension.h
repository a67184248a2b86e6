#pragma once
// A feature carried on the supporter's data channel beside the input messages (the clipboard, notices
// about input…). The session tells it when a remote session begins and ends and hands it the supporter's
// messages that are not input. Everything runs on the main thread.

#include <QJsonObject>

#include <functional>

namespace korventa {

class SessionExtension {
 public:
  using SendToSupporter = std::function<void(const QJsonObject& message)>;

  virtual ~SessionExtension() = default;
  // A remote session runs; `send` reaches the supporter's open data channels until end().
  virtual void begin(SendToSupporter send) = 0;
  // A data channel of the supporter opened (the moment to announce what this side offers).
  virtual void channelOpened() {}
  // One message of the supporter with a "kind" that is not an input kind. Returns false when the kind
  // is not this extension's; a message of its kind that is bad or too large is dropped (and true returned).
  virtual bool handle(const QJsonObject& message) = 0;
  // The remote session ended; nothing may be sent any more.
  virtual void end() = 0;
};

}  // namespace korventa
