#include "imaging/strip_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/jpeg.h"
#include "test_pictures.h"

namespace imaging {
namespace {

using testpictures::PhotoFrame;
using testpictures::Random;
using testpictures::ScreenFrame;

ImageView View(const capture::Frame& f) { return FrameView(f).value(); }

std::vector<uint8_t> Reference(const capture::Frame& f, int quality = 50) {
  auto jpeg = encodeJPEGWithRestarts(View(f), quality);
  EXPECT_TRUE(jpeg) << jpeg.error().Text();
  return jpeg.value_or(std::vector<uint8_t>{});
}

// Rows [from, to) of `frame` take the pixels of `other` (same size) and the version `v`.
void Replace(capture::Frame& frame, std::vector<uint64_t>& versions, const capture::Frame& other,
             int from, int to, uint64_t v) {
  const size_t row = frame.Stride == 0 ? size_t(frame.Width) * 4 : size_t(frame.Stride);
  std::memcpy(frame.Pixels.data() + from * row, other.Pixels.data() + from * row,
              (to - from) * row);
  std::fill(versions.begin() + from, versions.begin() + to, v);
}

// The whole-frame encoding without restart markers is TurboJPEG's own: the strips use the
// settings of the other encodings.
TEST(StripJPEGTest, WholeFrameSettingsAreTurboJPEGs) {
  const auto frame = ScreenFrame(333, 250);
  for (int quality : {50, 97}) {
    SCOPED_TRACE(quality);
    auto mine = encodeJPEGWithRestarts(View(frame), quality, false);
    auto turbo = encodeJPEG(View(frame), quality);
    ASSERT_TRUE(mine && turbo);
    EXPECT_EQ(*mine, *turbo);
  }
}

// Every frame of a stream is byte for byte the whole-frame encoding with a restart marker
// every MCU row, and only strips with changed rows are encoded again.
TEST(StripJPEGTest, StripsAssembleTheWholeFrameEncodingAndOnlyChangedStripsAreEncoded) {
  struct Change {
    const char* what;
    int from, to;  // rows; negative counts from the bottom
    int strips;    // encoded anew
  };
  struct Size {
    int width, height, stride;
  };
  for (const Size size :
       {Size{1920, 1080, 0}, Size{333, 250, 0}, Size{100, 7, 0}, Size{50, 40, 50 * 4 + 12}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int h = size.height;
    const int strips = (h + kStripRows - 1) / kStripRows;
    auto frame = ScreenFrame(size.width, h, size.stride, 1);
    const auto other = ScreenFrame(size.width, h, size.stride, 2);
    std::vector<uint64_t> versions(h, 1);
    StripJPEGEncoder encoder(50, 2);

    auto first = encoder.Encode(View(frame), versions);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, Reference(frame));
    EXPECT_EQ(encoder.StripsEncoded(), uint64_t(strips));

    uint64_t v = 1;
    for (const Change c :
         {Change{"nothing", 0, 0, 0}, Change{"top rows", 0, 3, 1}, Change{"bottom row", -1, 0, 1},
          Change{"both sides of a strip edge", 15, 17, 2}, Change{"last row of a strip", 15, 16, 1},
          Change{"everywhere", 0, h, strips}}) {
      const int from = std::clamp(c.from < 0 ? h + c.from : c.from, 0, h);
      const int to = std::clamp(c.to <= 0 && c.from < 0 ? h : c.to, from, h);
      SCOPED_TRACE(c.what);
      // Shapes too small for the case change what they can.
      const int expect =
          std::min(c.strips, to > from ? (to - 1) / kStripRows - from / kStripRows + 1 : 0);
      ++v;
      Replace(frame, versions, v % 2 ? ScreenFrame(size.width, h, size.stride, 1) : other, from, to,
              v);
      const uint64_t before = encoder.StripsEncoded();
      auto jpeg = encoder.Encode(View(frame), versions);
      ASSERT_TRUE(jpeg) << jpeg.error().Text();
      EXPECT_EQ(*jpeg, Reference(frame));
      EXPECT_EQ(encoder.StripsEncoded() - before, uint64_t(expect));
    }
  }
}

TEST(StripJPEGTest, ASizeChangeOrUnknownRowsEncodeEveryStripAnew) {
  StripJPEGEncoder encoder(50, 1);
  auto big = ScreenFrame(640, 400, 0, 1);
  std::vector<uint64_t> versions(400, 5);
  ASSERT_TRUE(encoder.Encode(View(big), versions));

  // Another size with the same row numbers: nothing of the old strips may show.
  auto small = ScreenFrame(320, 200, 0, 3);
  const uint64_t before = encoder.StripsEncoded();
  auto jpeg = encoder.Encode(View(small), std::vector<uint64_t>(200, 5));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, Reference(small));
  EXPECT_EQ(encoder.StripsEncoded() - before, 13u);

