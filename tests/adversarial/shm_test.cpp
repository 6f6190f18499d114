// Attacks on the shared-memory frame export from the same machine: names another user
// made before the server started, a /dev/shm too small for one frame, and a process of
// the same user that shrinks the region under the writer. Each in a private /dev/shm.

#include <fcntl.h>
#include <fmt/format.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "pelko_fixture.h"
#include "private_shm.h"

namespace adversarial {
namespace {

constexpr uid_t kServerUser = 4242;  // runs the server
constexpr uid_t kOtherUser = 4343;   // made the names first, and owns the tmpfs

// A named semaphore as the C library keeps it: a file holding a process-shared sem_t.
void WriteSemaphore(const fs::path& path, unsigned value) {
  sem_t s;
  ASSERT_EQ(sem_init(&s, 1, value), 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&s), sizeof s);
}

// The semaphore file of a PrivateShm, mapped here: posting and waiting on it is what
// sem_open's handle would do.
class MappedSemaphore {
 public:
  explicit MappedSemaphore(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) s_ = static_cast<sem_t*>(p);
  }
  ~MappedSemaphore() {
    if (s_) munmap(s_, sizeof(sem_t));
  }
  bool Valid() const { return s_ != nullptr; }
  bool Wait(std::chrono::seconds timeout) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout.count();
    return sem_timedwait(s_, &deadline) == 0;
  }
  void Post() { sem_post(s_); }

 private:
  sem_t* s_ = nullptr;
};

constexpr off_t kHeaderSize = 32;

// The little-endian number of `bytes` bytes at `at`.
uint64_t Field(const uint8_t* head, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint64_t(head[at + i]) << (8 * i);
  return v;
}

off_t SizeOf(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Names another user made before the start, open to all, are never used: the server
// goes on without shared memory, and nothing of the screen reaches them.
TEST(ShmAdversarialTest, NamesAnotherUserMadeFirstAreNeverUsed) {
  struct Case {
    std::string name;
    bool region, semWriter, semReader;
  };
  for (const Case& c : {Case{"all three", true, true, true}, Case{"the region", true, false, false},
                        Case{"the writer semaphore", false, true, false},
                        Case{"the reader semaphore", false, false, true}}) {
    SCOPED_TRACE(c.name);
    PrivateShm shm("64m", kOtherUser);
    ASSERT_TRUE(shm.Ready()) << shm.Why();
    const fs::path region = shm.Dir() / "pelko_frame";
    std::vector<fs::path> planted;
    if (c.region) {
      std::ofstream(region).flush();
      planted.push_back(region);
    }
    if (c.semWriter) planted.push_back(shm.Dir() / "sem.pelko_sem_writer");
    if (c.semReader) planted.push_back(shm.Dir() / "sem.pelko_sem_reader");
    for (const fs::path& p : planted) {
      if (p != region) WriteSemaphore(p, p.filename() == "sem.pelko_sem_writer" ? 1 : 0);
      ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    }

    ShmPelko pelko(shm, kServerUser);
    std::this_thread::sleep_for(1s);  // frames come meanwhile
    const auto end = pelko.Stop();
    EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << pelko.Process().Stderr();
    EXPECT_THAT(pelko.Process().Stdout(), Not(HasSubstr("Shared memory IPC enabled")));
    EXPECT_THAT(pelko.Process().Stderr(), HasSubstr("Warning: failed to create ShmWriter: "));
    EXPECT_THAT(pelko.Process().Stderr(), HasSubstr(" (continuing without IPC)"));
    if (c.region) {
      EXPECT_EQ(SizeOf(region), 0) << "frames reached another user's region";
    }
    for (const fs::path& p : planted) {
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, kOtherUser) << p;
    }
  }
}

// A /dev/shm too small for one frame is a warning, not a SIGBUS at the first frame; what
// the failed creation made is gone again.
TEST(ShmAdversarialTest, ADevShmTooSmallForAFrameIsAWarning) {
  for (const std::string size : {"1m", "16m"}) {  // the region is 2880 × 1800 × 4 + 32 bytes
    SCOPED_TRACE(size);
    PrivateShm shm(size);
    ASSERT_TRUE(shm.Ready()) << shm.Why();
    ShmPelko pelko(shm, 0);
    std::this_thread::sleep_for(1s);
    const auto end = pelko.Stop();
    EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << pelko.Process().Stderr();
    EXPECT_THAT(pelko.Process().Stderr(),
                HasSubstr("Warning: failed to create ShmWriter: failed to create shared memory "
                          "'/pelko_frame': errno=28 (continuing without IPC)"));
    EXPECT_THAT(shm.Names(), testing::IsEmpty());
  }
}

