#include "agent/som.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "agent/ui_parser.h"
#include "imaging/jpeg.h"

namespace agent {
namespace {

// Golden rasters are text: a line "W H", then H lines of W pixels; "." is the background,
// "W" white, "a" to "o" the fifteen box colours in order.
constexpr RGBA kBackground{0x20, 0x20, 0x20, 255};
const std::string kGoldenDir = PELKO_AGENT_TESTDATA;

imaging::Image Blank(int width, int height) {
  imaging::Image raster(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = raster.Pixels.get() + (y * width + x) * 4;
      p[0] = kBackground.B, p[1] = kBackground.G, p[2] = kBackground.R, p[3] = kBackground.A;
    }
  return raster;
}

char Key(const uint8_t* p) {
  const RGBA c{p[2], p[1], p[0], p[3]};
  if (c == kBackground) return '.';
  if (c == RGBA{255, 255, 255, 255}) return 'W';
  for (int i = 0; i < int(SoMColors.size()); ++i)
    if (c == parseSoMColor(i)) return char('a' + i);
  return '?';
}

std::string Render(const imaging::Image& raster) {
  std::ostringstream out;
  out << raster.Width << ' ' << raster.Height << '\n';
  for (int y = 0; y < raster.Height; ++y) {
    for (int x = 0; x < raster.Width; ++x)
      out << Key(raster.Pixels.get() + (y * raster.Width + x) * 4);
    out << '\n';
  }
  return out.str();
}

// Compares with the golden file; PELKO_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const imaging::Image& raster, const std::string& name) {
  const std::string path = kGoldenDir + "/" + name;
  const std::string got = Render(raster);
  if (std::getenv("PELKO_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no golden " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name << ", drawn:\n" << got;
}

TEST(SoMColorTest, IdsCycleThroughTheFifteenColours) {
  struct Case {
    int64_t id;
    RGBA want;
  } cases[] = {{0, {0xFF, 0x6B, 0x6B, 255}},
               {14, {0xD7, 0xBD, 0xE2, 255}},
               {15, {0xFF, 0x6B, 0x6B, 255}},
               {16, {0x4E, 0xCD, 0xC4, 255}},
               {7, {0xF7, 0xDC, 0x6F, 255}}};
  for (const auto& c : cases) EXPECT_EQ(parseSoMColor(c.id), c.want) << c.id;
}

TEST(SoMDrawTest, OneMarkWithRoomAboveItsBox) {
  // Outline rows 20, 21, 29, 30 and columns 4, 5, 39, 40; badge (4, 2)-(34, 18) two rows
  // above the box; "[7]" in cells at columns 7, 13 and 19 from row 4.
  imaging::Image raster = Blank(48, 34);
  drawSoMMarks(raster, std::vector<UIElement>{{7, "button", "OK", 4, 20, 40, 30, 1, true}});
  ExpectGolden(raster, "som_id7.txt");
}

TEST(SoMDrawTest, LaterMarksCoverEarlierOnesAndBoxesStopAtTheEdge) {
  // 15 and 16 take the first two colours again; 16 is drawn last and reaches past the
  // right and bottom edges.
  imaging::Image raster = Blank(64, 30);
  drawSoMMarks(raster, std::vector<UIElement>{{15, "tab", "", 2, 20, 30, 26, 1, true},
                                              {16, "link", "", 20, 22, 70, 40, 1, true}});
  ExpectGolden(raster, "som_overlap_edge.txt");
}

TEST(SoMDrawTest, BadgeAtTheTopEdgeOverlapsItsBox) {
  // Top edge 10 leaves no room: the badge covers rows 0 to 16, (1, 0)-(47, 16).
  imaging::Image raster = Blank(56, 24);
  drawSoMMarks(raster, std::vector<UIElement>{{123, "icon", "", 1, 10, 50, 20, 1, true}});
  ExpectGolden(raster, "som_top_edge.txt");
}

TEST(SoMDrawTest, BoxesFarOutsideTheRasterDrawNothingThere) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  imaging::Image raster = Blank(16, 8);
  const std::string before = Render(raster);
  drawSoMMarks(raster, std::vector<UIElement>{{0, "", "", kMax - 1, kMax - 1, kMax, kMax, 1, true},
                                              {1, "", "", -100000, 40, -90000, 50, 1, true},
                                              {kMax, "", "", 100, kMin, 200, kMin + 5, 1, true}});
  EXPECT_EQ(Render(raster), before);
  // A box around the whole raster and far beyond: its outline lies outside.
  drawRect(raster, kMin, kMin, kMax, kMax, parseSoMColor(0), 2);
  EXPECT_EQ(Render(raster), before);
}

TEST(AnnotateSoMTest, MarksTheDecodedScreenshotAndEncodesIt) {
  imaging::Image screen = Blank(48, 34);
  auto jpeg = imaging::encodeJPEG(screen.View(), 95);
  ASSERT_TRUE(jpeg);
  std::vector<UIElement> elements{{7, "button", "OK", 4, 20, 40, 30, 1, true}};
  auto annotated = UIParser::AnnotateSoM(*jpeg, elements);
  ASSERT_TRUE(annotated) << annotated.error().Text();
  auto decoded = imaging::decodeJPEG(*annotated);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->Width, 48);
  ASSERT_EQ(decoded->Height, 34);

  // The same picture as the drawing itself, up to what JPEG loses at quality 80.
  imaging::Image want = Blank(48, 34);
  drawSoMMarks(want, elements);
  double diff = 0;
  for (size_t i = 0; i < want.Size(); ++i)
    if (i % 4 != 3) diff += std::abs(int(want.Pixels[i]) - int(decoded->Pixels[i]));
  EXPECT_LT(diff / (want.Size() * 3 / 4), 12.0);
}

TEST(AnnotateSoMTest, ScreenshotThatIsNoJPEGFails) {
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  auto annotated = UIParser::AnnotateSoM(junk, std::vector<UIElement>{{}});
  ASSERT_FALSE(annotated);
  EXPECT_TRUE(annotated.error().Text().starts_with("decode screenshot: "))
      << annotated.error().Text();
}

}  // namespace
}  // namespace agent
