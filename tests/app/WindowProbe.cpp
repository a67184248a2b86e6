/*
 * Reads a window's live item tree so that tests can see what it shows, find items and click them.
 * The searches go depth first from a root, for a window its content item. Those for texts and
 * buttons skip hidden branches, while those by object name return hidden items too. Clicks grab
 * the window first, and screenshots are saved from the same grab.
 */
#include "tests/app/WindowProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

namespace korventa::test {
namespace {

void collectTexts(QQuickItem* item, QStringList& out) {
  if (!item->isVisible()) return;
  if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
    out << item->property("text").toString();
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

// Does not stop at a match, so items of the same name nested in each other are all returned.
void collectByName(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
  if (item->objectName() == name) out << item;
  for (QQuickItem* child : item->childItems()) collectByName(child, name, out);
}

// Returns the first match in tree order, or null. The text must be equal, so "Beenden" does not
// find "Verbindung beenden".
QQuickItem* buttonWithText(QQuickItem* item, const QString& text) {
  if (!item->isVisible()) return nullptr;
  if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = buttonWithText(child, text)) return found;
  }
  return nullptr;
}

}  // namespace

QStringList visibleTexts(QQuickWindow* window) {
  QStringList texts;
  collectTexts(window->contentItem(), texts);
  return texts;
}

QList<QQuickItem*> allItems(QQuickItem* root) {
  QList<QQuickItem*> items{root};
  for (QQuickItem* child : root->childItems()) items << allItems(child);
  return items;
}

QList<QQuickItem*> findItems(QQuickItem* root, const QString& name) {
  QList<QQuickItem*> items;
  collectByName(root, name, items);
  return items;
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  const QList<QQuickItem*> items = findItems(root, name);
  return items.isEmpty() ? nullptr : items.first();
}

QQuickItem* findItem(QQuickWindow* window, const QString& name) {
  return findItem(window->contentItem(), name);
}

QQuickItem* shownScreen(QQuickWindow* window) {
  QQuickItem* content = findItem(window, QStringLiteral("content"));
  // The "content" item refers to the current screen through its `item` property. The result is
  // null when there is no such item or the property holds none.
  return content ? content->property("item").value<QQuickItem*>() : nullptr;
}

QString shownScreenName(QQuickWindow* window) {
  QQuickItem* screen = shownScreen(window);
  return screen ? screen->objectName() : QString();
}

QQuickItem* findButton(QQuickWindow* window, const QString& text) {
  return buttonWithText(window->contentItem(), text);
}

void clickItem(QQuickWindow* window, QQuickItem* item) {
  grab(window);  // make sure layouts are settled before computing the point
  const QPoint centre =
      item->mapToScene(QPointF(item->width() / 2.0, item->height() / 2.0)).toPoint();
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

QImage grab(QQuickWindow* window) { return window->grabWindow(); }

void flushDeferredDeletes() {
  // Handling one round can post further deletes, hence the repeats. They are requested by type
  // because processEvents() alone does not deliver deletes deferred outside an event loop.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

QString artifactsDir() {
  const QByteArray fromEnv = qgetenv("KORVENTA_ARTIFACTS_DIR");
  // An empty variable counts as unset. Only a directory from the environment gets the subfolder:
  // /tmp/out becomes /tmp/out/app.
  const QString dir = fromEnv.isEmpty() ? QStringLiteral(KORVENTA_TEST_ARTIFACTS_DIR)
                                        : QString::fromLocal8Bit(fromEnv) + QStringLiteral("/app");
  QDir().mkpath(dir);
  return dir;
}

QString saveScreenshot(QQuickWindow* window, const QString& name) {
  const QString path = artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  grab(window).save(path);
  return path;
}

}  // namespace korventa::test
