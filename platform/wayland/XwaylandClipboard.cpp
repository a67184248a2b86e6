/*
 * Speaks the X selection protocol for CLIPBOARD over one xcb connection and one unmapped window,
 * both as the asking side and as the owner. Incoming events go through drain() to handle(), which
 * answers other clients' requests, notes the loss of ownership or stores a conversion result. A
 * socket notifier triggers drain() from the Qt event loop, while readText() and waitUntilRead()
 * block and so call it themselves. These paths share the state in Impl: offer() sets the text and
 * zeroes the read count, serve() raises the count, and received() fills the result that readText()
 * waits for.
 */
#include "platform/wayland/XwaylandClipboard.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace korventa {

namespace {

// Makes a blocking round trip. The 0 asks the server to create the atom if it doesn't exist yet; a
// failed request gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  std::free(reply);
  return atom;
}

}  // namespace

struct XwaylandClipboard::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t textPlain = XCB_ATOM_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  std::unique_ptr<QSocketNotifier> notifier;
  // Gates serve(): once this is false, requests are refused even though `offered` still holds the
  // last text.
  bool owning = false;
  QByteArray offered;
  int reads = 0;
  std::optional<std::optional<QByteArray>> conversion;  // outer: answered; inner: the text, if any

  void handle(xcb_generic_event_t* event);
  void serve(const xcb_selection_request_event_t& request);
  void received(const xcb_selection_notify_event_t& notify);
  // Polls without blocking until no event is left; each event is heap-allocated by xcb and must be
  // freed here.
  void drain() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      handle(event);
      std::free(event);
    }
  }
};

XwaylandClipboard::XwaylandClipboard(const QByteArray& displayName) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  int screenNumber = 0;
  d.connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
  // Even a failed xcb_connect() returns an object that has to be disconnected, so the pointer is
  // kept for the destructor. Since `window` is still XCB_WINDOW_NONE, isOpen() reports false.
  if (!d.connection || xcb_connection_has_error(d.connection)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(d.connection));
  // Steps to the screen the display name selects: with screenNumber 1, one step from screen 0.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return;
  // An unmapped window of our own: the selection's owner and the target of conversions.
  d.window = xcb_generate_id(d.connection);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(d.connection, XCB_COPY_FROM_PARENT, d.window, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  d.clipboard = internAtom(d.connection, "CLIPBOARD");
  d.utf8 = internAtom(d.connection, "UTF8_STRING");
  d.targets = internAtom(d.connection, "TARGETS");
  d.textPlain = internAtom(d.connection, "text/plain;charset=utf-8");
  d.property = internAtom(d.connection, "KORVENTA_CLIPBOARD");
  xcb_flush(d.connection);
  d.notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(d.connection), QSocketNotifier::Read);
  // Capturing `d` by reference holds because Impl owns the notifier, so the connection ends no
  // later than Impl does.
  QObject::connect(d.notifier.get(), &QSocketNotifier::activated, [&d] { d.drain(); });
}

XwaylandClipboard::~XwaylandClipboard() {
  if (!impl_->connection) return;
  // The notifier must go first: xcb_disconnect() closes the descriptor it watches.
  impl_->notifier.reset();
  xcb_disconnect(impl_->connection);
}

bool XwaylandClipboard::isOpen() const {
  return impl_->connection && !xcb_connection_has_error(impl_->connection) && impl_->window != XCB_WINDOW_NONE;
}

void XwaylandClipboard::Impl::handle(xcb_generic_event_t* event) {
  // The top bit marks events sent with SendEvent, as selection notifies from other clients are;
  // without the mask they would match no case.
  switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
      serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR:
      owning = false;
      break;
    case XCB_SELECTION_NOTIFY:
      received(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
      break;
    default:
      break;
  }
}

