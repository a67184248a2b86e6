/*
 * Checks the two steps that turn an offered name into one to save under: safeBaseName cuts it down
 * to a harmless base name, and freeNameIn adds a number if that name is taken in the folder. Both
 * must keep to maxNameBytes, counted in UTF-8 bytes and not in characters. The second test works
 * on real files in a temporary folder.
 */
#include "transfer/SafeFileName.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa::transfer {
namespace {

TEST(SafeFileName, CutsEveryOfferedNameToASafeBaseName) {
  const QString longStem(300, u'a');
  const QString longUmlauts(200, QChar(0x00E4));  // two bytes each
  struct Case {
    QString offered;
    QString expected;
  };
  // The long names show how the 255 bytes are shared out. Only the last extension is kept, so
  // ".tar.gz" leaves 252 + 3 bytes. Umlauts take two bytes: 125 of them and ".txt" make 254, and
  // one more would make 256. An emoji takes four, so 63 fit (252) and it is not cut in half.
  // Reserved device names are matched as a whole stem, which is why "console.log" stays as it is.
  const Case cases[] = {
      {QStringLiteral("Bericht.pdf"), QStringLiteral("Bericht.pdf")},
      {QStringLiteral("Grüße € 你好.txt"), QStringLiteral("Grüße € 你好.txt")},
      {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
      {QStringLiteral("..\\..\\Windows\\win.ini"), QStringLiteral("win.ini")},
      {QStringLiteral("/home/person/.bashrc"), QStringLiteral("bashrc")},
      {QStringLiteral("dir/"), fallbackName},
      {QStringLiteral(".."), fallbackName},
      {QStringLiteral("."), fallbackName},
      {QStringLiteral(""), fallbackName},
      {QStringLiteral("   "), fallbackName},
      {QStringLiteral(".hidden"), QStringLiteral("hidden")},
      {QStringLiteral("...ssh"), QStringLiteral("ssh")},
      {QStringLiteral("name. . ."), QStringLiteral("name")},
      {QStringLiteral("a\nb\tc\u0001\u007f\u0085.txt"), QStringLiteral("abc.txt")},
      {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},          // right-to-left override
      {QStringLiteral("a\u2066b\u2069\u200E\u200F\u061C\uFEFF.txt"), QStringLiteral("ab.txt")},  // isolates, marks
      {QStringLiteral("CON"), QStringLiteral("_CON")},
      {QStringLiteral("nul.txt"), QStringLiteral("_nul.txt")},
      {QStringLiteral("com1"), QStringLiteral("_com1")},
      {QStringLiteral("console.log"), QStringLiteral("console.log")},
      {longStem + QStringLiteral(".tar.gz"), QString(252, u'a') + QStringLiteral(".gz")},
      {longUmlauts + QStringLiteral(".txt"), QString(125, QChar(0x00E4)) + QStringLiteral(".txt")},  // 250 + 4 bytes
      {QStringLiteral("x.") + longStem, QStringLiteral("x.") + QString(253, u'a')},  // absurd extension: cut whole
      {QString(130, QChar(0xD83D)).replace(QChar(0xD83D), QStringLiteral("😀")), QString(63, QChar(0)).replace(QChar(0), QStringLiteral("😀"))},
  };
  for (const Case& c : cases) {
    const QString safe = safeBaseName(c.offered);
    EXPECT_EQ(safe, c.expected) << c.offered.left(40).toStdString();
    // These two rules hold for each result, whatever the expected text in the table says.
    EXPECT_LE(safe.toUtf8().size(), maxNameBytes);
    EXPECT_FALSE(safe.contains(u'/') || safe.contains(u'\\') || safe.startsWith(u'.'));
  }
}

TEST(SafeFileName, ATakenNameGetsTheNextFreeNumber) {
  QTemporaryDir dir;
  const QDir folder(dir.path());
  auto touch = [&](const QString& name) {
    QFile file(folder.filePath(name));
    // Inside the lambda a failed ASSERT leaves only the lambda; the test itself goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  };
  EXPECT_EQ(freeNameIn(folder, QStringLiteral("a.txt")), QStringLiteral("a.txt"));
  touch(QStringLiteral("a.txt"));
  // With number 1 taken as well, the search has to move on to 2.
  touch(QStringLiteral("a (1).txt"));
  EXPECT_EQ(freeNameIn(folder, QStringLiteral("a.txt")), QStringLiteral("a (2).txt"));
  touch(QStringLiteral("README"));
  EXPECT_EQ(freeNameIn(folder, QStringLiteral("README")), QStringLiteral("README (1)"));
  // A dangling link is taken as well: nothing is ever written through or over it.
  ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("nowhere")), folder.filePath(QStringLiteral("link.sh"))));
  // QFile::exists() follows links and reports false for this one, so that check alone would call
  // the name free.
  EXPECT_EQ(freeNameIn(folder, QStringLiteral("link.sh")), QStringLiteral("link (1).sh"));
  // A long name keeps its number and extension within the limit.
  const QString longName = QString(251, u'b') + QStringLiteral(".txt");
  // The name fills the limit exactly: 251 + 4 = 255 bytes. Adding " (1)" costs four, so the stem
  // shrinks to 247.
  touch(longName);
  const QString next = freeNameIn(folder, longName);
  EXPECT_EQ(next, QString(247, u'b') + QStringLiteral(" (1).txt"));
  EXPECT_LE(next.toUtf8().size(), maxNameBytes);
}

}  // namespace
}  // namespace korventa::transfer
