/*
 * Replaces a file's contents in one step. The data goes to a hidden temporary file beside the
 * target, is synced, and is renamed over the target; then the folder is synced. A symbolic link at
 * the path is followed, so the file it points to is replaced and the link is kept. Any failure
 * before the rename leaves the old file unchanged and removes the temporary file.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace base {
namespace {

// Closes the descriptor and removes the temporary file unless the rename took it.
struct TempFile {
  int fd = -1;
  std::string name;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!name.empty()) ::unlink(name.c_str());
  }
};

// Makes the rename itself durable. File systems that cannot sync a folder say EINVAL.
Result<void> SyncDir(const std::string& dir, std::string_view path) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, because close may change it.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return Fail(PathError("sync", path, err));
  return Ok();
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string target = LinkTarget(path);
  const size_t slash = target.find_last_of('/');
  // For example, "a.txt" gives ".", "/a.txt" gives "/" and "x/y/a.txt" gives "x/y".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  TempFile tmp;
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system; mkostemp replaces the six X's.
  std::string pattern = dir + "/." + base + ".XXXXXX";
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600 from the start
  if (tmp.fd < 0) return Fail(PathError("open", path, errno));
  tmp.name = pattern;

  for (std::string_view left = data; !left.empty();) {
    // write may take fewer bytes than asked, so the loop resumes where it stopped and retries
    // after EINTR.
    const ssize_t n = ::write(tmp.fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(tmp.fd) != 0) return Fail(PathError("sync", path, errno));
  // The descriptor is taken out of tmp first, so the destructor does not close it a second time,
  // even when this close fails.
  const int fd = std::exchange(tmp.fd, -1);
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  if (::rename(tmp.name.c_str(), target.c_str()) != 0)
    return Fail(PathError("rename", path, errno));
  // After the rename the temporary name no longer exists, and clearing it keeps the destructor
  // from unlinking anything.
  tmp.name.clear();
  return SyncDir(dir, path);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string LinkTarget(const std::string& path) {
  struct stat st {};
  // A path that is not a link, or that does not exist yet, is used as given.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace base
