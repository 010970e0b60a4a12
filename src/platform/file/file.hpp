#pragma once
// Small files that must never be seen half-written: read whole, written through a synced
// temporary file and a rename.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::platform::file {

// The whole file at `path`; nullopt when it does not exist. Anything else that keeps it from
// being read (a symlink loop, EMFILE, EIO, EACCES, not a regular file) is an error (its errno,
// EINVAL for not a regular file): reading such a file as empty would let the next write
// overwrite what it holds.
std::expected<std::optional<std::string>, int> ReadRegular(const std::string& path);

// Creates `path` (0644) only if nothing, not even a dangling symlink, has that name, writes
// `data` and flushes it to stable storage, so a rename over the real file never exposes a
// half-written one after a crash. `halfway`, when set, runs after the first half of the bytes
// is written (a test's chance to stop the process there). On failure removes what it created
// and returns the errno; 0 on success.
int CreateSynced(const std::string& path, std::string_view data,
                 const std::function<void()>& halfway = {});

// Replaces `path` with `data` through `path`.tmp (a stale one, or a symlink planted there, is
// removed first): after a crash at any point `path` holds either its old or its new bytes.
// Returns 0 or the errno; on failure `path` is as it was and no temporary file is left.
int ReplaceSynced(const std::string& path, std::string_view data,
                  const std::function<void()>& halfway = {});

// Writes `data` (as CreateSynced) as `base`, else `base`.1, `base`.2, … up to .999, skipping
// every name that is taken (a file, a directory or a symlink), never reusing one. Returns the
// name written, or the errno of the first failure other than a taken name.
std::expected<std::string, int> CreateUnused(const std::string& base, std::string_view data);

}  // namespace tarnvale::platform::file
