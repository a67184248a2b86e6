/*
 * Sends the picked files to the supporter one by one from queue_. startNext() opens and offers the
 * next file, handle() takes the console's replies, and pump() sends chunks until a limit stops it;
 * a progress message or pumpTimer_ then starts it again. sent_ and confirmed_ together give the
 * bytes in flight. Files go out only after both begin() and channelOpened(); until then the queue
 * waits.
 */
#include "transfer/FileSending.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <utility>

namespace korventa {

namespace {
// The channel's own buffer: sending pauses above this and goes on when it has drained. While the link
// leaves files a budget, the buffer may hold only about a fifth of a second of it (at least 64 KiB): what
// sits in the channel's buffer goes out at the channel's pace, not the budget's.
constexpr quint64 kBufferedHigh = 1024 * 1024;
constexpr quint64 kBufferedPaced = 64 * 1024;

// Bits per second become bytes for a fifth of a second: 8,000,000 gives 200,000 bytes. Below
// 2,621,440 the 64 KiB floor applies, and a budget of 0 means no known limit.
quint64 bufferLimit(qint64 budgetBps) {
  return budgetBps > 0 ? std::max<quint64>(kBufferedPaced, quint64(budgetBps) / 8 / 5) : kBufferedHigh;
}
constexpr std::chrono::milliseconds kDrainPoll{5};

// The steady clock does not jump when the system time is changed, which would upset the pacer's
// waits.
qint64 nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

FileSending::FileSending(QObject* parent) : QObject(parent) {
  pumpTimer_.setSingleShot(true);
  connect(&pumpTimer_, &QTimer::timeout, this, [this] { pump(); });
}

FileSending::~FileSending() = default;

QUrl FileSending::startFolder() const { return QUrl::fromLocalFile(QDir::homePath()); }

void FileSending::begin(Channel channel, std::function<bool()> allowed) {
  end();
  channel_ = std::move(channel);
  allowed_ = std::move(allowed);
}

void FileSending::channelOpened() {
  setChannelOpen(true);
  if (state_ != State::offered && state_ != State::sending) startNext();
}

// Sends nothing to the supporter. nextId_ is kept, so a later session goes on with fresh ids.
void FileSending::end() {
  setChannelOpen(false);
  pumpTimer_.stop();
  file_.reset();
  queue_.clear();
  channel_ = {};
  allowed_ = nullptr;
  setRequest(false, {});
  if (state_ == State::idle) return;
  state_ = State::idle;
  emit changed();
}

void FileSending::sendFiles(const QList<QUrl>& files) {
  if (!channel_.sendJson) return;
  for (const QUrl& url : files) {
    if (url.isLocalFile()) queue_.append(url.toLocalFile());
  }
  // Picking files counts as the answer to a request, so the request goes away.
  setRequest(false, {});
  emit changed();
  // With a transfer running the files just wait; handle() calls startNext() when it ends.
  if (state_ != State::offered && state_ != State::sending) startNext();
}

void FileSending::startNext() {
  if (queue_.isEmpty() || !channel_.sendJson || !channelOpen_) return;
  // Asked again for each file, since the permission may have changed while the queue waited.
  if (allowed_ && !allowed_()) {
    queue_.clear();
    return finishWith(State::ended, Failure::notAllowed);
  }
  const QString path = queue_.takeFirst();
  file_ = std::make_unique<QFile>(path);
  fileName_ = QFileInfo(path).fileName();
  // A sequential device such as a pipe has no size to offer. The skipped file uses up no id, and
  // the call below ends because each round takes one path off the queue.
  if (!file_->open(QIODevice::ReadOnly) || file_->isSequential()) {
    file_.reset();
    size_ = 0;
    finishWith(State::ended, Failure::unreadable);
    return startNext();
  }
  id_ = nextId_++;
  // After 0xFFFFFFFF the counter wraps to 0, which is no valid id, so it starts again at
  // 0x80000000 and stays in the person's range.
  if (nextId_ == 0) nextId_ = transfer::firstPersonTransferId;
  size_ = file_->size();
  sent_ = 0;
  confirmed_ = 0;
  hash_.reset();
  state_ = State::offered;
  failure_ = Failure::none;
  emit changed();
  emit progressChanged();
  channel_.sendJson(transfer::offer({id_, fileName_, size_}));
}

void FileSending::handle(const transfer::FileMessage& message) {
  using Kind = transfer::FileMessage::Kind;
  // Handled before the id check because a request belongs to no transfer and carries no id.
  if (message.kind == Kind::request) {
    if (!allowed_ || allowed_()) setRequest(true, message.text);
    return;
  }
  if (message.id != id_ || (state_ != State::offered && state_ != State::sending)) return;
  switch (message.kind) {
    case Kind::accepted:
      if (state_ != State::offered) return;
      state_ = State::sending;
      emit changed();
      pump();
      return;
    case Kind::progress:
      // Capped at sent_, so that the bytes in flight never come out negative.
      confirmed_ = std::min(message.received, sent_);
      emit progressChanged();
      // With the timer running, pump() is due anyway; calling it now would cut the wait short.
      if (!pumpTimer_.isActive()) pump();
      return;
    case Kind::saved:
      if (sent_ != size_) return;
      confirmed_ = size_;
      finishWith(State::sent, Failure::none);
      // Must come before startNext(), which resets hash_ and overwrites the name and size.
      emit fileSent(fileName_, size_, hash_.result());
      return startNext();
    case Kind::refused: finishWith(State::ended, Failure::refusedBySupporter); return startNext();
    case Kind::failed: finishWith(State::ended, Failure::failedAtSupporter); return startNext();
    case Kind::cancel: finishWith(State::ended, Failure::cancelledBySupporter); return startNext();
    default: return;
  }
}

void FileSending::pump() {
  if (state_ != State::sending || !file_) return;
  while (sent_ < size_) {
    if (sent_ - confirmed_ >= transfer::maxUnacknowledgedBytes) return;  // the next progress goes on
    const qint64 budget = channel_.budgetBps ? channel_.budgetBps() : 0;
    if (channel_.bufferedAmount && channel_.bufferedAmount() > bufferLimit(budget)) {
      pumpTimer_.start(kDrainPoll);
      return;
    }
    // A file of 100,000 bytes goes out as chunks of 65,520 and 34,480.
    const qint64 next = std::min<qint64>(transfer::maxChunkData, size_ - sent_);
    if (!pacer_.take(next, budget, nowMs())) {
      // At least 1 ms, as the wait is worked out at a slightly later time than take() and may
      // already be 0.
      pumpTimer_.start(std::chrono::milliseconds(std::max<qint64>(pacer_.waitMs(next, budget, nowMs()), 1)));
      return;
    }
    const QByteArray data = file_->read(next);
    // Nothing read before size_ is reached means a read error or a file that has shrunk since the
    // offer.
    if (data.isEmpty()) {
      channel_.sendJson(transfer::cancel(id_));
      return finishWith(State::ended, Failure::unreadable);
    }
    hash_.addData(data);
    channel_.sendBinary(transfer::encodeChunk(id_, sent_, data));
    sent_ += data.size();
  }
  // The open file marks that "fileEnd" is still to be sent. Late progress messages bring pump()
  // here again, and the closed file keeps it from going out twice. An empty file skips the loop
  // and sends only this.
  if (file_->isOpen()) {
    file_->close();
    channel_.sendJson(transfer::end(id_, hash_.result()));
  }
}

// Drops the waiting files too, whereas a cancel from the supporter ends just the current file and
// the next one is offered.
void FileSending::cancel() {
  if (state_ != State::offered && state_ != State::sending) return;
  if (channel_.sendJson) channel_.sendJson(transfer::cancel(id_));
  queue_.clear();
  finishWith(State::ended, Failure::cancelledByPerson);
}

void FileSending::filesNoLongerAllowed() {
  queue_.clear();
  if (state_ != State::offered && state_ != State::sending) return;
  if (channel_.sendJson) channel_.sendJson(transfer::cancel(id_));
  finishWith(State::ended, Failure::notAllowed);
}

void FileSending::dismiss() {
  if (state_ != State::sent && state_ != State::ended) return;
  state_ = State::idle;
  emit changed();
}

void FileSending::dismissRequest() { setRequest(false, {}); }

// Leaves queue_, hash_, the name and the size as they are; the caller decides whether the next
// file starts.
void FileSending::finishWith(State state, Failure failure) {
  pumpTimer_.stop();
  file_.reset();
  state_ = state;
  failure_ = failure;
  emit changed();
}

void FileSending::setChannelOpen(bool open) {
  if (channelOpen_ == open) return;
  channelOpen_ = open;
  emit channelOpenChanged();
}

// A repeated request with the same reason emits nothing.
void FileSending::setRequest(bool requested, const QString& reason) {
  if (requested_ == requested && requestReason_ == reason) return;
  requested_ = requested;
  requestReason_ = reason;
  emit requestChanged();
}

}  // namespace korventa
