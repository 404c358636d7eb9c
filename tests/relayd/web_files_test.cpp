// The web app's files: read into memory once, served by their path, nothing outside the folder.
#include <gtest/gtest.h>

#include "relayd/web_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::relayd {
namespace {

// Each test builds a real folder tree in a temporary directory, loads it through WebFiles::load
// and checks the result, then looks up request paths with find. Load and lookup fail separately:
// load returns a result with ok and error, find something that tests false.
TEST(WebFiles, ServesTheFolderFromMemoryAndNothingElse) {
  testing::TempDir dir;
  testing::writeFile(dir / "web" / "index.html", "<!doctype html><title>Lumaro</title>");
  testing::writeFile(dir / "web" / "js" / "app.js", "export {};");
  testing::writeFile(dir / "web" / "manifest.webmanifest", "{}");
  testing::writeFile(dir / "web" / ".git" / "config", "secret");
  testing::writeFile(dir / "outside.txt", "not served");
  auto web = WebFiles::load((dir / "web").string());
  ASSERT_TRUE(web.ok()) << web.error().message;

  // ASSERT_TRUE ends the test here on a miss, so the dereferences below never touch an empty
  // result.
  auto page = web.value().find("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<!doctype html><title>Lumaro</title>");
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page->cacheControl, "no-cache");
  auto script = web.value().find("/js/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(script->cacheControl, "public, max-age=3600");
  EXPECT_EQ(web.value().find("/manifest.webmanifest")->contentType, "application/manifest+json");

  // The outside.txt and .git/config targets exist on disk, so those misses show refusal, not
  // absence.
  for (const char* path : {"/../outside.txt", "/js/../../outside.txt", "/.git/config", "/js",
                           "/missing.html", "//index.html", "/index.html/"}) {
    EXPECT_FALSE(web.value().find(path)) << path;
  }
  // The files are read at load: a change on disk shows only after the next load.
  testing::writeFile(dir / "web" / "index.html", "changed");
  EXPECT_EQ(web.value().find("/index.html")->body, "<!doctype html><title>Lumaro</title>");
}

TEST(WebFiles, AMissingFolderServesNothingAndAHugeOneIsRefused) {
  testing::TempDir dir;
  auto none = WebFiles::load((dir / "absent").string());
  // A missing folder still loads successfully, with a count of zero.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().count(), 0u);
  EXPECT_FALSE(none.value().find("/"));

  // Each file alone fits within kLimit, but together they exceed it: a limit of 100 gives 51 + 51
  // = 102.
  testing::writeFile(dir / "big" / "a.bin", std::string(WebFiles::kLimit / 2 + 1, 'a'));
  testing::writeFile(dir / "big" / "b.bin", std::string(WebFiles::kLimit / 2 + 1, 'b'));
  EXPECT_FALSE(WebFiles::load((dir / "big").string()).ok());
}

}  // namespace
}  // namespace lumaro::relayd
