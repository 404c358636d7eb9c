// Change notifications on Linux: one inotify instance per watched tree, one watch per folder.
//
// inotify watches single folders, not trees, so every folder gets its own watch, and a folder
// that appears later (made, or moved in with its contents) is walked and watched as it arrives.
// A watch is added before its folder is listed: a subfolder made between the two is then
// reported by the parent's watch and never missed. A folder that moves keeps its watch under
// the old path in the kernel, so the watches of a folder moved away are removed at once and
// those of one moved in are added afresh.
//
// Each watch costs the kernel one inotify mark (about 1 KiB with the inode it pins, on 64-bit
// systems), counted against fs.inotify.max_user_watches; this side keeps one path per watch.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/platform/folder_events.hpp"
#include "base/platform/folders.hpp"
#include "base/platform/process.hpp"

namespace lumaro::platform {

namespace {

constexpr std::uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                      IN_DELETE | IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string watchLimitText() {
  return "the system's limit of folders watched for changes is reached; raise "
         "fs.inotify.max_user_watches";
}

/** Folders the walk leaves out are not watched; "." and ".." are among them. */
bool hiddenName(const char* name) {
  return isLeftOutFolderName(name);
}

struct FileSystemName {
  std::int64_t magic;
  const char* name;
};

// From linux/magic.h and the file systems' own sources: the network and FUSE file systems
// whose changes made by other computers never reach inotify.
constexpr FileSystemName kNetworkFileSystems[] = {
    {0x6969, "nfs"},      {0x517B, "smb"},      {static_cast<std::int64_t>(0xFF534D42), "cifs"},
    {0xFE534D42, "smb2"}, {0x65735546, "fuse"}, {0x01021997, "9p"},
    {0x73757245, "coda"}, {0x5346414F, "afs"},  {0x00C36400, "ceph"},
    {0x564C, "ncp"},      {0x47504653, "gpfs"}, {0x0BD00BD0, "lustre"},
};

class InotifyEvents final : public FolderEvents {
 public:
  InotifyEvents(int fd, int wakeFd, std::string root, std::size_t maxWatches)
      : fd_(fd), wakeFd_(wakeFd), root_(std::move(root)), maxWatches_(maxWatches) {}
  ~InotifyEvents() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  /** Watches `path` and the folders below it; the error of the first watch that failed. */
  std::optional<Error> addTree(const std::string& path, bool isRoot) {
    if (maxWatches_ != 0 && paths_.size() >= maxWatches_)
      return Error(watchLimitText(), kWatchLimit);
    // The root may be a link to a folder; below it links are never followed.
    const std::uint32_t mask = isRoot ? kFolderMask : kFolderMask | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) {
      const int code = errno;
      if (code == ENOSPC) return Error(watchLimitText(), kWatchLimit);
      // A folder that went away before its watch was added is reported by its parent.
      if (!isRoot && (code == ENOENT || code == ENOTDIR)) return std::nullopt;
      return Error("watch " + path + ": " + systemErrorText(code),
                   code == ENOENT || code == ENOTDIR ? kFolderGone : "");
    }
    paths_[wd] = path;
    if (isRoot) rootWd_ = wd;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;  // watched; its changes still arrive
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
      if (hiddenName(entry->d_name)) continue;  // also "." and ".."
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) folders.push_back(path + "/" + entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& folder : folders) {
      if (auto failed = addTree(folder, false)) return failed;
    }
    return std::nullopt;
  }

  FolderEventBatch wait(std::chrono::milliseconds timeout) override {
    FolderEventBatch batch;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30)));
    if (ready <= 0) return batch;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return batch;
    // Read everything queued now, so that a burst becomes one batch.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event, batch);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    dedupe(batch.changedFolders);
    dedupe(batch.newFolders);
    dedupe(batch.goneFolders);
    return batch;
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  std::size_t watchCount() const override { return paths_.size(); }

 private:
  static void dedupe(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }

  /** Removes the watches of `path` and of every folder below it. */
  void forgetTree(const std::string& path) {
    const std::string below = path + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second == path || it->second.compare(0, below.size(), below) == 0) {
        ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& event, FolderEventBatch& batch) {
    if (event.mask & IN_Q_OVERFLOW) {
      batch.overflow = true;
      return;
    }
    const auto found = paths_.find(event.wd);
    if (found == paths_.end()) return;  // a watch removed already; its last events are stale
    const bool isRoot = event.wd == rootWd_;
    if (event.mask & IN_IGNORED) {
      paths_.erase(found);
      if (isRoot) batch.rootGone = true;
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // A folder below the root that moves or goes is reported by its parent as well.
      if (isRoot) batch.rootGone = true;
      return;
    }
    const std::string folder = found->second;
    const char* name = event.len > 0 ? event.name : "";
    if (name[0] == '\0') return;
    if (event.mask & IN_ISDIR) {
      if (hiddenName(name)) return;
      const std::string path = folder + "/" + name;
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        batch.newFolders.push_back(path);
        if (auto failed = addTree(path, false); failed && !batch.failure) batch.failure = failed;
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        batch.goneFolders.push_back(path);
        forgetTree(path);
      }
      return;
    }
    batch.changedFolders.push_back(folder);
  }

  const int fd_;
  const int wakeFd_;
  const std::string root_;
  const std::size_t maxWatches_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> full path of its folder
  int rootWd_ = -1;
};

}  // namespace

std::optional<std::string> networkFileSystem(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::nullopt;
  const auto magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
  for (const FileSystemName& fs : kNetworkFileSystems) {
    if (static_cast<std::int64_t>(static_cast<std::uint32_t>(fs.magic)) == magic) return fs.name;
  }
  return std::nullopt;
}

Result<std::unique_ptr<FolderEvents>> watchFolderTree(const std::string& root,
                                                      const FolderEventsOptions& options) {
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("the music folder can't be seen", kFolderGone);
  }
  if (auto network = networkFileSystem(root)) {
    return Error("the folder is on a network drive (" + *network + ")", kNetworkDrive);
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return Error("change notifications can't be started: " + systemErrorText(code),
                 code == EMFILE ? kWatchLimit : kNotAvailable);
  }
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int code = errno;
    ::close(fd);
    return Error("change notifications can't be started: " + systemErrorText(code), kNotAvailable);
  }
  std::string base = root;
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  auto events = std::make_unique<InotifyEvents>(fd, wakeFd, base, options.maxWatches);
  if (auto failed = events->addTree(base, true)) return std::move(*failed);
  return std::unique_ptr<FolderEvents>(std::move(events));
}

}  // namespace lumaro::platform
