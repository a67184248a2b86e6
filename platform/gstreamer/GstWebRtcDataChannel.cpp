/*
 * Wraps a webrtcbin data channel object so that its signals reach C++ callbacks. Each signal
 * handler owns a weak pointer to the wrapper and locks it for the length of the call, so a signal
 * that comes late finds nothing instead of a destroyed object. Messages that arrive before a
 * receiver is set wait in a bounded backlog, which setOnMessage() empties in order. mutex_ guards
 * the callbacks and the backlog, while sending goes straight to the channel.
 */
#include "platform/gstreamer/GstWebRtcDataChannel.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace korventa {

namespace {

using Weak = std::weak_ptr<GstWebRtcDataChannel>;

// Runs when the handler's closure is destroyed, so each weak pointer lives exactly as long as its
// connection.
void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

}  // namespace

GstWebRtcDataChannel::GstWebRtcDataChannel(GObject* channel) : channel_(G_OBJECT(g_object_ref(channel))) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  // The label can be null, which becomes an empty string here.
  label_ = QString::fromUtf8(label ? label : "");
  g_free(label);
}

std::shared_ptr<GstWebRtcDataChannel> GstWebRtcDataChannel::wrap(GObject* channel, std::function<void()> onClose) {
  std::shared_ptr<GstWebRtcDataChannel> wrapped(new GstWebRtcDataChannel(channel));
  wrapped->onClose_ = std::move(onClose);
  auto* self = &*wrapped;
  self->handlers_.push_back(g_signal_connect_data(
      channel, "on-message-string",
      G_CALLBACK(+[](GObject*, const gchar* text, gpointer data) {
        if (auto me = static_cast<Weak*>(data)->lock()) me->deliver(text ? QByteArray(text) : QByteArray());
      }),
      new Weak(wrapped), freeWeak, GConnectFlags(0)));
  self->handlers_.push_back(g_signal_connect_data(
      channel, "on-message-data",
      G_CALLBACK(+[](GObject*, GBytes* bytes, gpointer data) {
        auto me = static_cast<Weak*>(data)->lock();
        if (!me) return;
        gsize size = 0;
        const void* raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
        me->deliver(QByteArray(static_cast<const char*>(raw), qsizetype(size)));
      }),
      new Weak(wrapped), freeWeak, GConnectFlags(0)));
  self->handlers_.push_back(g_signal_connect_data(
      channel, "on-close",
      G_CALLBACK(+[](GObject*, gpointer data) {
        auto me = static_cast<Weak*>(data)->lock();
        if (!me) return;
        std::function<void()> onClose;
        {
          std::lock_guard lock(me->mutex_);
          // Copied under the lock but called after it, so that the callback may call detach(),
          // which takes the same mutex.
          onClose = me->onClose_;
        }
        if (onClose) onClose();
      }),
      new Weak(wrapped), freeWeak, GConnectFlags(0)));
  return wrapped;
}

GstWebRtcDataChannel::~GstWebRtcDataChannel() {
  for (gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
  g_object_unref(channel_);
}

void GstWebRtcDataChannel::deliver(QByteArray bytes) {
  std::lock_guard lock(mutex_);
  if (onMessage_) {
    // Called with mutex_ held, which keeps new messages behind the backlog that setOnMessage() is
    // handing over. The callback must therefore not call setOnMessage() or detach() on this
    // object.
    onMessage_(bytes);
  } else if (backlog_.size() < kMaxBacklog) {
    backlog_.push_back(std::move(bytes));
  }
}

void GstWebRtcDataChannel::setOnMessage(std::function<void(const QByteArray& bytes)> onMessage) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(onMessage);
  if (!onMessage_) return;
  while (!backlog_.empty()) {
    onMessage_(backlog_.front());
    backlog_.pop_front();
  }
}

void GstWebRtcDataChannel::send(const QByteArray& text) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  // Unless the channel is open, the message is dropped without an error and is not reported to the
  // link accounting.
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  g_signal_emit_by_name(channel_, "send-string", text.constData());  // QByteArray data ends with a NUL
  if (sent_) sent_(text.size());
}

void GstWebRtcDataChannel::sendBinary(const QByteArray& bytes) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  GBytes* data = g_bytes_new(bytes.constData(), gsize(bytes.size()));
  g_signal_emit_by_name(channel_, "send-data", data);
  g_bytes_unref(data);
  if (sent_) sent_(bytes.size());
}

// Without a budget function the answer is 0.
qint64 GstWebRtcDataChannel::sendBudgetBps() const { return budget_ ? budget_() : 0; }

void GstWebRtcDataChannel::setLinkAccounting(std::function<void(qint64)> sent, std::function<qint64()> budget) {
  sent_ = std::move(sent);
  budget_ = std::move(budget);
}

quint64 GstWebRtcDataChannel::bufferedAmount() const {
  // The variable has to be 64 bits wide like the property, because g_object_get() writes through
  // the bare pointer.
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstWebRtcDataChannel::close() { g_signal_emit_by_name(channel_, "close"); }

bool GstWebRtcDataChannel::isClosed() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

void GstWebRtcDataChannel::detach() {
  // Waits for a message being delivered on another thread, so onMessage_ is not called again once
  // this returns, unless a new one is set.
  std::lock_guard lock(mutex_);
  onClose_ = nullptr;
  onMessage_ = nullptr;
  backlog_.clear();
}

}  // namespace korventa
