// Decoding of the supporter's action messages: what is accepted, what is refused, and that encoding
// gives back the same value.
#include "input/RemoteInput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korventa {
namespace {

// Holds the nine required keys and leaves out the optional text and keyName. Most cases below
// change this message in one place, so a refusal can be traced to that change.
QJsonObject validClick() {
  return QJsonObject{{"kind", "click"}, {"x", 0.5},       {"y", 0.5},        {"dx", 0},
                     {"dy", 0},        {"command", false}, {"option", false}, {"controlKey", false},
                     {"shift", false}};
}

QByteArray toBytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The fields not set here keep their defaults, which have to match validClick: no movement, no
// modifiers, no text or key name.
RemoteInput clickAt(double x, double y) {
  RemoteInput r;
  r.kind = RemoteInput::Kind::click;
  r.x = x;
  r.y = y;
  return r;
}

struct DecodeCase {
  std::string name;
  QByteArray bytes;
  // Empty when decode must refuse the message.
  std::optional<RemoteInput> expected;
};

// Each call edits a fresh message, so no change leaks from one case into another. The edit runs
// before the call returns, which is why callers may capture loop variables by reference.
QByteArray edited(const std::function<void(QJsonObject&)>& edit) {
  QJsonObject o = validClick();
  edit(o);
  return toBytes(o);
}

std::vector<DecodeCase> decodeCases() {
  std::vector<DecodeCase> cases;
  cases.push_back({"valid click", toBytes(validClick()), clickAt(0.5, 0.5)});

  // Each of the nine required keys, absent or null, refuses the whole message.
  for (const char* key : {"kind", "x", "y", "dx", "dy", "command", "option", "controlKey", "shift"}) {
    cases.push_back({std::string("missing ") + key, edited([&](QJsonObject& o) { o.remove(key); }),
                     std::nullopt});
    // Null is tried apart from absence because it is accepted for the optional keys; for a
    // required key it must refuse the message.
    cases.push_back({std::string("null ") + key,
                     edited([&](QJsonObject& o) { o.insert(key, QJsonValue::Null); }), std::nullopt});
  }

  // Kinds: every one of the ten names and the middleClick extension, exactly; other case or unknown
  // names refused.
  const std::vector<std::pair<const char*, RemoteInput::Kind>> kinds{
      {"move", RemoteInput::Kind::move},           {"click", RemoteInput::Kind::click},
      {"rightClick", RemoteInput::Kind::rightClick}, {"doubleClick", RemoteInput::Kind::doubleClick},
      {"dragStart", RemoteInput::Kind::dragStart}, {"dragMove", RemoteInput::Kind::dragMove},
      {"dragEnd", RemoteInput::Kind::dragEnd},     {"scroll", RemoteInput::Kind::scroll},
      {"text", RemoteInput::Kind::text},           {"key", RemoteInput::Kind::key},
      {"middleClick", RemoteInput::Kind::middleClick}};
  // Only the kind differs from the plain click. So "text" without a text and "key" without a
  // keyName are expected to decode too; the kind does not make the optional keys required.
  for (const auto& [name, kind] : kinds) {
    RemoteInput expected = clickAt(0.5, 0.5);
    expected.kind = kind;
    cases.push_back(
        {std::string("kind ") + name, edited([&](QJsonObject& o) { o["kind"] = name; }), expected});
  }
  // Neither case nor surrounding spaces are evened out before the name is compared.
  for (const char* bad : {"doubleclick", "DoubleClick", "Click", "CLICK", "tap", "", " click", "middleclick"}) {
    cases.push_back({std::string("kind '") + bad + "'", edited([&](QJsonObject& o) { o["kind"] = bad; }),
                     std::nullopt});
  }
  cases.push_back({"kind as number", edited([](QJsonObject& o) { o["kind"] = 1; }), std::nullopt});

  // Wrong JSON types.
  cases.push_back({"x as string", edited([](QJsonObject& o) { o["x"] = "0.5"; }), std::nullopt});
  // A bool is not converted to a number, so false does not pass as 0; likewise 1 does not pass as
  // true further down.
  cases.push_back({"dy as bool", edited([](QJsonObject& o) { o["dy"] = false; }), std::nullopt});
  cases.push_back({"dx as array", edited([](QJsonObject& o) { o["dx"] = QJsonArray{1}; }), std::nullopt});
  cases.push_back({"command 1", edited([](QJsonObject& o) { o["command"] = 1; }), std::nullopt});
  cases.push_back({"shift \"true\"", edited([](QJsonObject& o) { o["shift"] = "true"; }), std::nullopt});
  // Optional keys may be absent or null, but a value of another type still refuses the whole
  // message.
  cases.push_back({"text as number", edited([](QJsonObject& o) { o["text"] = 5; }), std::nullopt});
  cases.push_back({"keyName as object", edited([](QJsonObject& o) { o["keyName"] = QJsonObject{}; }),
                   std::nullopt});

  // Accepted variations.
  cases.push_back({"integer numbers", R"({"kind":"click","x":1,"y":0,"dx":-3,"dy":7,"command":false,)"
                                      R"("option":false,"controlKey":false,"shift":false})",
                   [] {
                     // Whole numbers in the JSON fill the same fields as fractions: 1 arrives as
                     // 1.0 and -3 as -3.
                     RemoteInput r = clickAt(1.0, 0.0);
                     r.dx = -3;
                     r.dy = 7;
                     return r;
                   }()});
  // Decoding does not clamp: 1.5 and -0.2 come out as they went in, so code that uses a decoded
  // position cannot assume the range 0 to 1.
  cases.push_back({"out-of-range position", edited([](QJsonObject& o) {
                     o["x"] = 1.5;
                     o["y"] = -0.2;
                   }),
                   clickAt(1.5, -0.2)});
  // Keys are case-sensitive: "Kind" is one more unknown key and does not override "kind".
  cases.push_back({"extra keys ignored", edited([](QJsonObject& o) {
                     o["button"] = 2;
                     o["Kind"] = "bogus";
                   }),
                   clickAt(0.5, 0.5)});
  // Null in an optional key gives the same value as leaving the key out, an absent text and not an
  // empty one.
  cases.push_back({"null text and keyName", edited([](QJsonObject& o) {
                     o["kind"] = "text";
                     o["text"] = QJsonValue::Null;
                     o["keyName"] = QJsonValue::Null;
                   }),
                   [] {
                     RemoteInput r = clickAt(0.5, 0.5);
                     r.kind = RemoteInput::Kind::text;
                     return r;
                   }()});
  // Fields are decoded independently of the kind, so a key message keeps its text as well.
  cases.push_back({"key with modifiers", edited([](QJsonObject& o) {
                     o["kind"] = "key";
                     o["keyName"] = "c";
                     o["command"] = true;
                     o["shift"] = true;
                     o["text"] = "ignored but kept";
                   }),
                   [] {
                     RemoteInput r = clickAt(0.5, 0.5);
                     r.kind = RemoteInput::Kind::key;
                     r.keyName = "c";
                     r.text = "ignored but kept";
                     r.command = true;
                     r.shift = true;
                     return r;
                   }()});
  // Mixes characters of two, three and four UTF-8 bytes; the emoji takes two UTF-16 units in a
  // QString, and both must arrive.
  cases.push_back({"unicode text", edited([](QJsonObject& o) {
                     o["kind"] = "text";
                     o["text"] = QString::fromUtf8("ä€ß😀");
                   }),
                   [] {
                     RemoteInput r = clickAt(0.5, 0.5);
                     r.kind = RemoteInput::Kind::text;
                     r.text = QString::fromUtf8("ä€ß😀");
                     return r;
                   }()});

  // Not an object at all.
  for (const char* raw : {"", "not json", "[]", "null", "\"click\"", "42",
                          R"({"kind":"click","x":0.5)", R"({"kind":"click"} trailing)"}) {
    // The whole input has to be a single complete object; valid JSON of another type, such as a
    // list, null or 42, is refused like broken text.
    cases.push_back({std::string("raw '") + raw + "'", QByteArray(raw), std::nullopt});
  }
  return cases;
}

TEST(RemoteInputDecode, TableOfMessages) {
  for (const DecodeCase& c : decodeCases()) {
    // The cases share the assertions below, so the trace is what names the failing one.
    SCOPED_TRACE(c.name + ": " + c.bytes.toStdString());
    const std::optional<RemoteInput> decoded = RemoteInput::decode(c.bytes);
    // Compared first so that neither side is dereferenced while empty: when both are, the case is
    // done. A mismatch ends the test, and the cases after it do not run.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_TRUE(*decoded == *c.expected);
    }
  }
}

