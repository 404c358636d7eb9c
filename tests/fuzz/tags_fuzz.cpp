// The tag reader on arbitrary bytes: the first byte picks the extension the file is read under,
// the rest is the file. Each input goes through format detection, the structure check for
// every format (not only the detected one), TagLib behind that check, and the duration probe.
// A crash, a sanitizer report, a hang or memory beyond -rss_limit_mb is a find.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "library/audio_file.hpp"
#include "library/duration.hpp"
#include "library/tag_guard.hpp"
#include "library/tags.hpp"

namespace {

constexpr std::array<const char*, 8> kExtensions = {".mp3", ".flac", ".m4a",  ".aac",
                                                    ".ogg", ".oga",  ".opus", ".wav"};

/** The input lives in one memory file, rewritten for each run (no disk traffic). */
int memoryFile() {
  static const int fd = [] {
    const int f = ::memfd_create("tags_fuzz", 0);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string ext = kExtensions[data[0] % kExtensions.size()];
  const int fd = memoryFile();
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size > 1 && ::pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) return 0;
  const auto file = lumaro::AudioFile::open("/proc/self/fd/" + std::to_string(fd));
  if (!file) return 0;
  for (const lumaro::TagFormat format :
       {lumaro::TagFormat::kMpeg, lumaro::TagFormat::kFlac, lumaro::TagFormat::kOggVorbis,
        lumaro::TagFormat::kOggOpus, lumaro::TagFormat::kOggFlac, lumaro::TagFormat::kMp4,
        lumaro::TagFormat::kWav}) {
    (void)lumaro::inspectTagLayout(*file, format);
  }
  if (const auto tags = lumaro::readTags(*file, ext, true)) {
    if (tags->picture.size() > static_cast<std::size_t>(file->size())) std::abort();
  }
  (void)lumaro::fileDuration(*file, ext, file->size());
  return 0;
}
