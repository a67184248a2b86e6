#pragma once
// One file arriving into a folder: written as it comes to a hidden temporary file in that folder (never
// whole in memory), hashed on the way, and given its name only once every announced byte is there and the
// SHA-256 matches — under a free name, never replacing anything. A file that does not finish is deleted.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>

#include <memory>

namespace korventa::transfer {

class IncomingFile {
 public:
  enum class Problem { none, order, size, hash, diskFull, writeError };

  // The temporary file for `size` bytes in `folder`; nullptr when it cannot be made.
  static std::unique_ptr<IncomingFile> create(const QString& folder, const QString& name, qint64 size);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // The next bytes, which must start where the last ones ended and stay within the size.
  Problem write(qint64 offset, const QByteArray& data);
  // Every byte has come: checks the hash and names the file. Afterwards savedName() tells the name.
  Problem finish(const QByteArray& sha256);
  // Deletes what was written (also done when it is let go unfinished).
  void discard();

  qint64 received() const { return received_; }
  qint64 size() const { return size_; }
  QString savedName() const { return savedName_; }
  QString savedPath() const { return folder_.filePath(savedName_); }
  QString temporaryPath() const { return file_.fileName(); }

 private:
  IncomingFile(const QString& folder, const QString& name, qint64 size);
  Problem writeProblem() const;

  QDir folder_;
  QString name_;
  qint64 size_ = 0;
  qint64 received_ = 0;
  QFile file_;
  QCryptographicHash hash_{QCryptographicHash::Sha256};
  QString savedName_;
  bool created_ = false;
  bool finished_ = false;
};

}  // namespace korventa::transfer
