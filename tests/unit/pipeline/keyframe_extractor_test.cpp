#include "pipeline/keyframe_extractor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "imaging/jpeg.h"
#include "paged_rows.h"

namespace pipeline {
namespace {

// A packed width × height picture of one colour (B, G, R, A).
std::vector<uint8_t> Solid(int width, int height, uint8_t b, uint8_t g = 0, uint8_t r = 0,
                           uint8_t a = 255) {
  std::vector<uint8_t> px(size_t(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

// Bytes that cannot be read at all: a read of any of them ends the test.
class Unreadable {
 public:
  explicit Unreadable(size_t size) : size_(size) {
    base_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~Unreadable() { munmap(base_, size_); }
  std::span<const uint8_t> span() const { return {static_cast<const uint8_t*>(base_), size_}; }

 private:
  size_t size_;
  void* base_;
};

constexpr int kW = 10;
constexpr int kH = 10;  // 100 pixels: one pixel is a change of 0.01
constexpr double kT0 = 1000;

struct Extractor {
  base::LogCapture log;
  KeyframeExtractor ex{DefaultKeyframeConfig()};
  std::optional<Keyframe> Process(const std::vector<uint8_t>& px, double ts, int64_t frameNo = 1,
                                  int w = kW, int h = kH, int stride = 0) {
    return ex.ProcessFrame(px, w, h, stride, frameNo, ts);
  }
};

TEST(KeyframeExtractor, FirstFrameIsInitialAndWrittenInItsOrder) {
  Extractor e;
  auto kf = e.Process(Solid(kW, kH, 1), 12.5, 7);
  ASSERT_TRUE(kf);
  EXPECT_EQ(base::json::Dump(ToJSON(*kf)),
            R"({"frame_no":7,"timestamp":12.5,"change_ratio":1,"trigger_reason":"initial",)"
            R"("metadata":{"height":10,"keyframe_id":1,"total_frames_seen":1,"width":10}})");
  EXPECT_TRUE(kf->ThumbnailJPEG);
  EXPECT_TRUE(e.log.Contains("[Keyframe] #1: frame=7 change=1.000 reason=initial"));
}

TEST(KeyframeExtractor, TimeAndChangeAgainstTheLastKeyframe) {
  // Each case: after an initial keyframe at kT0, one frame with `changed` of 100 pixels
  // flipped, `after` ms later.
  struct Case {
    const char* name;
    double afterMs;
    int changed;
    const char* reason;  // null: no keyframe
  } cases[] = {
      {"within the minimum interval, all changed", 499.9, 100, nullptr},
      {"at the minimum interval", 500, 100, kReasonThreshold},
      {"just below the threshold", 1000, 4, nullptr},
      {"exactly at the threshold", 1000, 5, kReasonThreshold},
      {"still screen before the maximum interval", 29999, 0, nullptr},
      {"still screen at the maximum interval", 30000, 0, kReasonMaxInterval},
      {"small change at the maximum interval", 30000, 2, kReasonMaxInterval},
      {"timestamp before the last keyframe", -1000, 100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extractor e;
    auto px = Solid(kW, kH, 10);
    ASSERT_TRUE(e.Process(px, kT0));
    for (int i = 0; i < c.changed; ++i) px[size_t(i) * 4 + 1] = 200;
    auto kf = e.Process(px, kT0 + c.afterMs / 1000, 2);
    if (c.reason == nullptr) {
      EXPECT_FALSE(kf);
      EXPECT_EQ(e.ex.Stats()["total_keyframes"], 1);
      continue;
    }
    ASSERT_TRUE(kf);
    EXPECT_EQ(kf->TriggerReason, c.reason);
    EXPECT_DOUBLE_EQ(kf->ChangeRatio, c.changed / 100.0);
    EXPECT_EQ(kf->Metadata.at("keyframe_id"), 2);
    EXPECT_EQ(kf->Metadata.at("total_frames_seen"), 2);
  }
}

TEST(KeyframeExtractor, DriftIsMeasuredAgainstTheKeyframeNotThePreviousFrame) {
  Extractor e;
  auto px = Solid(kW, kH, 10);
  ASSERT_TRUE(e.Process(px, kT0));
  for (int step = 0; step < 4; ++step) {  // one pixel a second: 1..4 %
    px[size_t(step) * 4] = 250;
    EXPECT_FALSE(e.Process(px, kT0 + 1 + step));
  }
  px[4 * 4] = 250;
  auto kf = e.Process(px, kT0 + 5);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 0.05);
}

// Before the maximum interval the count may stop once the pixels left cannot reach the
// threshold; a keyframe that needs the very last of them, every one, is still found, and a
// ratio that is shown is always the whole count. The threshold here takes 10 of 100 pixels.
TEST(KeyframeExtractor, AKeyframeThatNeedsTheLastPixelsIsFound) {
  struct Case {
    const char* name;
    double afterMs;
    int changed;  // pixels of the last row, from its end
    bool rowNumbers;
    const char* reason;  // null: no keyframe
  } cases[] = {
      {"the whole last row", 1000, 10, false, kReasonThreshold},
      {"one pixel short", 1000, 9, false, nullptr},
      {"the last row, told by row numbers", 1000, 10, true, kReasonThreshold},
      {"one short, told by row numbers", 1000, 9, true, nullptr},
      {"a few at the maximum interval", 30000, 3, false, kReasonMaxInterval},
      {"a few at the maximum interval, row numbers", 30000, 3, true, kReasonMaxInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto cfg = DefaultKeyframeConfig();
    cfg.ChangeThreshold = 0.1;
    KeyframeExtractor ex(cfg);
    auto px = Solid(kW, kH, 10);
    std::vector<uint64_t> rows(kH, 1);
    ASSERT_TRUE(ex.ProcessFrame(px, kW, kH, 0, 1, kT0, {rows, 1}));
    for (int i = 0; i < c.changed; ++i) px[px.size() - 4 * size_t(i + 1)] = 200;
    rows.back() = 2;
    const RowChanges told = c.rowNumbers ? RowChanges{rows, 2} : RowChanges{};
    auto kf = ex.ProcessFrame(px, kW, kH, 0, 2, kT0 + c.afterMs / 1000, told);
    if (c.reason == nullptr) {
      EXPECT_FALSE(kf);
      continue;
    }
    ASSERT_TRUE(kf);
    EXPECT_EQ(kf->TriggerReason, c.reason);
    EXPECT_DOUBLE_EQ(kf->ChangeRatio, c.changed / 100.0);
  }
}

TEST(KeyframeExtractor, ChannelDifferences) {
  struct Case {
    int channel;
    int delta;
    bool changed;
  } cases[] = {{0, 20, false}, {0, 21, true},   {1, -21, true},
               {2, 21, true},  {2, -20, false}, {3, 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " delta " << c.delta);
    Extractor e;
    auto px = Solid(kW, kH, 100, 100, 100, 40);
    ASSERT_TRUE(e.Process(px, kT0));
    for (size_t i = 0; i < 10; ++i)
      px[i * 4 + c.channel] = uint8_t(px[i * 4 + c.channel] + c.delta);
    auto kf = e.Process(px, kT0 + 1);
    EXPECT_EQ(kf.has_value(), c.changed);
  }
}

TEST(KeyframeExtractor, WithinTheMinimumIntervalNoPixelIsRead) {
  Extractor e;
  ASSERT_TRUE(e.Process(Solid(kW, kH, 1), kT0));
  Unreadable pixels(size_t(kW) * kH * 4);
  // Reading these bytes would end the test with a fault.
  EXPECT_FALSE(e.ex.ProcessFrame(pixels.span(), kW, kH, 0, 2, kT0 + 0.4));
  EXPECT_EQ(e.ex.Stats()["total_frames"], 2);
}

// Rows the capture road says did not change since the last keyframe are neither compared
// nor copied (they are unreadable here), and the keyframe copy is still the whole picture.
TEST(KeyframeExtractor, RowsUnchangedSinceTheKeyframeAreNotRead) {
  constexpr int kRows = 8;
  const int width = testsupport::PagedRows::Width();
  const double total = double(width) * kRows;
  Extractor e;
  testsupport::PagedRows first(kRows, 10);
  std::vector<uint64_t> versions(kRows, 3);
  ASSERT_TRUE(e.ex.ProcessFrame(first.Bytes(), width, kRows, 0, 1, kT0, {versions, 3}));

  testsupport::PagedRows second(kRows, 10);
  std::memset(second.Row(1), 250, testsupport::PagedRows::RowBytes());
  std::memset(second.Row(4), 250, testsupport::PagedRows::RowBytes() / 2);
  versions[1] = versions[4] = 6;
  for (int y : {0, 2, 3, 5, 6, 7}) second.Hide(y);
  auto kf = e.ex.ProcessFrame(second.Bytes(), width, kRows, 0, 2, kT0 + 1, {versions, 6});
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 1.5 * width / total);

  // Without row numbers every row is compared with the copy, which must be the second frame.
  auto px = Solid(width, kRows, 10);
  std::memset(px.data() + 1 * testsupport::PagedRows::RowBytes(), 250,
              testsupport::PagedRows::RowBytes());
  std::memset(px.data() + 4 * testsupport::PagedRows::RowBytes(), 250,
              testsupport::PagedRows::RowBytes() / 2);
  EXPECT_FALSE(e.Process(px, kT0 + 2, 3, width, kRows));
  std::memset(px.data(), 99, testsupport::PagedRows::RowBytes());
  kf = e.Process(px, kT0 + 3, 4, width, kRows);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, width / total);
}

// Tiles the capture road says did not change since the last keyframe are neither compared
// nor copied either. Each picture row is two pages here; the right halves (tiles 64–127 of
// a row) are unreadable, and the row numbers, which say whole rows changed, are not used.
TEST(KeyframeExtractor, TilesUnchangedSinceTheKeyframeAreNotRead) {
  constexpr int kRows = 32;  // two tile rows
  const int width = 2 * testsupport::PagedRows::Width();
  const size_t half = testsupport::PagedRows::RowBytes();
  const double total = double(width) * kRows;
  const size_t across = size_t(width) / 16;
  base::LogCapture log;
  auto cfg = DefaultKeyframeConfig();
  cfg.ChangeThreshold = 0.0005;
  KeyframeExtractor ex(cfg);
  testsupport::PagedRows first(2 * kRows, 10);
  std::vector<uint64_t> rows(kRows, 3), tiles(2 * across, 3);
  ASSERT_TRUE(ex.ProcessFrame(first.Bytes(), width, kRows, 0, 1, kT0, {rows, 3, tiles}));

  testsupport::PagedRows second(2 * kRows, 10);
  std::memset(second.Row(2 * 5) + 16 * 4, 250, 32 * 4);  // row 5, tiles 1 and 2
  std::memset(second.Row(2 * 20), 250, 8 * 4);           // row 20, tile 0 of the second row
  rows[5] = rows[20] = 6;
  tiles[1] = tiles[2] = tiles[across] = 6;
  for (int y = 0; y < kRows; ++y) second.Hide(2 * y + 1);
  auto kf = ex.ProcessFrame(second.Bytes(), width, kRows, 0, 2, kT0 + 1, {rows, 6, tiles});
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 40 / total);

  // Without numbers every pixel is compared with the copy, which must be the second frame.
  auto px = Solid(width, kRows, 10);
  std::memset(px.data() + 5 * 2 * half + 16 * 4, 250, 32 * 4);
  std::memset(px.data() + 20 * 2 * half, 250, 8 * 4);
  std::memset(px.data(), 99, 4 * 2 * half);  // rows 0–3
  kf = ex.ProcessFrame(px, width, kRows, 0, 3, kT0 + 2);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 4 * width / total);
}

// Numbers that cannot be related to the keyframe's are not trusted: tiles that do not fit
// fall back to the rows, rows that do not fit to every row. Rows 0 and 9 changed; the rows
// say row 0 did, the tile (one covers the picture) that nothing did.
TEST(KeyframeExtractor, NumbersThatDoNotFitAreIgnored) {
  struct Case {
    const char* name;
    size_t rows;
    size_t keyframeTiles;
    size_t tiles;
    uint64_t frameNo;
    double ratio;
  } cases[] = {
      {"one row number short", kH - 1, 0, 0, 9, 0.2},
      {"an earlier frame", kH, 1, 1, 4, 0.2},
      {"one tile number too many", kH, 1, 2, 9, 0.1},
      {"a keyframe without tile numbers", kH, 0, 1, 9, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extractor e;
    const std::vector<uint64_t> keyframeRows(kH, 5), keyframeTiles(c.keyframeTiles, 5);
    ASSERT_TRUE(
        e.ex.ProcessFrame(Solid(kW, kH, 1), kW, kH, 0, 1, kT0, {keyframeRows, 5, keyframeTiles}));
    auto px = Solid(kW, kH, 1);
    for (int i = 0; i < kW; ++i) px[size_t(i) * 4] = px[size_t((kH - 1) * kW + i) * 4] = 200;
    std::vector<uint64_t> rows(c.rows, 4);
    if (!rows.empty()) rows[0] = 6;
    const std::vector<uint64_t> tiles(c.tiles, 4);
    auto kf = e.ex.ProcessFrame(px, kW, kH, 0, 2, kT0 + 1, {rows, c.frameNo, tiles});
    ASSERT_TRUE(kf);
    EXPECT_DOUBLE_EQ(kf->ChangeRatio, c.ratio);
  }
}

// Pixels lent to an extractor with an owner. Letting the owner go overwrites them, as a
// capture buffer handed out again would be, so that bytes read after that show as a change.
class Lender {
 public:
  struct Loan {
    std::span<const uint8_t> pixels;
    std::shared_ptr<const void> owner;
  };
  Loan Lend(std::vector<uint8_t> px) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(px));
    lent_.push_back(bytes);
    ++*held_;
    std::shared_ptr<const void> owner(bytes.get(), [bytes, held = held_](const void*) {
      std::fill(bytes->begin(), bytes->end(), 0x77);
      --*held;
    });
    return {*bytes, std::move(owner)};
  }
  // Owners not let go yet.
  int Held() const { return *held_; }

 private:
  std::vector<std::shared_ptr<std::vector<uint8_t>>> lent_;  // the bytes outlive their owners
  std::shared_ptr<int> held_ = std::make_shared<int>(0);
};

// Keyframes held through their owner and keyframes copied, in any order, measure what an
// extractor fed only copies measures; only the last keyframe's owner is held. After a held
// keyframe the copy is stale, so a copied one must be copied whole, not just its changed rows.
TEST(KeyframeExtractor, HeldAndCopiedKeyframesMeasureAlike) {
  struct Step {
    std::vector<uint8_t> px;
    int height;
    std::vector<uint64_t> versions;  // empty: not told
    uint64_t captureNo;
    double ts;
  };
  std::vector<Step> steps;
  {
    auto px = Solid(kW, kH, 10);
    std::vector<uint64_t> versions(kH, 1);
    uint64_t no = 1;
    auto paint = [&](std::initializer_list<int> rows, uint8_t value) {
      ++no;
      for (int y : rows) {
        std::fill_n(px.begin() + std::ptrdiff_t(y * kW * 4), kW * 4, value);
        versions[size_t(y)] = no;
      }
    };
    auto add = [&](double ts, bool told = true) {
      steps.push_back({px, kH, told ? versions : std::vector<uint64_t>{}, no, kT0 + ts});
    };
    add(0);                       // initial
    paint({0, 1, 2, 3, 4}, 200);  //
    add(1);                       // 0.5
    paint({9}, 90);               //
    add(2);                       // 0.1, only row 9 told changed
    paint({0, 1, 2, 3, 4}, 10);   //
    add(3);                       // 0.5 against the keyframe before
    paint({5}, 60);               //
    add(3.2);                     // not examined
    add(4, false);                // 0.1, every row compared
    paint({6, 7}, 60);            //
    add(5);                       // 0.2 (the keyframe had no numbers)
    paint({8}, 60);               //
    add(6);                       // 0.1
    add(7);                       // 0, no keyframe
    add(40, false);               // max_interval
    auto taller = Solid(kW, kH + 1, 10);
    steps.push_back({taller, kH + 1, {}, ++no, kT0 + 41});  // a size change
    taller[0] = 250;
    steps.push_back({taller, kH + 1, {}, ++no, kT0 + 72});  // max_interval, 1/110
  }
  struct Case {
    const char* name;
    std::vector<bool> lent;  // repeated over the steps
  } cases[] = {
      {"all copied", {false}},
      {"all lent", {true}},
      {"lent, copied in turn", {true, false}},
      {"copied, lent in turn", {false, true}},
      {"two lent, one copied", {true, true, false}},
      {"one lent, two copied", {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lender lender;
    Extractor mine, copies;
    bool heldKeyframe = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      const Step& st = steps[i];
      const RowChanges rows{st.versions, st.captureNo};
      auto want = copies.ex.ProcessFrame(st.px, kW, st.height, 0, int64_t(i), st.ts, rows);
      const bool lend = c.lent[i % c.lent.size()];
      std::optional<Keyframe> got;
      if (lend) {
        auto loan = lender.Lend(st.px);
        got = mine.ex.ProcessFrame(loan.pixels, kW, st.height, 0, int64_t(i), st.ts, rows,
                                   std::move(loan.owner));
      } else {
        got = mine.ex.ProcessFrame(st.px, kW, st.height, 0, int64_t(i), st.ts, rows);
      }
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        EXPECT_EQ(base::json::Dump(ToJSON(*got)), base::json::Dump(ToJSON(*want)));
        EXPECT_EQ(*got->ThumbnailJPEG, *want->ThumbnailJPEG);
        heldKeyframe = lend;
      }
      EXPECT_EQ(lender.Held(), heldKeyframe ? 1 : 0);
    }
    EXPECT_EQ(mine.ex.Stats(), copies.ex.Stats());
  }
}

// A held keyframe stays what later frames are compared with after its lender has let go of
// it, until the next keyframe takes its place.
TEST(KeyframeExtractor, AHeldKeyframeOutlivesItsLendersReference) {
  Lender lender;
  Extractor e;
  {
    auto loan = lender.Lend(Solid(kW, kH, 10));
    ASSERT_TRUE(e.ex.ProcessFrame(loan.pixels, kW, kH, 0, 1, kT0, {}, std::move(loan.owner)));
  }
  EXPECT_EQ(lender.Held(), 1);
  EXPECT_FALSE(e.Process(Solid(kW, kH, 10), kT0 + 1, 2));
  auto kf = e.Process(Solid(kW, kH, 10), kT0 + 31, 3);
  ASSERT_TRUE(kf);
  EXPECT_EQ(kf->TriggerReason, kReasonMaxInterval);
  EXPECT_EQ(kf->ChangeRatio, 0);
  EXPECT_EQ(lender.Held(), 0);  // the copy took its place
}

TEST(KeyframeExtractor, ASizeChangeIsAWholeChange) {
  Extractor e;
  ASSERT_TRUE(e.Process(Solid(kW, kH, 1), kT0));
  EXPECT_FALSE(e.Process(Solid(kW + 1, kH, 1), kT0 + 0.2, 2, kW + 1, kH));
  auto kf = e.Process(Solid(kW, kH + 1, 1), kT0 + 0.5, 3, kW, kH + 1);
  ASSERT_TRUE(kf);
  EXPECT_EQ(kf->TriggerReason, kReasonThreshold);
  EXPECT_EQ(kf->ChangeRatio, 1);
  EXPECT_EQ(kf->Metadata.at("height"), kH + 1);
}

// Rows 4 pixels wide, 32 bytes apart: the padding is not part of the picture.
TEST(KeyframeExtractor, PaddedRowsCompareOnlyTheirPixels) {
  constexpr int w = 4, h = 4, stride = 32;
  auto padded = [&](uint8_t pixel, uint8_t padding) {
    std::vector<uint8_t> px(size_t(stride) * h, padding);
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < w * 4; ++i) px[size_t(y) * stride + i] = pixel;
    return px;
  };
  Extractor e;
  ASSERT_TRUE(e.Process(padded(50, 0), kT0, 1, w, h, stride));
  auto still = e.Process(padded(50, 255), kT0 + 31, 2, w, h, stride);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->ChangeRatio, 0);
  EXPECT_EQ(still->TriggerReason, kReasonMaxInterval);

