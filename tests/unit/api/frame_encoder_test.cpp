#include "api/frame_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/frame_messages.h"
#include "base/base64.h"
#include "imaging/jpeg.h"
#include "imaging/strip_jpeg.h"

namespace api {
namespace {

// A frame of one colour (given as blue, green, red), rows `stride` bytes apart (0: packed)
// with the bytes past each row set to white, so that a misread stride shows.
capture::FramePtr SolidFrame(int w, int h, int stride, uint8_t b, uint8_t g, uint8_t r,
                             uint64_t frameNo = 1) {
  auto f = std::make_shared<capture::Frame>();
  f->Width = w;
  f->Height = h;
  f->Stride = stride;
  const int rowBytes = stride == 0 ? w * 4 : stride;
  f->Pixels.assign(static_cast<size_t>(rowBytes) * h, 0xFF);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f->Pixels[static_cast<size_t>(y) * rowBytes + x * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  f->Timestamp = base::Time::Now();
  f->FrameNo = frameNo;
  return f;
}

TEST(FrameToJPEGTest, ReadsRowsByStrideAndKeepsColours) {
  struct Case {
    const char* name;
    int stride;
  };
  for (const Case c : {Case{"stride 0 reads packed rows", 0}, Case{"packed stride", 32 * 4},
                       Case{"longer rows skip their tail", 32 * 4 + 24}}) {
    SCOPED_TRACE(c.name);
    auto frame = SolidFrame(32, 16, c.stride, /*b=*/10, /*g=*/20, /*r=*/30);
    auto jpeg = frameToJPEG(*frame, 90);
    ASSERT_TRUE(jpeg) << jpeg.error().Text();
    auto image = imaging::decodeJPEG(*jpeg);
    ASSERT_TRUE(image) << image.error().Text();
    ASSERT_EQ(image->Width, 32);
    ASSERT_EQ(image->Height, 16);
    auto bytes = image->Bytes();
    for (size_t i = 0; i < bytes.size(); i += 4) {
      ASSERT_NEAR(bytes[i], 10, 4) << "blue at pixel " << i / 4;
      ASSERT_NEAR(bytes[i + 1], 20, 4) << "green at pixel " << i / 4;
      ASSERT_NEAR(bytes[i + 2], 30, 4) << "red at pixel " << i / 4;
    }
  }
}

TEST(FrameToJPEGTest, RefusesFramesThatDoNotHoldTheirPixels) {
  auto shortFrame = std::make_shared<capture::Frame>(*SolidFrame(8, 8, 0, 1, 2, 3));
  shortFrame->Pixels.resize(8 * 4 * 7);
  capture::Frame empty;
  for (const capture::Frame* f : {shortFrame.get(), &empty}) {
    auto jpeg = frameToJPEG(*f, 50);
    ASSERT_FALSE(jpeg);
    EXPECT_FALSE(jpeg.error().Text().empty());
    EXPECT_FALSE(frameToJPEGBase64(*f, 50));
  }
}

TEST(FrameToJPEGTest, Base64IsTheJPEGWithPadding) {
  auto frame = SolidFrame(16, 16, 0, 0, 0, 255);
  auto jpeg = frameToJPEG(*frame, 50);
  auto b64 = frameToJPEGBase64(*frame, 50);
  ASSERT_TRUE(jpeg && b64);
  EXPECT_EQ(b64->size() % 4, 0u);
  auto decoded = base::Base64Decode(*b64);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *jpeg);
}

TEST(FrameEncoderTest, ClientsAtTheSameTimeShareOneEncodingPerQuality) {
  FrameEncoder encoder;
  auto frame = SolidFrame(64, 32, 0, 40, 80, 120, 7);
  constexpr int kClients = 8;
  std::latch go(kClients);
  std::vector<FrameEncoder::BinaryMessageParts> binary(kClients);
  std::vector<FrameEncoder::MessageBytes> text(kClients);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      binary[i] = encoder.BinaryMessage(frame).value();
      text[i] = encoder.TextMessage(frame).value();
    });
  clients.clear();
  for (int i = 1; i < kClients; ++i) {
    EXPECT_EQ(binary[i], binary[0]) << "client " << i << " encoded its own binary message";
    EXPECT_EQ(text[i], text[0]) << "client " << i << " encoded its own text message";
  }

  // Both messages carry the one stream JPEG: the whole frame at stream quality with a
  // restart marker every MCU row. The single capture's encoding is another.
  auto jpeg = encoder.StreamJPEG(frame).value();
  EXPECT_EQ(encoder.StreamJPEG(frame).value(), jpeg);
  EXPECT_EQ(
      *jpeg,
      imaging::encodeJPEGWithRestarts(imaging::FrameView(*frame).value(), kStreamQuality).value());
  EXPECT_NE(*encoder.JPEG(frame, kCaptureQuality).value(), *jpeg);
  EXPECT_EQ(binary[0]->Bytes(), EncodeBinaryFrameMessage(NewBinaryFrameMessage(*frame, *jpeg)));
  auto message = nlohmann::json::parse(*text[0]);
  EXPECT_EQ(base::Base64Decode(message["image_b64"].get<std::string>()).value(), *jpeg);
  EXPECT_EQ(message["frame_no"], 7);
}

