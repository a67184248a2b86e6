/*
 * Carries a supporter's file from the offer through the person's answer to a hash-checked file on
 * disk. Messages enter through handle(); an offer that passes the checks in takeOffer() waits in
 * the asking state until accept(), refuse(), a cancel or the answer timer settles it. accept()
 * creates incoming_, takeChunk() fills it and takeEnd() completes it. Apart from end(), a running
 * transfer finishes through finishWith(), which drops incoming_ and emits changed(). begin() has
 * to come first, since messages are ignored while send_ is empty.
 */
#include "transfer/FileReceiving.h"

#include "transfer/SafeFileName.h"

#include <QDir>
#include <QLoggingCategory>
#include <QStorageInfo>

#include <utility>

// Timings only: never a file's name or content.
Q_LOGGING_CATEGORY(lcTransfer, "korventa.transfer", QtWarningMsg)

namespace korventa {

using transfer::IncomingFile;

namespace {
// Room left on the disk beside an accepted file.
constexpr qint64 kSpareBytes = 16 * 1024 * 1024;
}  // namespace

FileReceiving::FileReceiving(Settings settings, QObject* parent) : QObject(parent), settings_(std::move(settings)) {
  // Filled in here so that takeOffer() can call freeBytes without a check. QStorageInfo gives -1
  // for an invalid volume, which is less than the spare room alone, so such an offer is refused.
  if (!settings_.freeBytes) {
    settings_.freeBytes = [](const QString& folder) { return QStorageInfo(folder).bytesAvailable(); };
  }
  answerTimer_.setSingleShot(true);
  connect(&answerTimer_, &QTimer::timeout, this, [this] {
    if (state_ != State::asking) return;
    send(transfer::refused(offer_.id, QStringLiteral("noAnswer")));
    finishWith(State::ended, Failure::noAnswer);
  });
  progressTimer_.setSingleShot(true);
  progressTimer_.setInterval(transfer::progressIntervalMs);
  connect(&progressTimer_, &QTimer::timeout, this, [this] {
    if (state_ == State::receiving) confirmReceived();
  });
}

FileReceiving::~FileReceiving() = default;

void FileReceiving::begin(Send send, std::function<bool()> allowed, const QString& supporter) {
  // Drops a transfer left from an earlier session while the old callbacks are still the ones in
  // place; the new channel never hears of it.
  end();
  send_ = std::move(send);
  allowed_ = std::move(allowed);
  supporter_ = supporter;
  state_ = State::idle;
  failure_ = Failure::none;
  emit changed();
}

void FileReceiving::end() {
  answerTimer_.stop();
  progressTimer_.stop();
  incoming_.reset();  // deletes a partial file
  send_ = nullptr;
  allowed_ = nullptr;
  if (state_ == State::idle) return;
  state_ = State::idle;
  emit changed();
}

void FileReceiving::handle(const QByteArray& bytes) {
  if (const std::optional<transfer::FileMessage> message = transfer::decodeFileMessage(bytes)) handle(*message);
}

void FileReceiving::handle(const transfer::FileMessage& message) {
  if (!send_) return;
  switch (message.kind) {
    case transfer::FileMessage::Kind::offer: takeOffer(message.offer); return;
    case transfer::FileMessage::Kind::chunk: takeChunk(message.chunk); return;
    case transfer::FileMessage::Kind::end: takeEnd(message.end); return;
    case transfer::FileMessage::Kind::cancel:
      // The id must match the current transfer, so a late cancel for an earlier or refused offer
      // changes nothing. The supporter gets no reply.
      if (running() && message.id == offer_.id) finishWith(State::ended, Failure::cancelledBySupporter);
      return;
    default: return;  // replies belong to the person's own transfers
  }
}

void FileReceiving::takeOffer(const transfer::FileOffer& offer) {
  // Has to come before the assignments below, which would overwrite the running transfer's id and
  // size. The refusal carries the new offer's id.
  if (running()) return refuseQuietly(offer.id, QStringLiteral("busy"));
  if (allowed_ && !allowed_()) return refuseQuietly(offer.id, QStringLiteral("notAllowed"));
  if (offer.size > settings_.maxFileBytes) return refuseQuietly(offer.id, QStringLiteral("tooLarge"), settings_.maxFileBytes);
  const QString folder = settings_.downloadFolder ? settings_.downloadFolder() : QString();
  // A folder that is not set or cannot be created is answered with "noSpace" as well.
  if (folder.isEmpty() || !QDir().mkpath(folder)) return refuseQuietly(offer.id, QStringLiteral("noSpace"));
  // With the 16 MiB to spare, an offer of 100 MiB needs 116 MiB free.
  if (settings_.freeBytes(folder) < offer.size + kSpareBytes) return refuseQuietly(offer.id, QStringLiteral("noSpace"));

  offer_ = offer;
  folder_ = folder;
  // Only a preview for the question: accept() starts again from offer_.name, and takeEnd() puts
  // the name really used here.
  fileName_ = transfer::freeNameIn(QDir(folder), transfer::safeBaseName(offer.name));
  folderUrl_ = QUrl::fromLocalFile(folder);
  received_ = 0;
  acknowledged_ = 0;
  state_ = State::asking;
  failure_ = Failure::none;
  answerTimer_.start(settings_.answerTime);
  emit changed();
  emit progressChanged();
}

void FileReceiving::accept() {
  if (state_ != State::asking) return;
  answerTimer_.stop();
  acceptedAt_ = std::chrono::steady_clock::now();
  // The default time point means "no bytes yet"; takeChunk() compares against it to record the
  // first write only once.
  firstByteAt_ = {};
  incoming_ = IncomingFile::create(folder_, transfer::safeBaseName(offer_.name), offer_.size);
  if (!incoming_) {
    send(transfer::failed(offer_.id, QStringLiteral("writeError")));
    return finishWith(State::ended, Failure::writeError);
  }
  // Set before the acceptance goes out, because takeChunk() and takeEnd() drop whatever comes in
  // another state.
  state_ = State::receiving;
  emit changed();
  send(transfer::accepted(offer_.id));
}

void FileReceiving::refuse() {
  if (state_ != State::asking) return;
  send(transfer::refused(offer_.id, QStringLiteral("person")));
  finishWith(State::ended, Failure::refusedByPerson);
}

// Works while the question is still open too; the supporter then gets a cancel instead of a
// refusal.
void FileReceiving::cancel() {
  if (!running()) return;
  send(transfer::cancel(offer_.id));
  finishWith(State::ended, Failure::cancelledByPerson);
}

void FileReceiving::filesNoLongerAllowed() {
  if (!running()) return;
  send(transfer::cancel(offer_.id));
  finishWith(State::ended, Failure::notAllowed);
}

// Only an outcome can be dismissed. Going idle while asking or receiving would leave the
// transfer's timers and partial file behind.
void FileReceiving::dismiss() {
  if (state_ != State::saved && state_ != State::ended) return;
  state_ = State::idle;
  emit changed();
}

void FileReceiving::takeChunk(const transfer::FileChunk& chunk) {
  if (state_ != State::receiving || chunk.id != offer_.id) return;
  // A problem ends the transfer at once; chunks already on their way then fail the state check
  // above and are dropped without another message.
  const IncomingFile::Problem problem = incoming_->write(chunk.offset, chunk.data);
  if (problem != IncomingFile::Problem::none) return fail(problem);
  if (firstByteAt_ == std::chrono::steady_clock::time_point{} && !chunk.data.isEmpty()) {
    firstByteAt_ = std::chrono::steady_clock::now();
    qCDebug(lcTransfer) << "first bytes on disk"
                        << std::chrono::duration<double, std::milli>(firstByteAt_ - acceptedAt_).count()
                        << "ms after the acceptance";
  }
  emit progressChanged();
  const qint64 now = incoming_->received();
  // A whole step or the end at once; less within progressIntervalMs, so that a sender on a slow link,
  // keeping little in flight, learns soon what arrived.
  if (now - acknowledged_ >= transfer::progressStep || now == offer_.size) {
    // Full chunks carry 65,520 bytes: 16 of them make 1,048,320, just under the step of 1,048,576,
    // so the 17th confirms 1,113,840 unless the timer has confirmed some before.
    confirmReceived();
  } else if (!progressTimer_.isActive()) {
    // A running timer is left alone: restarting it with each chunk would push the confirmation
    // back for as long as small chunks keep coming.
    progressTimer_.start();
  }
}

void FileReceiving::confirmReceived() {
  // Stopped on both ways in, so the next unconfirmed chunk starts a full interval of its own.
  progressTimer_.stop();
  const qint64 now = incoming_->received();
  if (now == acknowledged_) return;
  acknowledged_ = now;
  send(transfer::progress(offer_.id, now));
}

void FileReceiving::takeEnd(const transfer::FileEnd& end) {
  if (state_ != State::receiving || end.id != offer_.id) return;
  const IncomingFile::Problem problem = incoming_->finish(end.sha256);
  if (problem != IncomingFile::Problem::none) return fail(problem);
  // Name and count are read while incoming_ still exists. Once it is reset, finishWith() keeps the
  // received_ set here.
  fileName_ = incoming_->savedName();
  received_ = incoming_->received();
  incoming_.reset();
  qCDebug(lcTransfer) << offer_.size << "bytes saved"
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - acceptedAt_).count()
                      << "s after the acceptance";
  send(transfer::saved(offer_.id, fileName_));
  finishWith(State::saved, Failure::none);
  emit fileSaved(fileName_, offer_.size, end.sha256);
}

