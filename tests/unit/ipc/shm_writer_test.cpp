#include "ipc/shm_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "ipc/shm_frame_header.h"
#include "shm_test_support.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::Fnv1a;
using testing::Names;
using testing::ParseReaderOutput;
using testing::Pixels;
using testing::StartReader;
using ::testing::StartsWith;

std::unique_ptr<ShmWriter> newWriter(const Names& n, int maxW, int maxH) {
  auto w = NewShmWriterWithNames(maxW, maxH, 4, n.Shm, n.SemWriter, n.SemReader);
  EXPECT_TRUE(w) << w.error().Text();
  return w ? std::move(*w) : nullptr;
}

int semValue(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return -1;
  int v = -1;
  sem_getvalue(s, &v);
  sem_close(s);
  return v;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ShmWriterTest, WritesHeaderAndPixelsIntoAnOwnerOnlyRegion) {
  Names n;
  auto w = newWriter(n, 1920, 1080);
  ASSERT_TRUE(w);
  EXPECT_EQ(modeOf("/dev/shm" + n.Shm), 0600u);
  EXPECT_EQ(modeOf("/dev/shm/sem." + n.SemWriter.substr(1)), 0600u);
  EXPECT_EQ(modeOf("/dev/shm/sem." + n.SemReader.substr(1)), 0600u);
  EXPECT_EQ(semValue(n.SemWriter), 1);
  EXPECT_EQ(semValue(n.SemReader), 0);

  const std::vector<uint8_t> pixels = Pixels(1920, 1080, 7);
  const uint64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  ASSERT_TRUE(w->WriteFrame(1920, 1080, 4, pixels));
  const uint64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_EQ(semValue(n.SemWriter), 0);
  EXPECT_EQ(semValue(n.SemReader), 1);

  const int fd = shm_open(n.Shm.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  const size_t size = 1920 * 1080 * 4 + HeaderSize;
  EXPECT_EQ(w->ShmInfo().ShmSize, int64_t(size));
  auto* region = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(region, MAP_FAILED);
  const uint8_t fixed[] = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(region, region + 20),
            std::vector<uint8_t>(std::begin(fixed), std::end(fixed)));
  const ShmFrameHeader h = DecodeHeader(region);
  EXPECT_GE(h.TimestampNs, before);
  EXPECT_LE(h.TimestampNs, after);
  EXPECT_EQ(std::vector<uint8_t>(region + 28, region + 32),
            (std::vector<uint8_t>{0x00, 0x90, 0x7E, 0x00}));
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), region + HeaderSize));
  munmap(const_cast<uint8_t*>(region), size);
}

TEST(ShmWriterTest, AReaderThatKeepsUpGetsEveryFrameInOrder) {
  Names n;
  auto w = newWriter(n, 64, 48);
  ASSERT_TRUE(w);
  auto reader = StartReader(n, 5);
  std::vector<uint32_t> sums;
  for (uint32_t i = 1; i <= 5; ++i) {
    const std::vector<uint8_t> p = Pixels(64, 48, i);
    sums.push_back(Fnv1a(p));
    ASSERT_TRUE(w->WriteFrame(64, 48, 4, p));
    ASSERT_TRUE(reader->WaitForStdout("frame_no=" + std::to_string(i) + " ", 5s))
        << reader->Stderr();
  }
  ASSERT_TRUE(reader->Wait(5s));
  const auto frames = ParseReaderOutput(reader->Stdout());
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].FrameNo, i + 1);
    EXPECT_EQ(frames[i].Width, 64u);
    EXPECT_EQ(frames[i].Height, 48u);
    EXPECT_EQ(frames[i].Channels, 4u);
    EXPECT_EQ(frames[i].DataSize, 64u * 48 * 4);
    EXPECT_EQ(frames[i].Fnv, sums[i]);
  }
  EXPECT_EQ(w->ShmInfo().FrameNo, 5u);
}

TEST(ShmWriterTest, FramesSkippedWhileTheReaderIsBusyNeverReachIt) {
  Names n;
  auto w = newWriter(n, 320, 200);
  ASSERT_TRUE(w);
  auto reader = StartReader(n, 0);
  std::vector<uint32_t> sums;
  for (uint32_t i = 0; i < 300; ++i) {
    const std::vector<uint8_t> p = Pixels(320, 200, i);
    sums.push_back(Fnv1a(p));
    ASSERT_TRUE(w->WriteFrame(320, 200, 4, p));
  }
  const uint64_t written = w->ShmInfo().FrameNo;
  ASSERT_GE(written, 1u);
  ASSERT_TRUE(reader->WaitForStdout("frame_no=" + std::to_string(written) + " ", 5s))
      << reader->Stderr();
  reader->Signal(SIGTERM);
  ASSERT_TRUE(reader->Wait(5s));

  const auto frames = ParseReaderOutput(reader->Stdout());
  ASSERT_EQ(frames.size(), written);
  size_t next = 0;  // each frame read is one of the frames offered, in their order
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].FrameNo, i + 1);
    while (next < sums.size() && sums[next] != frames[i].Fnv) ++next;
    ASSERT_LT(next, sums.size()) << "frame " << i + 1 << " holds pixels never offered or reordered";
    ++next;
  }
}

