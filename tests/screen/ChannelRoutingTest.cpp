#include "screen/ChannelRouting.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa::channelrouting {
namespace {

TEST(ChannelRouting, TakesEachKnownLabelOnce) {
  EXPECT_EQ(channelRole("input", {}), ChannelRole::input);
  EXPECT_EQ(channelRole("files", {"input"}), ChannelRole::files);
  EXPECT_EQ(channelRole("input", {"files", "input"}), ChannelRole::alreadyOpen);
  EXPECT_EQ(channelRole("files", {"files"}), ChannelRole::alreadyOpen);
  for (const char* label : {"", "Input", "chat", "input "}) EXPECT_EQ(channelRole(label, {}), ChannelRole::unknownLabel) << label;
}

TEST(ChannelRouting, ExtensionMessagesGoToTheScreenOrTheSessionOrAreDropped) {
  const auto object = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
  struct Row {
    QByteArray bytes;
    ExtensionMessage message;
  };
  const QByteArray padding(300, ' ');
  const std::vector<Row> rows{
      {R"({"kind":"fullResolution","on":true})", FullResolution{true}},
      {R"({"kind":"fullResolution","on":false})", FullResolution{false}},
      {R"({"kind":"fullResolution","on":1})", std::monostate{}},
      {R"({"kind":"fullResolution","on":true})" + padding, std::monostate{}},  // over 256 bytes
      {R"({"kind":"selectDisplay","index":1})", DisplayChoice{object(R"({"kind":"selectDisplay","index":1})")}},
      {R"({"kind":"selectDisplay","index":1})" + QByteArray(1100, ' '), std::monostate{}},
      {R"({"kind":"clipboard","text":"x"})", SupporterMessage{object(R"({"kind":"clipboard","text":"x"})")}},
      {R"({"kind":"click","x":0})", std::monostate{}},  // an input kind is never an extension message
      {R"({"kind":3})", std::monostate{}},
      {R"(["kind"])", std::monostate{}},
      {"not json", std::monostate{}},
  };
  for (const Row& row : rows) EXPECT_EQ(readExtensionMessage(row.bytes), row.message) << row.bytes.left(60).constData();
  QByteArray huge = R"({"kind":"clipboard","text":")" + QByteArray(kMaxSupporterMessageBytes, 'a') + R"("})";
  EXPECT_EQ(readExtensionMessage(huge), ExtensionMessage{});
}

}  // namespace
}  // namespace korventa::channelrouting
