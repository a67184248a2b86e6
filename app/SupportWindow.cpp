#include "app/SupportWindow.h"

#include "app/ContentShownWatcher.h"
#include "app/FilePicker.h"
#include "app/SymbolImageProvider.h"

#include <QQmlComponent>
#include <QtQml/qqml.h>
#include <QVariantMap>

namespace korventa {

SupportWindow::SupportWindow(QObject* session) : engine_(std::make_unique<QQmlEngine>()) {
  qmlRegisterType<FilePicker>("Korventa.Window", 1, 0, "FilePicker");
  engine_->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/korventa/SupportWindow.qml")));
  // A component that did not load (a QML module it imports is missing, say) must not be asked to create
  // anything: Qt 6.4 crashes in createWithInitialProperties then.
  if (!component.isReady()) {
    error_ = component.errorString();
    if (error_.isEmpty()) error_ = QStringLiteral("SupportWindow.qml did not load");
    return;
  }
  QObject* created = component.createWithInitialProperties(
      QVariantMap{{QStringLiteral("session"), QVariant::fromValue(session)}});
  auto* window = qobject_cast<QQuickWindow*>(created);
  if (!window) {
    delete created;
    error_ = component.errorString();
    if (error_.isEmpty()) error_ = QStringLiteral("SupportWindow.qml did not create a window");
    return;
  }
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  window_.reset(window);
  // Fixed size: minimum = maximum gives the window manager fixed-size hints.
  window_->setMinimumSize(QSize(kWidth, kHeight));
  window_->setMaximumSize(QSize(kWidth, kHeight));
  window_->resize(kWidth, kHeight);

  watcher_ = new ContentShownWatcher(window_.get());
  watcher_->onShown = [this] {
    if (onContentShown) onContentShown();
  };
}

SupportWindow::~SupportWindow() {
  // The window's QML objects refer to the engine: destroy the window first.
  window_.reset();
  engine_.reset();
}

void SupportWindow::show() {
  if (window_) window_->show();
}

}  // namespace korventa
