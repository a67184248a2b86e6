#pragma once
// The name a received file is saved under. A name from outside never chooses a path: it is cut to a safe
// base name, and a name already taken in the folder gets a number ("Bericht (1).pdf"). Pure functions,
// except freeNameIn(), which looks at the folder.

#include <QString>

class QDir;

namespace korventa::transfer {

// The longest saved name, in bytes of UTF-8 (the limit of Linux file systems).
inline constexpr qsizetype maxNameBytes = 255;
// What an empty or unusable name becomes.
inline const QString fallbackName = QStringLiteral("Datei");

// The last path segment of `offered` (after every "/" and "\"), without control characters (C0, DEL, C1),
// bidirectional overrides, isolates and marks, leading dots and white space, and trailing dots and white
// space; a reserved device name ("CON", "nul.txt", "COM1"…) gets a leading "_"; at most maxNameBytes,
// cut in the stem so the extension stays, never in the middle of a character. Empty: fallbackName.
QString safeBaseName(const QString& offered);

// `name` if no entry of `folder` has it, else the first free "stem (n).ext" (n = 1, 2, …), kept within
// maxNameBytes. The caller still must not overwrite: the folder may change after the look.
QString freeNameIn(const QDir& folder, const QString& name);
// Whether an entry of `folder` (a dangling symbolic link too) has `name`.
bool isTaken(const QDir& folder, const QString& name);
// The n-th alternative of `name`: "stem (n).ext" (n ≥ 1), within maxNameBytes.
QString numberedName(const QString& name, int n);

}  // namespace korventa::transfer
