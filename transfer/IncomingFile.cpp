#include "transfer/IncomingFile.h"

#include "transfer/SafeFileName.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace korventa::transfer {

namespace {

// Renames without replacing anything; false with errno EEXIST when `to` is taken.
bool renameNoReplace(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  return ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0;
}

}  // namespace

IncomingFile::IncomingFile(const QString& folder, const QString& name, qint64 size)
    : folder_(folder), name_(name), size_(size) {}

std::unique_ptr<IncomingFile> IncomingFile::create(const QString& folder, const QString& name, qint64 size) {
  std::unique_ptr<IncomingFile> incoming(new IncomingFile(folder, name, size));
  // Hidden, in the same folder (so naming it is a rename on one file system), made new: never an existing
  // file or link.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const QString temporary = QStringLiteral(".korventa-%1.part").arg(QRandomGenerator::system()->generate64(), 16, 16, QChar(u'0'));
    incoming->file_.setFileName(incoming->folder_.filePath(temporary));
    if (incoming->file_.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
      incoming->created_ = true;
      return incoming;
    }
  }
  return nullptr;
}

IncomingFile::~IncomingFile() {
  if (!finished_) discard();
}

IncomingFile::Problem IncomingFile::write(qint64 offset, const QByteArray& data) {
  if (finished_ || !file_.isOpen()) return Problem::writeError;
  if (offset != received_) return Problem::order;
  if (data.size() > size_ - received_) return Problem::size;
  if (data.isEmpty()) return Problem::none;
  errno = 0;
  if (file_.write(data) != data.size()) return writeProblem();
  hash_.addData(data);
  received_ += data.size();
  return Problem::none;
}

// Right after a failed write or flush: Qt reports a full disk as a plain write error, errno tells it apart.
IncomingFile::Problem IncomingFile::writeProblem() const {
  const bool full = errno == ENOSPC || errno == EDQUOT || file_.error() == QFileDevice::ResourceError;
  return full ? Problem::diskFull : Problem::writeError;
}

IncomingFile::Problem IncomingFile::finish(const QByteArray& sha256) {
  if (finished_ || !file_.isOpen()) return Problem::writeError;
  if (received_ != size_) return Problem::size;
  if (hash_.result() != sha256) return Problem::hash;
  errno = 0;
  if (!file_.flush()) return writeProblem();
  file_.close();
  if (file_.error() != QFileDevice::NoError) return writeProblem();
  for (int n = 0; n < 10000; ++n) {
    const QString candidate = n == 0 ? freeNameIn(folder_, name_) : freeNameIn(folder_, numberedName(name_, n));
    if (renameNoReplace(file_.fileName(), folder_.filePath(candidate))) {
      savedName_ = candidate;
      finished_ = true;
      return Problem::none;
    }
    if (errno != EEXIST) break;  // taken between the look and the rename: the next number
  }
  return Problem::writeError;
}

void IncomingFile::discard() {
  if (finished_ || !created_) return;  // only ever the file this made
  file_.close();
  QFile::remove(file_.fileName());
  created_ = false;
}

}  // namespace korventa::transfer