TEST(ShmWriterTest, WithoutAReaderOnlyTheFirstFrameIsWritten) {
  Names n;
  auto w = newWriter(n, 64, 48);
  ASSERT_TRUE(w);
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(w->WriteFrame(64, 48, 4, Pixels(64, 48, i)));
  EXPECT_EQ(w->ShmInfo().FrameNo, 1u);

  // A reader that attaches late gets the frame left in the region.
  auto reader = StartReader(n, 1);
  ASSERT_TRUE(reader->Wait(5s)) << reader->Stderr();
  const auto frames = ParseReaderOutput(reader->Stdout());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].FrameNo, 1u);
  EXPECT_EQ(frames[0].Fnv, Fnv1a(Pixels(64, 48, 1)));
}

TEST(ShmWriterTest, ARefusedFrameChangesNothingAndTheNextIsWritten) {
  Names n;
  auto w = newWriter(n, 4, 4);  // a region of 4 × 4 × 4 + 32 = 96 bytes
  ASSERT_TRUE(w);
  struct Case {
    int width, height, channels;
    size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {5, 5, 4, 100, "frame too large for shared memory: 132 > 96"},
      {2, 2, 4, 15, "pixel buffer too small: got 15, need 16"},
      {0, 4, 4, 64, "invalid frame size 0x4x4"},
      {4, -4, 4, 64, "invalid frame size 4x-4x4"},
  };
  for (const Case& c : cases) {
    auto r = w->WriteFrame(c.width, c.height, c.channels, std::vector<uint8_t>(c.bytes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(semValue(n.SemWriter), 1);  // no semaphore moved
  EXPECT_EQ(semValue(n.SemReader), 0);
  EXPECT_EQ(w->ShmInfo().FrameNo, 0u);

  ASSERT_TRUE(w->WriteFrame(3, 3, 4, Pixels(3, 3, 1)));
  auto reader = StartReader(n, 1);
  ASSERT_TRUE(reader->Wait(5s)) << reader->Stderr();
  const auto frames = ParseReaderOutput(reader->Stdout());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].FrameNo, 1u);
  EXPECT_EQ(frames[0].Width, 3u);
  EXPECT_EQ(frames[0].DataSize, 36u);
  EXPECT_EQ(frames[0].Fnv, Fnv1a(Pixels(3, 3, 1)));
}

TEST(ShmWriterTest, CloseIsIdempotentAndRemovesTheNames) {
  Names n;
  auto w = newWriter(n, 8, 8);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  auto r = w->WriteFrame(8, 8, 4, Pixels(8, 8, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "writer is closed");
  EXPECT_LT(shm_open(n.Shm.c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(semValue(n.SemWriter), -1);
  EXPECT_EQ(semValue(n.SemReader), -1);
}

// A process that writes one frame under the names and dies without closing.
void crashedRun(const Names& n) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = NewShmWriterWithNames(8, 8, 4, n.Shm, n.SemWriter, n.SemReader);
    if (!w || !(*w)->WriteFrame(8, 8, 4, Pixels(8, 8, 99))) _exit(1);
    _exit(0);  // no destructor, no Close
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ShmWriterTest, CleanupRemovesWhatACrashedRunLeft) {
  Names n;
  crashedRun(n);
  // What is left is never reused: it may be anybody's.
  auto stale = NewShmWriterWithNames(8, 8, 4, n.Shm, n.SemWriter, n.SemReader);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "failed to create shared memory '" + n.Shm + "': errno=17");
  EXPECT_EQ(semValue(n.SemReader), 1);  // untouched

  CleanupShm(n.Shm, n.SemWriter, n.SemReader);
  EXPECT_LT(shm_open(n.Shm.c_str(), O_RDONLY, 0), 0);
  auto w = newWriter(n, 8, 8);
  ASSERT_TRUE(w);
  EXPECT_EQ(semValue(n.SemWriter), 1);
  EXPECT_EQ(semValue(n.SemReader), 0);
  ASSERT_TRUE(w->WriteFrame(8, 8, 4, Pixels(8, 8, 1)));
  auto reader = StartReader(n, 1);
  ASSERT_TRUE(reader->Wait(5s)) << reader->Stderr();
  const auto frames = ParseReaderOutput(reader->Stdout());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].FrameNo, 1u);
  EXPECT_EQ(frames[0].Fnv, Fnv1a(Pixels(8, 8, 1)));
}