  // Without row numbers every strip counts as changed, twice in a row.
  for (int i = 0; i < 2; ++i) {
    const uint64_t was = encoder.StripsEncoded();
    jpeg = encoder.Encode(View(small), {});
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(*jpeg, Reference(small));
    EXPECT_EQ(encoder.StripsEncoded() - was, 13u);
  }
  // And back to the first size: all anew, the old bytes are gone.
  jpeg = encoder.Encode(View(big), versions);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, Reference(big));
}

// A frame with a change number for each 16x16 tile, painted over from other pictures.
struct TiledFrame {
  TiledFrame(capture::Frame f) : frame(std::move(f)), cols((frame.Width + 15) / 16) {
    tiles.assign(size_t(cols) * ((frame.Height + 15) / 16), 1);
  }
  // Pixels [x0, x1) × [y0, y1) (cut to the frame) from `source` (same size and stride); the
  // tiles they touch get the number `v`.
  void Paint(const capture::Frame& source, int x0, int y0, int x1, int y1, uint64_t v) {
    x0 = std::clamp(x0, 0, frame.Width), x1 = std::clamp(x1, x0, frame.Width);
    y0 = std::clamp(y0, 0, frame.Height), y1 = std::clamp(y1, y0, frame.Height);
    if (x0 == x1 || y0 == y1) return;
    const size_t row = frame.Stride == 0 ? size_t(frame.Width) * 4 : size_t(frame.Stride);
    for (int y = y0; y < y1; ++y)
      std::memcpy(frame.Pixels.data() + y * row + x0 * 4, source.Pixels.data() + y * row + x0 * 4,
                  size_t(x1 - x0) * 4);
    for (int ty = y0 / 16; ty <= (y1 - 1) / 16; ++ty)
      for (int tx = x0 / 16; tx <= (x1 - 1) / 16; ++tx) tiles[size_t(ty) * cols + tx] = v;
  }

  capture::Frame frame;
  int cols;
  std::vector<uint64_t> tiles;
};

