// Fuzzes the clipboard's messages on the data channel: each line of the input is one message of the
// supporter as it reaches the clipboard extension (a JSON object), or a directive:
//   @copy <n> <c>                     the person copies <n> times the character <c> (n up to 2 MiB)
//   @piece <transfer> <part> <parts> <n>   a "clipboard" piece of <n> "€" (3 UTF-8 bytes each)
//   @begin / @end                     a remote session starts / ends (one runs from the start)
// Checks, after every line:
// - nothing reaches the person's clipboard or the supporter while no session runs;
// - the person's clipboard never gets a text over 1 MiB of UTF-8, and only complete transfers;
// - every message to the supporter is a refusal or a readable piece of at most 64 KiB of JSON, and the
//   pieces of each copy put back together give the copied text; a copy over 1 MiB sends only a refusal.
#include "clipboard/ClipboardExtension.h"
#include "platform/Clipboard.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace korventa;

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& line) {
  std::fprintf(stderr, "fuzz_clipboard: %s\nline: %s\n", what, line.left(300).constData());
  std::abort();
}

class FuzzClipboard final : public Clipboard {
 public:
  std::optional<QString> text() override { return content; }
  void setText(const QString& text) override {
    content = text;
    ++sets;
    if (onChanged) onChanged();
  }
  std::optional<QString> content;
  int sets = 0;
};

struct Run {
  std::shared_ptr<FuzzClipboard> clipboard = std::make_shared<FuzzClipboard>();
  ClipboardExtension extension{clipboard};
  std::vector<QJsonObject> sent;
  bool running = false;
  // The text last carried either way in this session: copying it again is no news.
  std::optional<QString> exchanged;

  void begin() {
    extension.begin([this](const QJsonObject& message) {
      if (!running) fail("sent outside a session", {});
      sent.push_back(message);
    });
    running = true;
    exchanged.reset();
    // The supporter's data channel is open, as in a session that streams (copies made before it opens are
    // held for it, which the unit tests cover).
    extension.channelOpened();
  }
  void end() {
    extension.end();
    running = false;
    exchanged.reset();
  }
};

// The person copies: what goes to the supporter must be that text, whole, or one refusal.
void checkCopy(Run& run, const QString& text, const QByteArray& line) {
  const std::size_t before = run.sent.size();
  const bool wasNews = run.exchanged != text;
  run.clipboard->content = text;
  if (run.clipboard->onChanged) run.clipboard->onChanged();
  const std::vector<QJsonObject> out(run.sent.begin() + before, run.sent.end());
  if (!run.running || text.isEmpty()) {
    if (!out.empty()) fail("sent a copy outside a session or an empty one", line);
    return;
  }
  if (out.empty()) {
    if (wasNews) fail("a new copy was not sent", line);
    return;
  }
  if (!wasNews) fail("the same text was sent again", line);
  run.exchanged = text;
  if (text.toUtf8().size() > clipboard::maxTextBytes) {
    if (out.size() != 1 || out[0].value("kind").toString() != clipboard::refusedKind) fail("copy over the limit not refused", line);
    return;
  }
  ClipboardReassembly reassembly;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (QJsonDocument(out[i]).toJson(QJsonDocument::Compact).size() > 64 * 1024) fail("piece over 64 KiB", line);
    const auto piece = readClipboardPiece(out[i]);
    if (!piece) fail("sent an unreadable piece", line);
    const auto result = reassembly.add(*piece);
    const bool last = i + 1 == out.size();
    if (last != (result.outcome == ClipboardReassembly::Outcome::complete)) fail("pieces out of order", line);
    if (last && result.text != text) fail("pieces do not give the copied text", line);
  }
}

void handleLine(Run& run, const QByteArray& line) {
  if (line == "@begin") {
    if (!run.running) run.begin();
    return;
  }
  if (line == "@end") {
    if (run.running) run.end();
    return;
  }
  const QList<QByteArray> words = line.split(' ');
  if (words.value(0) == "@copy" && words.size() == 3) {
    const qsizetype n = std::min<qsizetype>(words[1].toLongLong(), 2 * clipboard::maxTextBytes);
    const QString unit = QString::fromUtf8(words[2]).left(2);
    checkCopy(run, n > 0 && !unit.isEmpty() ? unit.repeated(n) : QString(), line);
    return;
  }
  QJsonObject message;
  if (words.value(0) == "@piece" && words.size() == 5) {
    const qsizetype n = std::clamp<qsizetype>(words[4].toLongLong(), 0, clipboard::maxPieceUnits);
    message = {{"kind", "clipboard"}, {"text", QString(n, QChar(0x20AC))}, {"transfer", words[1].toDouble()},
               {"part", words[2].toDouble()}, {"parts", words[3].toDouble()}};
  } else {
    message = QJsonDocument::fromJson(line).object();
  }
  const int setsBefore = run.clipboard->sets;
  const std::size_t sentBefore = run.sent.size();
  run.extension.handle(message);
  if (!run.running && (run.clipboard->sets != setsBefore || run.sent.size() != sentBefore)) {
    fail("acted outside a session", line);
  }
  if (run.clipboard->sets != setsBefore) {
    if (run.clipboard->content->toUtf8().size() > clipboard::maxTextBytes) fail("put a text over the limit on the clipboard", line);
    if (run.sent.size() != sentBefore) fail("the supporter's text was sent back", line);
    run.exchanged = run.clipboard->content;
  }
  for (std::size_t i = sentBefore; i < run.sent.size(); ++i) {
    if (run.sent[i] != clipboardRefusal(clipboard::tooLarge)) fail("answered a supporter's message with something else than a refusal", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  run.begin();
  for (const QByteArray& line : QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n')) {
    handleLine(run, line);
  }
  run.end();
  return 0;
}
