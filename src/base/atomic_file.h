#pragma once
// base::WriteFileAtomic replaces a file whole or not at all: the bytes go to a
// temporary file beside it (owner-only from creation), are synced, and the
// temporary file is renamed over the old one; the folder is synced after. A
// failure at any step leaves the old file as it was and no temporary file.
//
//   if (auto r = base::WriteFileAtomic("/home/me/vlm-config.json", text); !r) ...
//   // r.error(): "write /home/me/vlm-config.json: No space left on device"

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes `data` as the whole of `path`, mode 0600. A symbolic link at `path` keeps
// pointing where it did: the file it names is the one replaced.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// "<op> <path>: <strerror(err)>", the text of a failed file operation.
[[nodiscard]] Error PathError(std::string_view op, std::string_view path, int err);

// The file `path` stands for: through a symbolic link, the file it names (the one a save
// replaces); `path` itself otherwise, or when the link cannot be resolved.
[[nodiscard]] std::string LinkTarget(const std::string& path);

}  // namespace base