// Changes at the grain of tiles: every frame is the whole-frame encoding, through a strip's
// first partial change (its MCUs found in libjpeg's whole-strip bits) and the later ones
// (fresh MCUs spliced between kept bits).
TEST(StripJPEGTest, TileChangesAssembleTheWholeFrameEncoding) {
  struct Change {
    const char* what;
    int x0, y0, x1, y1;  // negative: from the right or bottom edge
  };
  const Change changes[] = {
      {"nothing", 0, 0, 0, 0},
      {"top left pixel", 0, 0, 1, 1},
      {"top edge", 40, 0, 90, 3},
      {"bottom edge", 20, -2, 60, 0},
      {"left edge", 0, 30, 5, 70},
      {"right edge", -3, 10, 0, 50},
      {"bottom right corner", -1, -1, 0, 0},
      {"both sides of a strip edge", 50, 15, 70, 17},
      {"both sides of an MCU column edge", 15, 40, 17, 41},
      {"two changes in one strip", 3, 33, 9, 40},  // with the next one
      {"", 70, 34, 120, 36},
      {"a window", 30, 20, 130, 90},
      {"everywhere", 0, 0, -0, -0},
  };
  struct Size {
    int width, height, stride;
  };
  for (const Size size : {Size{333, 250, 0}, Size{100, 7, 0}, Size{200, 40, 200 * 4 + 12},
                          Size{16, 16, 0}, Size{1920, 1080, 0}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int w = size.width, h = size.height;
    TiledFrame scene(PhotoFrame(w, h, size.stride, 1));
    const capture::Frame pictures[] = {PhotoFrame(w, h, size.stride, 2),
                                       ScreenFrame(w, h, size.stride, 3)};
    StripJPEGEncoder encoder(50, 2);
    auto jpeg = encoder.EncodeTiles(View(scene.frame), scene.tiles);
    ASSERT_TRUE(jpeg) << jpeg.error().Text();
    EXPECT_EQ(*jpeg, Reference(scene.frame));
    uint64_t v = 1;
    for (int round = 0; round < 2; ++round) {
      for (const Change& c : changes) {
        SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
        const auto edge = [](int at, int end, bool fromEnd) { return fromEnd ? end + at : at; };
        const bool everywhere = std::string(c.what) == "everywhere";
        const int x0 = edge(c.x0, w, c.x0 < 0), y0 = edge(c.y0, h, c.y0 < 0);
        const int x1 = everywhere ? w : edge(c.x1, w, c.x1 < 0 || (c.x1 == 0 && c.x0 < 0));
        const int y1 = everywhere ? h : edge(c.y1, h, c.y1 < 0 || (c.y1 == 0 && c.y0 < 0));
        ++v;
        scene.Paint(pictures[v % 2], x0, y0, x1, y1, v);
        jpeg = encoder.EncodeTiles(View(scene.frame), scene.tiles);
        ASSERT_TRUE(jpeg) << jpeg.error().Text();
        ASSERT_EQ(*jpeg, Reference(scene.frame));
      }
    }
  }
}

// Small random rectangles over a photo-like picture, now and then a big one, frame after
// frame against the whole-frame encoding: the cached bits, their shifts and the DC
// predictors must stay right whatever came before.
TEST(StripJPEGTest, RandomChangesStayTheWholeFrameEncoding) {
  const int w = 1000, h = 600;
  TiledFrame scene(PhotoFrame(w, h, 0, 11));
  const capture::Frame pictures[] = {PhotoFrame(w, h, 0, 12), PhotoFrame(w, h, 0, 13),
                                     ScreenFrame(w, h, 0, 14)};
  Random r(2024);
  StripJPEGEncoder encoder(50, 3);
  uint64_t v = 1;
  for (int n = 0; n < 300; ++n) {
    const int rects = 1 + r.Below(3);
    ++v;
    for (int k = 0; k < rects; ++k) {
      const bool big = r.Below(12) == 0;
      const int rw = 1 + r.Below(big ? w : 60), rh = 1 + r.Below(big ? h : 40);
      const int x = r.Below(w), y = r.Below(h);
      scene.Paint(pictures[r.Below(3)], x, y, x + rw, y + rh, v);
    }
    auto jpeg = encoder.EncodeTiles(View(scene.frame), scene.tiles);
    ASSERT_TRUE(jpeg) << jpeg.error().Text();
    ASSERT_EQ(*jpeg, Reference(scene.frame)) << "frame " << n;
  }
  EXPECT_GT(encoder.MCUsCoded(), 0u);
}

// A message keeps the pieces of its frame while the encoder goes on: strips that change
// later, spliced or whole, or after a size change, get new buffers instead of being rewritten
// under a reader that still sends the old ones.
TEST(StripJPEGTest, HeldPiecesKeepTheirFramesBytes) {
  TiledFrame scene(PhotoFrame(320, 96, 0, 1));
  const capture::Frame pictures[] = {PhotoFrame(320, 96, 0, 2), ScreenFrame(320, 96, 0, 3)};
  StripJPEGEncoder encoder(50, 2);
  std::vector<std::pair<JPEGPieces, std::vector<uint8_t>>> held;  // pieces, and what they were
  auto encode = [&](const capture::Frame& f, std::span<const uint64_t> tiles) {
    auto pieces = encoder.EncodeTilesPieces(View(f), tiles);
    ASSERT_TRUE(pieces) << pieces.error().Text();
    auto joined = pieces->Joined();
    ASSERT_EQ(joined, Reference(f));
    held.emplace_back(*std::move(pieces), std::move(joined));
  };
  encode(scene.frame, scene.tiles);
  uint64_t v = 1;
  for (const auto& [x0, y0, x1, y1] : {std::array{40, 20, 44, 22}, std::array{41, 21, 60, 30},
                                       std::array{0, 0, 320, 96}, std::array{100, 50, 300, 90}}) {
    ++v;
    scene.Paint(pictures[v % 2], x0, y0, x1, y1, v);
    encode(scene.frame, scene.tiles);
  }
  const auto smaller = PhotoFrame(160, 64, 0, 4);
  encode(smaller, {});
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].first.Joined(), held[i].second) << "the pieces of frame " << i << " changed";
  }
}

