#pragma once
// One data channel of webrtcbin that the remote peer opened. Messages that arrive before a handler
// is set are kept (up to a bound) and handed to it in order when it is set.

#include "platform/WebRtc.h"

#include <gst/gst.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korventa {

class GstWebRtcDataChannel : public WebRtcDataChannel,
                             public std::enable_shared_from_this<GstWebRtcDataChannel> {
 public:
  // `onClose` is told (on a library thread) when the channel closes.
  static std::shared_ptr<GstWebRtcDataChannel> wrap(GObject* channel, std::function<void()> onClose);
  ~GstWebRtcDataChannel() override;

  QString label() const override { return label_; }
  void setOnMessage(std::function<void(const QByteArray& bytes)> onMessage) override;
  void send(const QByteArray& text) override;
  void close() override;
  void sendBinary(const QByteArray& bytes) override;
  quint64 bufferedAmount() const override;
  qint64 sendBudgetBps() const override;
  // The link adaptation learns what the channel sends (`sent`, any thread) and gives its budget.
  void setLinkAccounting(std::function<void(qint64 bytes)> sent, std::function<qint64()> budget);

  // Whether the channel has reached the closed state.
  bool isClosed() const;
  // Stops every report of this channel (called once the connection is closed).
  void detach();

 private:
  explicit GstWebRtcDataChannel(GObject* channel);
  void deliver(QByteArray bytes);

  static constexpr std::size_t kMaxBacklog = 4096;

  GObject* channel_ = nullptr;
  QString label_;
  std::mutex mutex_;  // held while a message is delivered, so messages keep their order
  std::function<void(const QByteArray&)> onMessage_;
  std::function<void()> onClose_;
  std::deque<QByteArray> backlog_;
  std::vector<gulong> handlers_;
  std::function<void(qint64)> sent_;
  std::function<qint64()> budget_;
};

}  // namespace korventa