// Deep nesting, bytes that are not UTF-8, a number beyond the range of a double (the JSON reader
// refuses it), a lone surrogate escape: all undecodable, none throws.
TEST(RemoteInputDecode, HostileBytesAreRefusedWithoutThrowing) {
  // The third input passes its length explicitly because of the zero byte inside it; taken as a C
  // string it would end before the brace.
  const std::vector<QByteArray> inputs{
      QByteArray(100000, '['),
      QByteArray("{\"kind\":\"click\",\"x\":1e999,\"y\":-1e999,\"dx\":0,\"dy\":0,\"command\":false,"
                 "\"option\":false,\"controlKey\":false,\"shift\":false}"),
      QByteArray("\xff\xfe\x00{", 4),
      QByteArray("{\"kind\":\"text\",\"text\":\"\\ud800\"}"),
  };
  for (const QByteArray& bytes : inputs) {
    // Cut to 60 bytes so that a failure does not print the 100000 brackets.
    SCOPED_TRACE(bytes.left(60).toStdString());
    // Declared outside the macro so that the result can still be checked after the call. An
    // exception would leave it empty, and then only the first check fails.
    std::optional<RemoteInput> decoded;
    EXPECT_NO_THROW(decoded = RemoteInput::decode(bytes));
    EXPECT_FALSE(decoded.has_value());
  }
}