  auto px = padded(50, 0);
  px[size_t(3) * stride + 3 * 4] = 200;  // the last pixel of the last row
  auto kf = e.Process(px, kT0 + 62, 3, w, h, stride);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 1.0 / 16);
  EXPECT_EQ(kf->TriggerReason, kReasonThreshold);

  // The thumbnail shows the dark pixels, not the white padding.
  auto thumb =
      imaging::decodeJPEG(*e.Process(padded(40, 255), kT0 + 100, 4, w, h, stride)->ThumbnailJPEG);
  ASSERT_TRUE(thumb);
  ASSERT_EQ(thumb->Width, w);
  for (size_t i = 0; i < thumb->Size(); i += 4) EXPECT_LT(thumb->Bytes()[i], 80);
}

TEST(KeyframeExtractor, ShortOrEmptyDataNeverFails) {
  Extractor e;
  ASSERT_TRUE(e.Process(Solid(kW, kH, 1), kT0));
  // Half the bytes: the missing pixels count as unchanged but stay in the denominator.
  auto half = Solid(kW, kH, 1);
  half.resize(half.size() / 2);
  auto kf = e.Process(half, kT0 + 1);
  ASSERT_TRUE(kf);  // a different data length is a whole change
  EXPECT_EQ(kf->ChangeRatio, 1);
  for (size_t i = 0; i < half.size(); i += 4) half[i] = 200;
  kf = e.Process(half, kT0 + 2);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 0.5);
  // Three bytes of a last pixel still count; its alpha byte is past the end.
  half.resize(half.size() + 3, 9);
  ASSERT_TRUE(e.Process(half, kT0 + 3));
  half[half.size() - 3] = 200;
  kf = e.Process(half, kT0 + 33);
  ASSERT_TRUE(kf);
  EXPECT_DOUBLE_EQ(kf->ChangeRatio, 0.01);

  // No pixels at all: a keyframe without a thumbnail, the failure logged.
  Extractor empty;
  kf = empty.Process({}, kT0, 1, 0, 0);
  ASSERT_TRUE(kf);
  EXPECT_FALSE(kf->ThumbnailJPEG);
  EXPECT_TRUE(empty.log.Contains("[Keyframe] thumbnail encode error: "));
  kf = empty.Process({}, kT0 + 31, 2, 0, 0);
  ASSERT_TRUE(kf);
  EXPECT_EQ(kf->ChangeRatio, 0);
  EXPECT_EQ(kf->TriggerReason, kReasonMaxInterval);
}

