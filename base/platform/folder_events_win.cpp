// Change notifications on Windows: one ReadDirectoryChangesW on the root that covers its whole
// tree, so there is a single watch whatever the number of folders, and no watch limit.
//
// The system keeps collecting changes between two reads on the same handle, into a buffer the
// size of the first read's; when more arrive than it holds, the read ends with no records
// (or ERROR_NOTIFY_ENUM_DIR), which is the overflow. A removed or renamed-away name can no
// longer be asked whether it was a folder: it is reported among goneFolders, and its parent
// among changedFolders, which covers both cases.
#include "base/platform/folder_events.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/platform/win_text.hpp"

namespace lumaro::platform {

namespace {

constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

/** The records of one read; 64 KiB is the most a read over a network share may ask for. */
constexpr DWORD kBufferBytes = 64 * 1024;

/** How long the end of a read is waited for when the watch ends. */
constexpr DWORD kEndOfReadMs = 2000;

/** Reads taken together into one batch when more changes are already waiting. */
constexpr int kReadsPerBatch = 16;

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isPlainFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

void dedupe(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

class DirectoryChanges final : public FolderEvents {
 public:
  DirectoryChanges(HANDLE folder, HANDLE done, HANDLE wake, std::string root, std::wstring wideRoot)
      : folder_(folder),
        done_(done),
        wake_(wake),
        root_(std::move(root)),
        wideRoot_(std::move(wideRoot)),
        read_(std::make_unique<Read>()) {}

  ~DirectoryChanges() override {
    // Closing the folder ends its read. The system may still write into the read's buffer
    // until the read has ended; a read that doesn't end in time (wine loses the end of a read
    // whose thread has exited) keeps its buffer and event for ever rather than hang here.
    CloseHandle(folder_);
    if (reading_ && WaitForSingleObject(done_, kEndOfReadMs) != WAIT_OBJECT_0) {
      read_.release();
    } else {
      CloseHandle(done_);
    }
    CloseHandle(wake_);
  }

  /** Starts the next read; false when the root can't be read any more. */
  bool read() {
    read_->overlapped = OVERLAPPED{};
    read_->overlapped.hEvent = done_;
    reading_ = ReadDirectoryChangesW(folder_, read_->buffer.data(), kBufferBytes, TRUE,
                                     kChangeFilter, nullptr, &read_->overlapped, nullptr) != 0;
    return reading_;
  }

  FolderEventBatch wait(std::chrono::milliseconds timeout) override {
    FolderEventBatch batch;
    if (!reading_ && !read()) {
      batch.rootGone = !isFolder(wideRoot_);
      batch.overflow = !batch.rootGone;
      return batch;
    }
    const HANDLE handles[2] = {done_, wake_};
    const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
    if (WaitForMultipleObjects(2, handles, FALSE, ms) != WAIT_OBJECT_0) return batch;
    // Take what is waiting already too, so that a burst becomes one batch.
    for (int round = 0; round < kReadsPerBatch; ++round) {
      if (!finishRead(batch)) break;
      if (batch.rootGone || !read()) {
        if (!reading_) batch.rootGone = batch.rootGone || !isFolder(wideRoot_);
        break;
      }
      if (WaitForSingleObject(done_, 0) != WAIT_OBJECT_0) break;
    }
    dedupe(batch.changedFolders);
    dedupe(batch.newFolders);
    dedupe(batch.goneFolders);
    return batch;
  }

  void wake() override { SetEvent(wake_); }

  std::size_t watchCount() const override { return 1; }

 private:
  /** Turns the records of the read that ended into `batch`; false when nothing more can be
   *  read. */
  bool finishRead(FolderEventBatch& batch) {
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(folder_, &read_->overlapped, &bytes, FALSE) != 0;
    reading_ = false;
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOTIFY_ENUM_DIR) {
        batch.overflow = true;
        return true;
      }
      // The root was removed, or its drive went away.
      if (!isFolder(wideRoot_)) {
        batch.rootGone = true;
      } else {
        batch.overflow = true;
      }
      return false;
    }
    if (bytes == 0) {
      batch.overflow = true;
      return true;
    }
    const auto* at = reinterpret_cast<const std::uint8_t*>(read_->buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
      handle(*record, batch);
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
    if (!isFolder(wideRoot_)) batch.rootGone = true;
    return true;
  }

  void handle(const FILE_NOTIFY_INFORMATION& record, FolderEventBatch& batch) {
    const std::wstring wideRel(record.FileName, record.FileNameLength / sizeof(WCHAR));
    std::string rel = win::narrow(wideRel);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.empty()) return;
    // Nothing inside hidden folders is watched, as on other systems.
    const std::size_t slash = rel.rfind('/');
    if (rel[0] == '.' || rel.find("/.") < (slash == std::string::npos ? 0 : slash)) return;
    const std::string parent =
        slash == std::string::npos ? root_ : root_ + "/" + rel.substr(0, slash);
    const std::string full = root_ + "/" + rel;
    const std::wstring wideFull = wideRoot_ + L"\\" + wideRel;
    const bool hidden = rel[slash == std::string::npos ? 0 : slash + 1] == '.';
    switch (record.Action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME:
        if (!hidden && isPlainFolder(wideFull)) {
          batch.newFolders.push_back(full);
        } else {
          batch.changedFolders.push_back(parent);
        }
        break;
      case FILE_ACTION_REMOVED:
      case FILE_ACTION_RENAMED_OLD_NAME:
        if (!hidden) batch.goneFolders.push_back(full);
        batch.changedFolders.push_back(parent);
        break;
      default:  // FILE_ACTION_MODIFIED: a file written; a folder's own times are no news
        if (!isFolder(wideFull)) batch.changedFolders.push_back(parent);
        break;
    }
  }

