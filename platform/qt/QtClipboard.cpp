/*
 * Reads, writes and watches the application's clipboard, looking it up anew for each operation.
 * Without a GUI application, reads give no value and writes are dropped.
 */
#include "platform/qt/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace korventa {

namespace {

QClipboard* applicationClipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

}  // namespace

QtClipboard::QtClipboard() {
  if (QClipboard* clipboard = applicationClipboard()) {
    changed_ = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [this] {
      if (onChanged) onChanged();
    });
  }
}

// The clipboard can outlive this object and the connected lambda holds a raw this, so the
// connection must end here.
QtClipboard::~QtClipboard() { QObject::disconnect(changed_); }

std::optional<QString> QtClipboard::text() {
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) return std::nullopt;
  const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
  // Content without text, such as an image alone, gives nullopt rather than an empty string.
  if (!data || !data->hasText()) return std::nullopt;
  return data->text();
}

void QtClipboard::setText(const QString& text) {
  if (QClipboard* clipboard = applicationClipboard()) clipboard->setText(text, QClipboard::Clipboard);
}

}  // namespace korventa
