#include "app/FilePicker.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QWindow>

namespace korventa {

FilePicker::FilePicker(QObject* parent) : QObject(parent) {}

FilePicker::~FilePicker() { close(); }

void FilePicker::setTitle(const QString& title) {
  if (title_ == title) return;
  title_ = title;
  emit titleChanged();
}

void FilePicker::setFolder(const QUrl& folder) {
  if (folder_ == folder) return;
  folder_ = folder;
  emit folderChanged();
}

void FilePicker::open() {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  QWindow* owner = QGuiApplication::focusWindow();
  dialog_ = new QFileDialog(nullptr, title_, folder_.isLocalFile() ? folder_.toLocalFile() : QString());
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  dialog_->setFileMode(QFileDialog::ExistingFiles);
  dialog_->setAcceptMode(QFileDialog::AcceptOpen);
  connect(dialog_, &QDialog::accepted, this, [this, dialog = dialog_.data()] { emit picked(dialog->selectedUrls()); });
  connect(dialog_, &QObject::destroyed, this, &FilePicker::isOpenChanged);
  // Above the agent's window, as its dialog.
  dialog_->winId();
  if (owner && dialog_->windowHandle()) dialog_->windowHandle()->setTransientParent(owner);
  dialog_->open();
  emit isOpenChanged();
}

void FilePicker::close() {
  if (dialog_) dialog_->reject();
}

}  // namespace korventa