// A process of the same user that shrinks the region between two frames cannot end the
// server: the next frame is written whole, into a region of its full size again.
TEST(ShmAdversarialTest, ARegionShrunkByTheSameUserFaultsNothing) {
  PrivateShm shm("64m");
  ASSERT_TRUE(shm.Ready()) << shm.Why();
  ShmPelko pelko(shm, 0);
  ASSERT_TRUE(pelko.Process().WaitForStdout("Shared memory IPC enabled", kWait));
  const fs::path region = shm.Dir() / "pelko_frame";
  const off_t full = SizeOf(region);
  ASSERT_GT(full, kHeaderSize);
  MappedSemaphore reader(shm.Dir() / "sem.pelko_sem_reader");
  MappedSemaphore writer(shm.Dir() / "sem.pelko_sem_writer");
  ASSERT_TRUE(reader.Valid() && writer.Valid());
  ASSERT_TRUE(reader.Wait(10s)) << "no first frame";

  uint64_t frameNo = 1;
  for (const off_t shrunk : {off_t{0}, off_t{kHeaderSize + 4096}, full / 2}) {
    SCOPED_TRACE(shrunk);
    ASSERT_EQ(truncate(region.c_str(), shrunk), 0);
    writer.Post();  // read: the region is the writer's again
    ASSERT_TRUE(reader.Wait(10s)) << "no frame after the shrink\n" << pelko.Process().Stderr();
    ++frameNo;
    EXPECT_EQ(SizeOf(region), full);
    uint8_t head[kHeaderSize];
    const int fd = open(region.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, head, sizeof head, 0), ssize_t(sizeof head));
    close(fd);
    EXPECT_EQ(Field(head, 12, 8), frameNo);
    const uint64_t dataSize = Field(head, 28, 4);
    EXPECT_EQ(dataSize, Field(head, 0, 4) * Field(head, 4, 4) * 4);
    EXPECT_GT(dataSize, 0u);
  }
  writer.Post();
  const auto end = pelko.Stop();
  EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << pelko.Process().Stderr();
  EXPECT_THAT(shm.Names(), testing::IsEmpty());  // the shutdown removed the three names
}

// The inode behind a name in the tmpfs: the same while the same region stays named.
ino_t InodeOf(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second instance beside a running server, in either mode, leaves the first one's names
// alone: it goes on without shared memory, and a reader still finds the first one's frames.
// It once removed them at start, and the first wrote on into a region nobody could open.
// Names of a writer that died are still cleaned up, and MCP mode removes its own names
// when it ends (it once left 20 MB behind on every run).
TEST(ShmAdversarialTest, ASecondInstanceLeavesALiveWritersNamesAlone) {
  PrivateShm shm("256m");
  ASSERT_TRUE(shm.Ready()) << shm.Why();
  const std::vector<std::string> names = {"pelko_frame", "sem.pelko_sem_reader",
                                          "sem.pelko_sem_writer"};
  const std::string inUse =
      "Warning: failed to create ShmWriter: shared memory '/pelko_frame' is in use by another "
      "running process (continuing without IPC)";
  const fs::path region = shm.Dir() / "pelko_frame";
  {
    ShmPelko first(shm, 0);
    ASSERT_TRUE(first.Process().WaitForStdout("Shared memory IPC enabled", kWait));
    const ino_t inode = InodeOf(region);
    {
      ShmPelko second(shm, 0);
      EXPECT_TRUE(second.Process().WaitForStderr(inUse, kWait)) << second.Process().Stderr();
      EXPECT_TRUE(EndedWith(second.Stop(), 0)) << second.Process().Stderr();
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("pelko-shm-mcp-{}", getpid());
    fs::create_directories(dir);
    auto mcp = Subprocess::Start(
        {.argv = shm.Inside({PELKO_BINARY, "-mcp", "-vlm-config=" + (dir / "none.json").string()}),
         .env = HeadlessEnv(dir),
         .cwd = dir.string()});
    const auto mcpEnd = mcp->Wait(kWait);  // its input is empty: it ends at once
    EXPECT_TRUE(EndedWith(mcpEnd, 0)) << Describe(mcpEnd) << "\n" << mcp->Stderr();
    EXPECT_THAT(mcp->Stderr(), HasSubstr(inUse));
    EXPECT_EQ(shm.Names(), names);
    EXPECT_EQ(InodeOf(region), inode);
    // The first one's region still takes frames.
    MappedSemaphore reader(shm.Dir() / "sem.pelko_sem_reader");
    MappedSemaphore writer(shm.Dir() / "sem.pelko_sem_writer");
    ASSERT_TRUE(reader.Valid() && writer.Valid());
    ASSERT_TRUE(reader.Wait(10s));
    writer.Post();
    EXPECT_TRUE(reader.Wait(10s)) << "the first writer's frames no longer arrive";
    writer.Post();

    // A writer that dies leaves its names; the next start takes them over.
    first.Process().Signal(SIGKILL);
    (void)first.Process().Wait(kWait);
    EXPECT_EQ(shm.Names(), names);
    auto again = Subprocess::Start(
        {.argv = shm.Inside({PELKO_BINARY, "-mcp", "-vlm-config=" + (dir / "none.json").string()}),
         .env = HeadlessEnv(dir),
         .cwd = dir.string()});
    const auto againEnd = again->Wait(kWait);
    EXPECT_TRUE(EndedWith(againEnd, 0)) << Describe(againEnd) << "\n" << again->Stderr();
    EXPECT_THAT(again->Stderr(), Not(HasSubstr("Warning: failed to create ShmWriter")));
    EXPECT_THAT(again->Stderr(), HasSubstr("Shared memory IPC enabled"));
    fs::remove_all(dir);
  }
  // MCP mode removed its own names when its input ended.
  EXPECT_THAT(shm.Names(), testing::IsEmpty());
}

}  // namespace
}  // namespace adversarial