TEST(ShmWriterTest, CreationErrors) {
  Names n;
  struct Case {
    int w, h, c;
    std::string shm, semW, semR;
    std::string error;
  };
  const Case cases[] = {
      {8, 8, 4, "/bad/name", n.SemWriter, n.SemReader,
       "failed to create shared memory '/bad/name': errno=22"},
      {8, 8, 4, n.Shm, "/bad/name", n.SemReader, "failed to create writer semaphore"},
      {8, 8, 4, n.Shm, n.SemWriter, "/bad/name", "failed to create reader semaphore"},
      {0, 8, 4, n.Shm, n.SemWriter, n.SemReader, "invalid shared memory frame size 0x8x4"},
      {-8, 8, 4, n.Shm, n.SemWriter, n.SemReader, "invalid shared memory frame size -8x8x4"},
      // The platform takes the size as a signed 32-bit number.
      {32768, 16384, 4, n.Shm, n.SemWriter, n.SemReader,
       "invalid shared memory frame size 32768x16384x4"},
  };
  for (const Case& c : cases) {
    auto w = NewShmWriterWithNames(c.w, c.h, c.c, c.shm, c.semW, c.semR);
    ASSERT_FALSE(w) << c.error;
    EXPECT_EQ(w.error().Text(), c.error);
  }
}

// A name that exists already, whoever made it, fails the creation and is left as it is;
// what the failed creation had made itself is removed again.
TEST(ShmWriterTest, ANameThatExistsAlreadyIsNeverUsed) {
  struct Case {
    std::string name;
    bool region, semWriter, semReader;
    std::string error;
  };
  const Case cases[] = {
      {"region", true, false, false, "failed to create shared memory '{}': errno=17"},
      {"writer semaphore", false, true, false, "failed to create writer semaphore"},
      {"reader semaphore", false, false, true, "failed to create reader semaphore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Names n;
    if (c.region) {
      const int fd = shm_open(n.Shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      ASSERT_GE(fd, 0);
      fchmod(fd, 0666);
      close(fd);
    }
    for (const auto& [made, name] :
         {std::pair{c.semWriter, n.SemWriter}, {c.semReader, n.SemReader}}) {
      if (!made) continue;
      sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 5);
      ASSERT_NE(s, SEM_FAILED);
      sem_close(s);
    }
    auto w = NewShmWriterWithNames(8, 8, 4, n.Shm, n.SemWriter, n.SemReader);
    ASSERT_FALSE(w);
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, n.Shm);
    EXPECT_EQ(w.error().Text(), want);

    struct stat st;
    const bool regionThere = stat(("/dev/shm" + n.Shm).c_str(), &st) == 0;
    EXPECT_EQ(regionThere, c.region);
    if (regionThere) {
      EXPECT_EQ(st.st_size, 0);  // nothing written into it
    }
    EXPECT_EQ(semValue(n.SemWriter), c.semWriter ? 5 : -1);
    EXPECT_EQ(semValue(n.SemReader), c.semReader ? 5 : -1);
  }
}

// A process of the same user that shrinks the region makes no write fault: the region
// gets its size back and the frame is written.
TEST(ShmWriterTest, ARegionShrunkFromOutsideIsResizedAndWritten) {
  Names n;
  auto w = newWriter(n, 64, 48);
  ASSERT_TRUE(w);
  const off_t full = 64 * 48 * 4 + HeaderSize;
  for (const off_t shrunk : {off_t{0}, off_t{HeaderSize + 100}, full - 1}) {
    SCOPED_TRACE(shrunk);
    const int fd = shm_open(n.Shm.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, shrunk), 0);
    close(fd);
    const uint64_t before = w->ShmInfo().FrameNo;
    ASSERT_TRUE(w->WriteFrame(64, 48, 4, Pixels(64, 48, uint32_t(shrunk))));
    EXPECT_EQ(w->ShmInfo().FrameNo, before + 1);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + n.Shm).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, full);
    auto reader = StartReader(n, 1);
    ASSERT_TRUE(reader->Wait(5s)) << reader->Stderr();
    const auto frames = ParseReaderOutput(reader->Stdout());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].FrameNo, before + 1);
    EXPECT_EQ(frames[0].Fnv, Fnv1a(Pixels(64, 48, uint32_t(shrunk))));
  }
}

TEST(ShmWriterTest, InfoTable) {
  Names n;
  auto w = newWriter(n, 1512 * 2, 982 * 2);
  ASSERT_TRUE(w);
  const ShmWriterInfo info = w->ShmInfo();
  EXPECT_EQ(info.ShmName, n.Shm);
  EXPECT_EQ(info.ShmSize, 3024 * 1964 * 4 + 32);
  EXPECT_GE(info.ShmFd, 0);
  EXPECT_EQ(info.FrameNo, 0u);
  EXPECT_EQ(info.HeaderSize, 32);
  EXPECT_EQ(info.String(), "map[frame_no:0 header_size:32 shm_fd:" + std::to_string(info.ShmFd) +
                               " shm_name:" + n.Shm + " shm_size:23756576]");
}

}  // namespace
}  // namespace ipc
