/*
 * Tests the reader against a writer in the same process. Next waits up to its timeout for a frame
 * the writer signalled on the reader semaphore, and returns an empty optional when none comes.
 * Taking a frame, even a corrupt one, hands the region back to the writer. Names gives each test
 * its own region and semaphore names, removed when the test ends.
 */
#include "ipc/shm_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shm_test_support.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::Pixels;
using ::testing::StartsWith;

TEST(ShmReaderTest, TakesEachFrameOnceAndHandsTheRegionBack) {
  Names n;
  auto w = NewShmWriterWithNames(16, 16, 4, n.Shm, n.SemWriter, n.SemReader);
  ASSERT_TRUE(w) << w.error().Text();
  auto r = NewShmReader(n.Shm, n.SemWriter, n.SemReader);
  ASSERT_TRUE(r) << r.error().Text();
  // The region holds the writer's full frame plus the header: 16·16·4 = 1024 bytes plus
  // HeaderSize.
  EXPECT_EQ((*r)->RegionSize(), 16u * 16 * 4 + HeaderSize);

  for (uint32_t i = 1; i <= 2; ++i) {
    // Each frame is smaller than the region; Pixels with seed i makes every frame's pixels differ.
    ASSERT_TRUE((*w)->WriteFrame(10, 5, 4, Pixels(10, 5, i)));
    auto f = (*r)->Next(1s);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ((*f)->Header.FrameNo, i);
    EXPECT_EQ((*f)->Header.Width, 10u);
    EXPECT_EQ((*f)->Pixels, Pixels(10, 5, i));
  }
  // Each frame is taken only once; waiting with nothing pending is a success with no value, not an
  // error.
  auto none = (*r)->Next(20ms);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());
}

TEST(ShmReaderTest, RefusesAHeaderThatDoesNotFitTheRegion) {
  Names n;
  auto w = NewShmWriterWithNames(4, 4, 4, n.Shm, n.SemWriter, n.SemReader);
  ASSERT_TRUE(w) << w.error().Text();
  auto r = NewShmReader(n.Shm, n.SemWriter, n.SemReader);
  ASSERT_TRUE(r) << r.error().Text();

  // Another writer scribbles a header that promises more than the region holds.
  const int fd = shm_open(n.Shm.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // 4·4·4 = 64 pixel bytes plus the 32-byte header make the 96-byte region, which is mapped here
  // to overwrite its header.
  auto* region = static_cast<uint8_t*>(mmap(nullptr, 96, PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(region, MAP_FAILED);
  EncodeHeader({100, 100, 4, 1, 0, 40000}, region);
  munmap(region, 96);
  sem_t* semR = sem_open(n.SemReader.c_str(), 0);
  ASSERT_NE(semR, SEM_FAILED);
  // Posting the reader semaphore makes the scribbled header look like a written frame.
  sem_post(semR);
  sem_close(semR);

  // The header's 40000 data bytes exceed the region, so Next fails instead of reading past it.
  auto f = (*r)->Next(1s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(),
            "corrupt frame header: 100x100x4 with 40000 data bytes in a region of 96 bytes");
  // The region went back to the writer, which can write again.
  ASSERT_TRUE((*w)->WriteFrame(4, 4, 4, Pixels(4, 4, 1)));
  EXPECT_EQ((*w)->ShmInfo().FrameNo, 1u);
}

TEST(ShmReaderTest, NeedsARunningWriter) {
  Names n;
  auto r = NewShmReader(n.Shm, n.SemWriter, n.SemReader);
  ASSERT_FALSE(r);
  // With no writer, the region does not exist and opening it fails.
  EXPECT_EQ(r.error().Text(), "open shared memory '" + n.Shm + "': No such file or directory");
}

}  // namespace
}  // namespace ipc