void XwaylandClipboard::Impl::serve(const xcb_selection_request_event_t& request) {
  xcb_selection_notify_event_t answer{};
  answer.response_type = XCB_SELECTION_NOTIFY;
  answer.time = request.time;
  answer.requestor = request.requestor;
  answer.selection = request.selection;
  answer.target = request.target;
  // Older clients leave the property out: the target is then the property to use.
  const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  answer.property = XCB_ATOM_NONE;  // refused unless served below
  if (owning && request.selection == clipboard) {
    if (request.target == targets) {
      const xcb_atom_t offeredTargets[] = {targets, utf8, textPlain};
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          3, offeredTargets);
      answer.property = property;
    } else if (request.target == utf8 || request.target == textPlain) {
      // The data must be in the requestor's property before the notify below is sent, since the
      // notify tells it to fetch.
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          offered.size(), offered.constData());
      answer.property = property;
      // Only handing out text counts; a TARGETS query doesn't, so waitUntilRead() isn't ended by a
      // client that merely asks for the formats.
      ++reads;
    }
  }
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
  xcb_flush(connection);
}

void XwaylandClipboard::Impl::received(const xcb_selection_notify_event_t& notify) {
  if (notify.requestor != window || notify.selection != clipboard) return;
  // A refusal is an answer too: the outer optional is set and the inner one left empty, which ends
  // the wait in readText() before its timeout.
  if (notify.property == XCB_ATOM_NONE) {
    conversion = std::optional<QByteArray>();
    return;
  }
  // The 1 deletes the property once it is read to the end. The length counts 4-byte units, so 1 <<
  // 20 is 4,194,304 bytes.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
  // A reply of type INCR (a transfer in chunks) is not read: only clipboards of up to 4 MB come back.
  if (reply && reply->type == utf8) {
    // QByteArray copies the bytes, which the reply owns and which go away with the free below.
    conversion = std::optional<QByteArray>(QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                                                      xcb_get_property_value_length(reply)));
  } else {
    conversion = std::optional<QByteArray>();
  }
  std::free(reply);
}

std::optional<QString> XwaylandClipboard::readText(std::chrono::milliseconds timeout) {
  if (!isOpen()) return std::nullopt;
  Impl& d = *impl_;
  d.conversion.reset();
  xcb_convert_selection(d.connection, d.window, d.clipboard, d.utf8, d.property, XCB_CURRENT_TIME);
  // Polling for events doesn't send buffered requests, so without this flush the owner would never
  // be asked.
  xcb_flush(d.connection);
  QDeadlineTimer deadline(timeout);
  // If this object owns the clipboard itself, drain() also serves the request made above, and that
  // raises `reads`. A zero timeout skips the loop and gives nullopt.
  while (!d.conversion && !deadline.hasExpired()) {
    d.drain();
    if (!d.conversion) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The first test catches a timeout, the second an owner that refused or gave another type.
  if (!d.conversion || !*d.conversion) return std::nullopt;
  return QString::fromUtf8(**d.conversion);
}

bool XwaylandClipboard::offer(const QString& text) {
  if (!isOpen()) return false;
  Impl& d = *impl_;
  d.offered = text.toUtf8();
  d.reads = 0;
  xcb_set_selection_owner(d.connection, d.window, d.clipboard, XCB_CURRENT_TIME);
  // Setting the owner has no reply of its own, so asking who owns the selection now is how a
  // refusal shows. Waiting for this reply also sends the request before it.
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(d.connection, xcb_get_selection_owner(d.connection, d.clipboard), nullptr);
  d.owning = owner && owner->owner == d.window;
  std::free(owner);
  return d.owning;
}

void XwaylandClipboard::release() {
  if (!isOpen() || !impl_->owning) return;
  xcb_set_selection_owner(impl_->connection, XCB_WINDOW_NONE, impl_->clipboard, XCB_CURRENT_TIME);
  xcb_flush(impl_->connection);
  impl_->owning = false;
}

int XwaylandClipboard::readsSinceOffer() const { return impl_->reads; }

bool XwaylandClipboard::waitUntilRead(std::chrono::milliseconds timeout) {
  if (!isOpen()) return false;
  Impl& d = *impl_;
  QDeadlineTimer deadline(timeout);
  // Tests the count first, so a read already served from the event loop since offer() returns true
  // at once.
  while (d.reads == 0 && !deadline.hasExpired()) {
    d.drain();
    if (d.reads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return d.reads > 0;
}

}  // namespace korventa