// The stream JPEG follows the frame's tile numbers where it has them, else its row numbers:
// each frame below says only in one of the two what changed.
TEST(FrameEncoderTest, StreamJPEGFollowsTileNumbersElseRowNumbers) {
  FrameEncoder encoder;
  auto base = std::make_shared<capture::Frame>(*SolidFrame(64, 48, 0, 40, 80, 120, 1));
  auto reference = [](const capture::FramePtr& f) {
    return imaging::encodeJPEGWithRestarts(imaging::FrameView(*f).value(), kStreamQuality).value();
  };
  auto next = [&](const capture::FramePtr& from, uint64_t n, int x, int y, bool tiles) {
    auto f = std::make_shared<capture::Frame>(*from);
    f->FrameNo = n;
    uint8_t* p = &f->Pixels[(static_cast<size_t>(y) * 64 + x) * 4];
    p[0] = 255, p[1] = 0, p[2] = 0;
    if (tiles) {
      f->TileVersions.assign(4 * 3, 1);
      f->TileVersions[static_cast<size_t>(y / 16) * 4 + x / 16] = n;
    } else {
      f->TileVersions.clear();
      f->RowVersions[y] = n;
    }
    return capture::FramePtr(f);
  };
  base->RowVersions.assign(48, 1);
  base->TileVersions.assign(12, 1);
  ASSERT_EQ(*encoder.StreamJPEG(base).value(), reference(base));
  // Rows say nothing changed, tiles say one did.
  auto second = next(base, 2, 40, 20, true);
  EXPECT_EQ(*encoder.StreamJPEG(second).value(), reference(second));
  // No tile numbers: the rows say it.
  auto third = next(second, 3, 5, 40, false);
  EXPECT_EQ(*encoder.StreamJPEG(third).value(), reference(third));
}

// Stream JPEG and text message buffers are reused: one still held keeps its bytes, and one
// reused for a frame of another size holds exactly that frame's JPEG.
TEST(FrameEncoderTest, ReusedStreamBuffersNeverChangeHeldBytesNorKeepOldOnes) {
  FrameEncoder encoder;
  auto reference = [](const capture::FramePtr& f) {
    return imaging::encodeJPEGWithRestarts(imaging::FrameView(*f).value(), kStreamQuality).value();
  };
  auto held = SolidFrame(64, 48, 0, 200, 10, 10, 1);
  const auto heldJPEG = encoder.StreamJPEG(held).value();
  const auto heldText = encoder.TextMessage(held).value();
  const std::vector<uint8_t> heldBytes = *heldJPEG;
  const std::string heldMessage = *heldText;
  ASSERT_EQ(heldBytes, reference(held));
  // Frames that come and go, larger ones first, so that the smaller ones get their buffers.
  const struct {
    int w, h;
  } sizes[] = {{128, 96}, {128, 96}, {32, 16}, {64, 48}, {16, 16}, {32, 16}};
  uint64_t n = 2;
  for (const auto& size : sizes) {
    auto f = SolidFrame(size.w, size.h, 0, static_cast<uint8_t>(n * 30), 90, 20, n);
    ++n;
    ASSERT_EQ(*encoder.StreamJPEG(f).value(), reference(f)) << size.w << "x" << size.h;
    auto text = nlohmann::json::parse(*encoder.TextMessage(f).value());
    EXPECT_EQ(base::Base64Decode(text["image_b64"].get<std::string>()).value(), reference(f))
        << size.w << "x" << size.h;
  }
  EXPECT_EQ(*heldJPEG, heldBytes) << "a held stream JPEG was rewritten";
  EXPECT_EQ(*heldText, heldMessage) << "a held text message was rewritten";
}

TEST(FrameEncoderTest, KeepsNoFrameAliveAndBoundsItsEntries) {
  FrameEncoder encoder;
  {
    auto frame = SolidFrame(16, 16, 0, 1, 2, 3);
    ASSERT_TRUE(encoder.BinaryMessage(frame));
    EXPECT_EQ(frame.use_count(), 1) << "the encoder holds the frame";
    EXPECT_EQ(encoder.Size(), 1u);
  }
  EXPECT_EQ(encoder.Size(), 0u) << "an entry outlived its frame";

  // Frames that a lagging reader still holds keep no encodings past the newest few.
  std::vector<capture::FramePtr> live;
  std::vector<std::weak_ptr<const BinaryStreamMessage>> messages;
  for (uint64_t n = 1; n <= FrameEncoder::kMaxFrames + 4; ++n) {
    live.push_back(SolidFrame(16, 16, 0, 1, 2, 3, n));
    ASSERT_TRUE(encoder.JPEG(live.back(), 50));
    auto message = encoder.BinaryMessage(live.back());
    ASSERT_TRUE(message);
    messages.push_back(*message);
  }
  EXPECT_EQ(encoder.Size(), FrameEncoder::kMaxFrames);
  EXPECT_EQ(std::ranges::count_if(messages, [](const auto& m) { return !m.expired(); }),
            std::ptrdiff_t(FrameEncoder::kMaxFrames));
  // A frame dropped from the table is encoded again when asked for.
  EXPECT_TRUE(encoder.JPEG(live.front(), 50));
}

TEST(FrameEncoderTest, AFrameThatCannotBeEncodedFailsEveryForm) {
  FrameEncoder encoder;
  auto bad = std::make_shared<capture::Frame>();
  bad->Width = 4;
  bad->Height = 4;  // and no pixels
  EXPECT_FALSE(encoder.JPEG(bad, 50));
  EXPECT_FALSE(encoder.TextMessage(bad));
  EXPECT_FALSE(encoder.BinaryMessage(bad));
}

}  // namespace
}  // namespace api