  const HANDLE folder_;
  const HANDLE done_;
  const HANDLE wake_;
  const std::string root_;
  const std::wstring wideRoot_;
  /** What the system writes into while a read is under way. */
  struct Read {
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // aligned
  };
  std::unique_ptr<Read> read_;
  bool reading_ = false;
};

}  // namespace

std::optional<std::string> networkFileSystem(const std::string& path) {
  const std::wstring wide = win::widen(path);
  if (wide.rfind(L"\\\\", 0) == 0 || wide.rfind(L"//", 0) == 0) return "network share";
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH)) return std::nullopt;
  if (GetDriveTypeW(volume) == DRIVE_REMOTE) return "network drive";
  return std::nullopt;
}

Result<std::unique_ptr<FolderEvents>> watchFolderTree(const std::string& root,
                                                      const FolderEventsOptions&) {
  std::string base = root;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\') &&
         !(base.size() == 3 && base[1] == ':'))
    base.pop_back();
  const std::wstring wide = win::widen(base);
  if (base.empty() || !isFolder(wide)) return Error("the music folder can't be seen", kFolderGone);
  if (auto network = networkFileSystem(base)) {
    return Error("the folder is on a network drive (" + *network + ")", kNetworkDrive);
  }
  // Other programs may still rename or remove the folder and everything in it.
  const HANDLE folder = CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return Error("change notifications can't be started: error " + std::to_string(GetLastError()),
                 kNotAvailable);
  }
  const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (done == nullptr || wake == nullptr) {
    CloseHandle(folder);
    if (done != nullptr) CloseHandle(done);
    if (wake != nullptr) CloseHandle(wake);
    return Error("change notifications can't be started", kNotAvailable);
  }
  auto events = std::make_unique<DirectoryChanges>(folder, done, wake, base, wide);
  if (!events->read()) {
    return Error("change notifications can't be started: error " + std::to_string(GetLastError()),
                 kNotAvailable);
  }
  return std::unique_ptr<FolderEvents>(std::move(events));
}

}  // namespace lumaro::platform