// Turns a problem into the word the supporter gets and the failure the person sees. "order" and
// "size" stay apart on the wire but both show as badData. Callers pass a real problem; none is
// listed only to complete the switch.
void FileReceiving::fail(IncomingFile::Problem problem) {
  QString reason;
  Failure failure = Failure::badData;
  switch (problem) {
    case IncomingFile::Problem::order: reason = QStringLiteral("order"); break;
    case IncomingFile::Problem::size: reason = QStringLiteral("size"); break;
    case IncomingFile::Problem::hash:
      reason = QStringLiteral("hash");
      failure = Failure::hashMismatch;
      break;
    case IncomingFile::Problem::diskFull:
      reason = QStringLiteral("diskFull");
      failure = Failure::diskFull;
      break;
    case IncomingFile::Problem::writeError:
    case IncomingFile::Problem::none:
      reason = QStringLiteral("writeError");
      failure = Failure::writeError;
      break;
  }
  send(transfer::failed(offer_.id, reason));
  finishWith(State::ended, failure);
}

void FileReceiving::finishWith(State state, Failure failure) {
  answerTimer_.stop();
  progressTimer_.stop();
  // received() reads from incoming_ while it exists, so the count is copied first; otherwise the
  // display would fall back to an old value.
  if (incoming_) received_ = incoming_->received();
  incoming_.reset();  // an unfinished file is deleted
  state_ = state;
  failure_ = failure;
  emit changed();
}

// Leaves state_ and offer_ alone and emits nothing, so a running transfer or an outcome still on
// show is not disturbed.
void FileReceiving::refuseQuietly(quint32 id, const QString& reason, std::optional<qint64> limit) {
  send(transfer::refused(id, reason, limit));
}

void FileReceiving::send(const QJsonObject& message) {
  if (send_) send_(message);
}

}  // namespace korventa