TEST(RemoteInputEncode, WritesEveryKeyAndRoundTrips) {
  // Position and movement are left at their defaults, to see that encode writes them all the same.
  RemoteInput key;
  key.kind = RemoteInput::Kind::key;
  key.keyName = "c";
  key.command = true;
  key.option = true;
  const QJsonObject written = QJsonDocument::fromJson(key.encode()).object();
  EXPECT_EQ(written.value("kind").toString(), "key");
  EXPECT_EQ(written.value("keyName").toString(), "c");
  EXPECT_FALSE(written.contains("text")) << "absent text is left out, never written as null";
  // Zeros and false must be written too, because decode refuses a message that lacks one of the
  // nine required keys.
  for (const char* k : {"x", "y", "dx", "dy"}) EXPECT_TRUE(written.value(k).isDouble()) << k;
  for (const char* k : {"command", "option", "controlKey", "shift"}) EXPECT_TRUE(written.value(k).isBool()) << k;

  RemoteInput scroll;
  scroll.kind = RemoteInput::Kind::scroll;
  scroll.x = 0.25;
  // Fractional movement has to come back exactly; rounding 3.9 to 4 or cutting it to 3 on the way
  // would fail the comparison.
  scroll.dx = 3.9;
  scroll.dy = -2.7;
  // A scroll has no need of a text, but encode must write whatever is set, whichever the kind.
  scroll.text = QString::fromUtf8("a😀");
  // Between them the two values cover both optional keys, set and absent: key has a keyName and no
  // text, scroll the reverse.
  for (const RemoteInput& value : {key, scroll}) {
    const std::optional<RemoteInput> back = RemoteInput::decode(value.encode());
    ASSERT_TRUE(back.has_value()) << value.encode().toStdString();
    EXPECT_TRUE(*back == value) << value.encode().toStdString();
  }
}

}  // namespace
}  // namespace korventa
