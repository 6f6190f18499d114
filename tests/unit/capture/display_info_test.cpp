/*
 * Checks the text and JSON forms of the display and window records: the exact String format, the
 * JSON key order, and that each value keeps its JSON type (unsigned ids, integer sizes, a float
 * scale, a boolean flag).
 */
#include "capture/display_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace capture {
namespace {

// ordered_json keeps insertion order, so the keys come out in the order ToJSON wrote them.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DisplayInfoTest, Text) {
  EXPECT_EQ((DisplayInfo{1, 1512, 982, 2.0, 120}).String(),
            "Display#1 1512x982 @2.0x scale, 120Hz");
  // The scale is printed with one decimal, so 1.75 shows as 1.8; zero sizes and a zero rate print
  // as they are.
  EXPECT_EQ((DisplayInfo{0, 0, 0, 1.75, 0}).String(), "Display#0 0x0 @1.8x scale, 0Hz");
}

TEST(DisplayInfoTest, JSONRecord) {
  // An id of 4000000000 is above the largest int32, so it must stay an unsigned JSON number to
  // come through intact.
  auto j = ToJSON(DisplayInfo{4000000000u, 1440, 900, 2.0, 60});
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"id", "width", "height", "scale_factor", "refresh_rate_hz"}));
  EXPECT_TRUE(j["id"].is_number_unsigned());
  EXPECT_EQ(j["id"].get<uint64_t>(), 4000000000u);
  EXPECT_TRUE(j["width"].is_number_integer());
  EXPECT_EQ(j["width"], 1440);
  EXPECT_EQ(j["height"], 900);
  EXPECT_TRUE(j["scale_factor"].is_number_float());
  EXPECT_EQ(j["scale_factor"], 2.0);
  EXPECT_EQ(j["refresh_rate_hz"], 60);
}

TEST(WindowInfoTest, JSONRecordAndList) {
  WindowInfo w{.WindowID = 42,
               .Title = "Pelko — dashboard",
               .AppName = "Chromium",
               .BundleID = "chromium",
               .X = -10,
               .Y = 20,
               .Width = 800,
               .Height = 600,
               .OnScreen = true,
               .Layer = 3};
  auto j = ToJSON(w);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"window_id", "title", "app_name", "bundle_id", "x",
                                               "y", "width", "height", "on_screen", "layer"}));
  EXPECT_EQ(j["window_id"], 42u);
  EXPECT_TRUE(j["window_id"].is_number_unsigned());
  EXPECT_EQ(j["title"], "Pelko — dashboard");
  EXPECT_EQ(j["app_name"], "Chromium");
  EXPECT_EQ(j["bundle_id"], "chromium");
  EXPECT_EQ(j["x"], -10);
  EXPECT_EQ(j["y"], 20);
  EXPECT_EQ(j["width"], 800);
  EXPECT_EQ(j["height"], 600);
  EXPECT_TRUE(j["on_screen"].is_boolean());
  EXPECT_EQ(j["on_screen"], true);
  EXPECT_EQ(j["layer"], 3);

  // The list form keeps the order, and each element equals the single-record form of the same
  // window.
  WindowInfo other = w;
  other.WindowID = 7;
  std::vector<WindowInfo> windows{w, other};
  auto list = ToJSON(windows);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], j);
  EXPECT_EQ(list[1]["window_id"], 7u);

  // An empty vector still gives a JSON array, not null.
  auto empty = ToJSON(std::vector<WindowInfo>{});
  EXPECT_TRUE(empty.is_array());
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace capture