// A change inside one MCU brings that MCU and the one after it anew, nothing else of its
// strip; at the right edge only the MCU itself.
TEST(StripJPEGTest, AChangeInsideOneMCUCodesOnlyItAndTheNext) {
  TiledFrame scene(PhotoFrame(640, 480, 0, 1));
  const capture::Frame other = PhotoFrame(640, 480, 0, 2);
  StripJPEGEncoder encoder(50, 2);
  ASSERT_TRUE(encoder.EncodeTiles(View(scene.frame), scene.tiles));
  struct Step {
    const char* what;
    int x, y;
    uint64_t mcus;
  };
  uint64_t v = 1;
  for (const Step step :
       {Step{"the strip's first partial change", 100, 170, 2},
        Step{"the same MCU again", 101, 171, 2}, Step{"another MCU of that strip", 20, 165, 2},
        Step{"its last MCU", 630, 172, 1}}) {
    SCOPED_TRACE(step.what);
    scene.Paint(other, step.x, step.y, step.x + 3, step.y + 2, ++v);
    const uint64_t strips = encoder.StripsEncoded(), mcus = encoder.MCUsCoded();
    auto jpeg = encoder.EncodeTiles(View(scene.frame), scene.tiles);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(*jpeg, Reference(scene.frame));
    EXPECT_EQ(encoder.StripsEncoded() - strips, 1u);
    EXPECT_EQ(encoder.MCUsCoded() - mcus, step.mcus);
  }
}

// Tile numbers that cannot be trusted make every MCU new: no stale bytes.
TEST(StripJPEGTest, TileNumbersThatDoNotFitEncodeEveryMCUAnew) {
  const int w = 320, h = 200;
  const capture::Frame other = PhotoFrame(w, h, 0, 2);
  struct Case {
    const char* what;
    // Makes the numbers given with a frame whose tile 0 and tile 30 were painted over.
    std::vector<uint64_t> (*numbers)(const std::vector<uint64_t>& before);
  };
  for (const Case c : {
           Case{"one number short",
                [](const std::vector<uint64_t>& before) {
                  return std::vector<uint64_t>(before.begin(), before.end() - 1);
                }},
           Case{"none", [](const std::vector<uint64_t>&) { return std::vector<uint64_t>{}; }},
           // Another numbering: tile 0 went back, tile 30 happens to keep its number.
           Case{"a number that goes back",
                [](const std::vector<uint64_t>& before) {
                  auto now = before;
                  now[0] = 1;
                  return now;
                }},
       }) {
    SCOPED_TRACE(c.what);
    TiledFrame scene(PhotoFrame(w, h, 0, 1));
    StripJPEGEncoder encoder(50, 1);
    // Every strip changed in part before, so that splicing would be possible.
    for (uint64_t v = 2; v < 5; ++v) {
      for (int y = 0; y < h; y += 16)
        scene.Paint(v % 2 ? other : PhotoFrame(w, h, 0, 1), 0, y, 1, y + 1, v);
      ASSERT_TRUE(encoder.EncodeTiles(View(scene.frame), scene.tiles));
    }
    const auto before = scene.tiles;
    scene.Paint(PhotoFrame(w, h, 0, 7), 0, 0, 16, 16, 9);
    scene.Paint(PhotoFrame(w, h, 0, 7), 16 * 30 % w, 16 * (30 / (w / 16)), 16 * 30 % w + 16,
                16 * (30 / (w / 16)) + 16, 9);
    const uint64_t was = encoder.StripsEncoded();
    auto jpeg = encoder.EncodeTiles(View(scene.frame), c.numbers(before));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(*jpeg, Reference(scene.frame));
    EXPECT_EQ(encoder.StripsEncoded() - was, uint64_t((h + 15) / 16));
  }
}

TEST(StripJPEGTest, AnEmptyImageIsAnError) {
  StripJPEGEncoder encoder(50, 0);
  auto jpeg = encoder.Encode(ImageView{0, 10, 0, nullptr}, {});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().Text().starts_with("JPEG encode: ")) << jpeg.error().Text();
}

}  // namespace
}  // namespace imaging
