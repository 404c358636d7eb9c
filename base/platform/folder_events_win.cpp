// Change notifications on Windows: not written yet. The watcher then keeps to its 20-second
// check, as it does everywhere notifications fail.
//
// The seam for ReadDirectoryChangesW: open the root with CreateFileW (FILE_LIST_DIRECTORY,
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED), one overlapped ReadDirectoryChangesW with
// bWatchSubtree = TRUE and FILE_NOTIFY_CHANGE_FILE_NAME | DIR_NAME | SIZE | LAST_WRITE, and a
// second event for `wake`; FILE_ACTION_ADDED / RENAMED_NEW_NAME of a folder go to newFolders,
// REMOVED / RENAMED_OLD_NAME of a folder to goneFolders, everything else to changedFolders of
// the file's parent; a zero-length result (ERROR_NOTIFY_ENUM_DIR) is an overflow, and a
// failed read on a root that went away is rootGone. networkFileSystem answers from
// GetDriveTypeW (DRIVE_REMOTE).
#include "base/platform/folder_events.hpp"

namespace lumaro::platform {

std::optional<std::string> networkFileSystem(const std::string&) {
  return std::nullopt;
}

Result<std::unique_ptr<FolderEvents>> watchFolderTree(const std::string&,
                                                      const FolderEventsOptions&) {
  return Error("change notifications are not available on this system yet", kNotAvailable);
}

}  // namespace lumaro::platform