TEST(KeyframeExtractor, ZeroTimestampIsNow) {
  Extractor e;
  const double before = double(base::UnixSeconds());
  auto kf = e.Process(Solid(kW, kH, 1), 0);
  ASSERT_TRUE(kf);
  EXPECT_GE(kf->Timestamp, before);
  EXPECT_LT(kf->Timestamp, before + 60);
}

TEST(KeyframeExtractor, KeepsTheNewestThousand) {
  Extractor e;
  EXPECT_EQ(base::json::Dump(e.ex.Stats()),
            R"({"buffer_size":0,"capture_ratio":0,"threshold":0.05,"total_frames":0,)"
            R"("total_keyframes":0})");
  EXPECT_TRUE(e.ex.RecentKeyframes(10).empty());

  auto px = Solid(2, 2, 0);
  for (int i = 1; i <= 3; ++i) {
    px[0] = uint8_t(i * 100);
    ASSERT_TRUE(e.Process(px, kT0 + i, i, 2, 2));
  }
  auto three = e.ex.RecentKeyframes(10);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.front().FrameNo, 1);
  EXPECT_EQ(three.back().FrameNo, 3);
  EXPECT_EQ(e.ex.RecentKeyframes(2).front().FrameNo, 2);

  for (int i = 4; i <= 1001; ++i) {
    px[0] = uint8_t(i % 2 * 200);
    ASSERT_TRUE(e.Process(px, kT0 + i, i, 2, 2));
  }
  auto kept = e.ex.RecentKeyframes(5000);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().FrameNo, 2);
  EXPECT_EQ(kept.back().Metadata.at("keyframe_id"), 1001);
  auto stats = e.ex.Stats();
  EXPECT_EQ(stats["buffer_size"], 1000);
  EXPECT_EQ(stats["total_keyframes"], 1001);
  EXPECT_EQ(stats["capture_ratio"], 1.0);
}

