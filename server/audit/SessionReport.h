#pragma once
// The agent's report of what moved in one remote session ("session-report"): files with direction,
// name, size and SHA-256; for the clipboard and the chat only counts (and the clipboard's sizes), never
// content. The server keeps a report only when every field is within its bounds; readSessionReport
// returns what it keeps, in a fixed form, or nothing.

#include <QJsonObject>

#include <optional>

namespace korventa::server {

namespace report {
inline constexpr char type[] = "session-report";
inline constexpr int maxFiles = 64;               // more files: the agent counts them in "filesOmitted"
inline constexpr int maxNameBytes = 255;          // UTF-8, as a file name on the person's disk
inline constexpr qint64 maxCount = 2147483647;    // every count
inline constexpr qint64 maxBytes = 9007199254740992;  // 2^53: every size
}  // namespace report

// `message` is the whole "session-report" message. The result has "files" (a list of {direction:
// "toPerson" | "fromPerson", name, size, sha256}), "filesOmitted", "clipboard" {toPerson, fromPerson:
// {count, bytes}} and "chat" {toPerson, fromPerson}; missing parts read as none.
std::optional<QJsonObject> readSessionReport(const QJsonObject& message);

}  // namespace korventa::server
