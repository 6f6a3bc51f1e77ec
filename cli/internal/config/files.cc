#include "cli/internal/config/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <optional>
#include <string_view>

#include "lib/base/read.h"

namespace tovra::config {
namespace {

base::Error sysError(std::string_view op, const std::string& path, int err = errno) {
  std::string reason = strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return base::Error(fmt::format("{} {}: {}", op, path, reason));
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<void> makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(sysError("mkdir", dir, ENOTDIR));
  }
  TRY(makeDirectories(parentOf(dir)));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(sysError("mkdir", dir));
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// False with errno set when a write fails.
bool writeAll(int fd, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A save killed between writing its temporary file and renaming it leaves the
// file behind; the next save of the same file removes it. One younger than a
// minute may be another process's save at work and stays.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
  constexpr size_t kSuffix = 6;  // the XXXXXX of mkstemp
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  time_t now = time(nullptr);
  while (struct dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (!entry.starts_with(name) || entry.size() != name.size() + kSuffix) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (now - st.st_mtime < 60) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// A new file beside `target` whose name is `prefix` and six random letters, created with
// `mode` less the process's file-creation mask. Errors name the target: the temporary file
// is no name the user knows.
base::Result<int> createTemporary(std::string& name, const std::string& prefix, mode_t mode,
                                  const std::string& target) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[arc4random_uniform(kLetters.size())];
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return base::fail(sysError("open", target));
  }
  return base::fail(sysError("open", target, EEXIST));
}

// The permission bits of the saved file: `fixed`, or those of the old file, or (for a new
// file) those the temporary file was created with.
struct SaveMode {
  std::optional<mode_t> fixed;
  mode_t fresh = 0600;
};

// Writes a temporary file beside the target (beside a symlink's target, so the link stays)
// and renames it over the old file, which is left whole when anything fails before.
base::Result<void> saveAtomically(const std::string& path, std::string_view data, Flush flush,
                                  SaveMode mode) {
  std::string target = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) target = resolved;
  }
  std::string dir = parentOf(target);
  std::string prefix = dir.empty() ? "" : dir == "/" ? "/" : dir + "/";
  std::string tmpName = "." + target.substr(prefix.size()) + ".tmp-";
  removeStaleTemporaries(dir.empty() ? "." : dir, tmpName);
  std::string tmp;
  Fd fd(TRY(createTemporary(tmp, prefix + tmpName, mode.fixed.value_or(mode.fresh), path)));
  auto fail = [&](std::string_view op) {
    base::Error err = sysError(op, path);
    unlink(tmp.c_str());
    return base::fail(std::move(err));
  };
  struct stat old;
  bool replacing = stat(target.c_str(), &old) == 0;
  if (mode.fixed && fchmod(fd.get(), *mode.fixed) != 0) return fail("chmod");
  if (!mode.fixed && replacing && fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod");
  // A save by root in another user's home (as under sudo) leaves the file to
  // its user. Only root may give a file away: others keep what they have.
  if (replacing && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
    return fail("chown");
  if (!writeAll(fd.get(), data)) return fail("write");
  if (flush == Flush::kToDisk && fdatasync(fd.get()) != 0) return fail("sync");
  if (close(fd.release()) != 0) return fail("close");
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    base::Error err = sysError("rename", tmp + " " + target);
    unlink(tmp.c_str());
    return base::fail(std::move(err));
  }
  return {};
}

// What a file of the store is when it is no regular file, for the errors that refuse it.
std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  return "no regular file";
}

base::Error notRegular(std::string_view op, const std::string& path, mode_t mode) {
  return base::Error(fmt::format("{} {}: not a regular file but {}", op, path, kindOf(mode)));
}

base::Result<std::string> readOpened(int fd, const std::string& path, std::size_t limit) {
  auto data = base::ReadAtMost(fd, limit);
  if (data) return data;
  if (const auto* failed = data.error().as<base::ReadFailed>())
    return base::fail(sysError("read", path, failed->code));
  return base::fail(base::wrapf(data.error(), "read {}: {}", path));
}

}  // namespace

base::Result<void> initConfigFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT)
    return base::fail(
        base::wrapf(sysError("stat", path), "error attempting to access {}: {}", path));
  if (auto made = makeDirectories(parentOf(path)); !made)
    return base::fail(base::wrapf(
        made.error(), "unable to create parent directories for file path {}: {}", path));
  // Another first run may have written the file since the check: it is kept.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return base::fail(base::wrapf(sysError("open", path), "unable to create file {}: {}", path));
  return {};
}

base::Result<std::string> readFile(const std::string& path, std::size_t limit) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(sysError("open", path));
  return readOpened(fd.get(), path, limit);
}

base::Result<std::string> readStoreFile(const std::string& path, std::size_t limit) {
  struct stat st;
  // Without O_NONBLOCK a FIFO put there since the look would hold the open until a writer came.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENXIO && stat(path.c_str(), &st) == 0)
      return base::fail(notRegular("read", path, st.st_mode));
    return base::fail(sysError("open", path));
  }
  if (fstat(fd.get(), &st) != 0) return base::fail(sysError("stat", path));
  // A character device is read as a file, within the limit: /dev/null reads as nothing, and an
  // endless one such as /dev/zero is refused at the limit.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
    return base::fail(notRegular("read", path, st.st_mode));
  return readOpened(fd.get(), path, limit);
}

base::Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  // What is not a regular file (a terminal, a pipe, /dev/null) is written in place: a rename
  // would put a file where the device was.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Fd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) return base::fail(sysError("open", path));
    if (!writeAll(fd.get(), data)) return base::fail(sysError("write", path));
    if (close(fd.release()) != 0) return base::fail(sysError("close", path));
    return {};
  }
  return saveAtomically(path, data, Flush::kToDisk,
                        {.fixed = std::nullopt, .fresh = static_cast<mode_t>(mode)});
}

base::Result<void> replaceFile(const std::string& path, const std::string& data, Flush flush) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // /dev/null is how many ask for no file at all.
    if (S_ISCHR(st.st_mode)) return {};
    return base::fail(notRegular("write", path, st.st_mode));
  }
  return saveAtomically(path, data, flush, {.fixed = 0600});
}

}  // namespace tovra::config
