#include "desktop/chords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop {
namespace {

struct ChordCase {
  std::vector<uint16_t> keys;
  std::string shortcut;
  std::string want;  // the posted chord's text, or the error
};

// What each chord posts here: Command as Control, the system chords through the table,
// and the ones with no equivalent refused by name.
TEST(PostedChordTest, TranslatesByTheTable) {
  const std::vector<ChordCase> cases = {
      {{55, 8}, "", "Control+C"},
      {{54, 9}, "", "Control+V"},
      {{55, 56, 6}, "", "Control+Shift+Z"},
      {{59, 8}, "", "Control+C"},
      {{58, 14}, "", "Alt+E"},
      {{12}, "", "Q"},
      {{36}, "", "Return"},
      {{51}, "", "BackSpace"},
      {{55}, "", "Control"},
      {{12, 55}, "", "Q+Control"},  // not modifiers then a key: key by key
      {{55, 48}, "", "Alt+Tab"},
      {{54, 56, 48}, "", "Alt+Shift+Tab"},
      {{59, 55, 3}, "", "F11"},
      {{55, 59, 3}, "", "F11"},
      {{55, 56, 20}, "", "Print"},
      {{56, 55, 21}, "", "Shift+Print"},
      {{55, 123}, "back", "Alt+Left"},
      {{55, 124}, "forward", "Alt+Right"},
      {{55, 123}, "", "Home"},
      {{55, 124}, "", "End"},
      {{55, 126}, "", "Control+Home"},
      {{55, 125}, "", "Control+End"},
      {{55, 56, 123}, "", "Shift+Home"},
      {{58, 123}, "", "Control+Left"},
      {{58, 56, 124}, "", "Control+Shift+Right"},
      {{55, 49}, "", "Cmd+Space (Spotlight) is not available on this desktop"},
      {{55, 46}, "", "Cmd+M (Minimize) is not available on this desktop"},
      {{55, 4}, "", "Cmd+H (Hide) is not available on this desktop"},
      {{54, 4}, "", "Cmd+H (Hide) is not available on this desktop"},
      {{55, 58, 4}, "", "Cmd+Option+H is not available on this desktop"},
      {{55, 56, 46}, "", "Cmd+Shift+M is not available on this desktop"},
      // Plain Control chords keep their meaning.
      {{59, 4}, "", "Control+H"},
      {{59, 46}, "", "Control+M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MacChordText(c.keys) + " " + c.shortcut);
    auto posted = PostedChord(c.keys, c.shortcut);
    EXPECT_EQ(posted ? ChordText(*posted) : posted.error().Text(), c.want);
  }
}

TEST(PostedChordTest, PostedKeysCarryTheirMacCodes) {
  auto posted = PostedChord(std::vector<uint16_t>{55, 48});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->size(), 2u);
  EXPECT_EQ((*posted)[0].mac_key, 58);  // Alt is Option's key
  EXPECT_EQ((*posted)[1].mac_key, 48);
  auto print = PostedChord(std::vector<uint16_t>{55, 56, 20});
  ASSERT_TRUE(print);
  EXPECT_EQ(print->front().mac_key, kNoMacKey);
  // A code no key stands for posts nothing on X, and says so by keysym 0.
  auto unknown = PostedChord(std::vector<uint16_t>{0xFFFF});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->front().keysym, 0u);
}

}  // namespace
}  // namespace desktop
