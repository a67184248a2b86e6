#pragma once
// Who asks to connect, as the agent may show it: the name and organisation that the server checked, or
// the name the requester typed. Read from the keys of "connection-request" by a pure function, so that
// the rules about what counts as checked can be tested on their own.

#include <QJsonObject>
#include <QString>

namespace korventa {

struct Requester {
  QString name;          // verified: the account's display name; else the typed name (may be empty)
  QString organisation;  // only when verified, and may be empty then too
  bool verified = false;
  friend bool operator==(const Requester&, const Requester&) = default;
};

// Names are cut to this many UTF-16 units (the server's own limit).
inline constexpr int kMaxRequesterNameLength = 64;

// The requester of one "connection-request" message. Verified only when "verified" is the JSON value
// true and "verifiedName" is a string that is not empty once cleaned; then the name and organisation are
// the verified ones and the typed "supporter" is not used. Otherwise the typed name, never the verified
// keys. Every name is cleaned with cleanRequesterName.
Requester readRequester(const QJsonObject& request);

// A name from the network as the window may show it: control, format (direction marks, embeddings,
// overrides and isolates, zero-width characters), unassigned and lone surrogate code points removed, tabs,
// line breaks and line and paragraph separators as spaces, white space collapsed and trimmed, cut to kMaxRequesterNameLength
// without splitting a character. Cleaning a cleaned name changes nothing.
QString cleanRequesterName(const QString& raw);

}  // namespace korventa
