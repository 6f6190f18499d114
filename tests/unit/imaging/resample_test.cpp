/*
 * Checks the fixed-point Catmull-Rom scaler against the double-precision reference. It also checks
 * that the plain and AVX2 kernels agree byte for byte, that a flat colour comes through exact, and
 * that no read goes past the last source byte. The last test checks that each axis's integer
 * weights sum to 1 << kWeightBits and that nonzero weights point only inside the source.
 */
#include "imaging/resample.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "catmull_rom_reference.h"
#include "guarded_buffer.h"
#include "imaging/resample_kernels.h"
#include "test_pictures.h"

namespace imaging {
namespace {

struct Sizes {
  int sw, sh, dw, dh;
};

// The largest difference of any byte from the double-precision reference.
int maxDifference(const Image& got, const Image& want) {
  EXPECT_EQ(got.Width, want.Width);
  EXPECT_EQ(got.Height, want.Height);
  // Every byte is compared, the fourth of each pixel included, over the reference's size.
  int worst = 0;
  for (size_t i = 0; i < want.Size(); ++i) {
    worst = std::max(worst, std::abs(int(got.Pixels[i]) - int(want.Pixels[i])));
  }
  return worst;
}

TEST(ResampleTest, MatchesTheFloatReferenceWithinTwo) {
  // Each pair runs on a noise frame with 8 bytes of row padding and on a packed screen frame. 3x2
  // and 64x64 to 1x1 put the whole source into one window.
  const Sizes cases[] = {
      {720, 450, 256, 160},    // the 2880 × 1800 -> 1024 × 640 ratio
      {1470, 956, 1024, 665},  // a ratio just above 1.4
      {1025, 7, 1024, 6},      // barely shrunk
      {5000, 3, 1024, 1},      // a thin strip: wide windows, every tap near an edge
      {3, 2, 1, 1},           {64, 64, 1, 1},
  };
  for (const Sizes& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh);
    for (const capture::Frame& f : {testpictures::NoiseFrame(s.sw, s.sh, s.sw * 4 + 8),
                                    testpictures::ScreenFrame(s.sw, s.sh)}) {
      const ImageView v = FrameView(f).value();
      const Image want = reference::Resample(v, s.dw, s.dh);
      // The reference rounds once, at the end, in double precision, so a drift of up to 2 levels
      // per byte is allowed.
      EXPECT_LE(maxDifference(ResampleCatmullRom(v, s.dw, s.dh), want), 2);
    }
  }
}

TEST(ResampleTest, PlainAndVectorKernelsGiveTheSameBytes) {
  // Skipped rather than failed, since the kAVX2 kernel cannot run on such a processor.
  if (!detail::HaveAVX2()) GTEST_SKIP() << "no AVX2 on this processor";
  // The second pair barely changes an odd width and takes the height down to a single row.
  for (const Sizes& s : {Sizes{2880, 1800, 1024, 640}, Sizes{1001, 333, 999, 1}}) {
    const capture::Frame f = testpictures::NoiseFrame(s.sw, s.sh);
    const ImageView v = FrameView(f).value();
    const Image plain = detail::ResampleWith(detail::Kernel::kPlain, v, s.dw, s.dh);
    const Image avx2 = detail::ResampleWith(detail::Kernel::kAVX2, v, s.dw, s.dh);
    ASSERT_TRUE(std::equal(plain.Bytes().begin(), plain.Bytes().end(), avx2.Bytes().begin()));
  }
}

TEST(ResampleTest, KeepsAFlatColourExact) {
  capture::Frame f = testpictures::ScreenFrame(300, 200);
  // Sets every byte of each pixel to one colour; since each window's weights add to one, any
  // rounding drift shows as a changed value.
  for (size_t i = 0; i < f.Pixels.size(); i += 4) {
    f.Pixels[i] = 12;
    f.Pixels[i + 1] = 200;
    f.Pixels[i + 2] = 255;
    f.Pixels[i + 3] = 255;
  }
  const Image out = ResampleCatmullRom(FrameView(f).value(), 97, 61);
  for (size_t i = 0; i < out.Size(); i += 4) {
    ASSERT_EQ(out.Pixels[i], 12);
    ASSERT_EQ(out.Pixels[i + 1], 200);
    ASSERT_EQ(out.Pixels[i + 2], 255);
    ASSERT_EQ(out.Pixels[i + 3], 255);
  }
}

TEST(ResampleTest, ReadsNothingPastTheLastPixel) {
  for (detail::Kernel k : {detail::Kernel::kPlain, detail::Kernel::kAVX2}) {
    const capture::Frame f = testpictures::NoiseFrame(1027, 65);  // no multiple of 32 bytes
    // The last pixel ends right before an inaccessible page, so a read past byte 1027 × 65 × 4 =
    // 267020 crashes the test.
    testing::GuardedBuffer bytes(f.Pixels);
    const Image out =
        detail::ResampleWith(k, ImageView{1027, 65, 1027 * 4, bytes.data()}, 1000, 63);
    EXPECT_EQ(out.Width, 1000);
  }
}

TEST(ResampleTest, AxisWeightsAddUpToOneAndStayInsideTheSource) {
  for (auto [src, dst] : {std::pair{2880, 1024},
                          {1800, 640},
                          {956, 665},
                          {3, 1},
                          {1, 1},
                          {5000, 1},
                          {1025, 1024},
                          {7, 6}}) {
    // With multiple 4 the tap count is padded to a multiple of 4. Padded taps may reach past the
    // source, so Start + Taps may be up to src + multiple − 1, but their weights must be 0 there.
    for (int multiple : {1, 4}) {
      const detail::AxisWeights a = detail::CatmullRomAxis(src, dst, multiple);
      ASSERT_EQ(a.Taps % multiple, 0);
      for (int d = 0; d < dst; ++d) {
        int sum = 0;
        for (int k = 0; k < a.Taps; ++k) {
          const int16_t w = a.Weights[size_t(d) * a.Taps + k];
          sum += w;
          if (w != 0) {
            ASSERT_LT(a.Start[d] + k, src) << src << "->" << dst << " at " << d;
          }
        }
        ASSERT_GE(a.Start[d], 0);
        ASSERT_LE(a.Start[d] + a.Taps, src + multiple - 1);
        // Weights carry kWeightBits fraction bits, so exactly 1 << kWeightBits is a total of 1.0;
        // {1, 1} and {5000, 1} give the whole axis to one pixel.
        ASSERT_EQ(sum, 1 << detail::kWeightBits);
      }
    }
  }
}

}  // namespace
}  // namespace imaging