TEST(KeyframeExtractor, ThumbnailSizes) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{1920, 1080, 320, 180},
               {1080, 1920, 180, 320},
               {320, 200, 320, 200},
               {1212, 800, 319, 211},
               {640, 2, 320, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Extractor e;
    auto kf = e.Process(Solid(c.w, c.h, 30, 60, 90), kT0, 1, c.w, c.h);
    ASSERT_TRUE(kf && kf->ThumbnailJPEG);
    auto thumb = imaging::decodeJPEG(*kf->ThumbnailJPEG);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->Width, c.tw);
    EXPECT_EQ(thumb->Height, c.th);
  }
}

// One extractor's thumbnails follow its keyframes through changes of size and of data
// length: what a keyframe's data does not reach is black, not an earlier keyframe's.
TEST(KeyframeExtractor, EachThumbnailShowsItsOwnKeyframe) {
  struct Case {
    int w, h;
    uint8_t shade;
    double share;  // of the data given
    int tw, th;
  } cases[] = {
      {1920, 1080, 200, 1, 320, 180}, {1920, 1080, 250, 0.5, 320, 180},
      {1080, 1920, 120, 1, 180, 320}, {320, 200, 220, 1, 320, 200},
      {1920, 1080, 180, 1, 320, 180},
  };
  Extractor e;
  double ts = kT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " share " << c.share);
    auto px = Solid(c.w, c.h, c.shade, c.shade, c.shade);
    px.resize(size_t(double(px.size()) * c.share));
    ts += 31;
    auto kf = e.Process(px, ts, 1, c.w, c.h);
    ASSERT_TRUE(kf && kf->ThumbnailJPEG);
    auto thumb = imaging::decodeJPEG(*kf->ThumbnailJPEG);
    ASSERT_TRUE(thumb);
    ASSERT_EQ(thumb->Width, c.tw);
    ASSERT_EQ(thumb->Height, c.th);
    const auto at = [&](int y) { return int(thumb->Bytes()[size_t(y) * size_t(c.tw) * 4]); };
    EXPECT_NEAR(at(0), c.shade, 8);
    EXPECT_NEAR(at(c.th - 1), c.share < 1 ? 0 : c.shade, 8);
  }
}

}  // namespace
}  // namespace pipeline
