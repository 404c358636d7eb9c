// What the tests of change notifications share on every system.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform/folder_events.hpp"

namespace lumaro::platform {

inline void touch(const std::filesystem::path& path) {
  std::ofstream(path) << "x";
}

/** Everything that arrives within `quiet` of the last batch, merged into one. */
inline FolderEventBatch collectBatches(FolderEvents& events, std::chrono::milliseconds quiet) {
  FolderEventBatch all;
  const auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
    std::sort(to.begin(), to.end());
    to.erase(std::unique(to.begin(), to.end()), to.end());
  };
  for (;;) {
    FolderEventBatch batch = events.wait(quiet);
    if (batch.empty()) return all;
    append(all.changedFolders, batch.changedFolders);
    append(all.newFolders, batch.newFolders);
    append(all.goneFolders, batch.goneFolders);
    all.overflow = all.overflow || batch.overflow;
    all.rootGone = all.rootGone || batch.rootGone;
    if (batch.failure) all.failure = batch.failure;
  }
}

}  // namespace lumaro::platform
