/*
 * Shows at most one file dialog at a time and hands the chosen files on through picked(). The
 * dialog has no parent and deletes itself on closing; dialog_ merely watches it, so isOpen() turns
 * false without any reset. A title or folder set meanwhile applies from the next new dialog.
 */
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
  if (auto* open = qobject_cast<QFileDialog*>(dialog_.data())) {
    open->raise();
    open->activateWindow();
    return;
  }
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  // Read before the dialog exists, since the dialog may take the focus.
  QWindow* owner = QGuiApplication::focusWindow();
  auto* dialog = new QFileDialog(nullptr, title_, folder_.isLocalFile() ? folder_.toLocalFile() : QString());
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  connect(dialog, &QDialog::accepted, this, [this, dialog] { emit picked(dialog->selectedUrls()); });
  connect(dialog, &QObject::destroyed, this, &FilePicker::isOpenChanged);
  // Above the agent's window, as its dialog.
  dialog->winId();
  if (owner && dialog->windowHandle()) dialog->windowHandle()->setTransientParent(owner);
  dialog->open();
  emit isOpenChanged();
}

void FilePicker::close() {
  if (auto* open = qobject_cast<QFileDialog*>(dialog_.data())) open->reject();
}

}  // namespace korventa
