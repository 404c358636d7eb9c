// The phone's requests through a fake data channel and a fake library.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/json_writer.hpp"
#include "peers/library_page.hpp"
#include "tests/peers/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using testing::ChannelFixture;
using testing::eventually;
using testing::Frame;
namespace fs = std::filesystem;

// Sends phone requests through a fake data channel and checks the frames and log lines that come
// back. `ask` delivers one request, waits for its end and returns the frames with its id; `joined`
// puts their payloads together, and `gunzip` unpacks song lists. Frame kind 0 is a piece with more
// to follow, 1 is the last piece, and 3 is an error with the message as payload. The fixtures set
// up a library of 1000 songs or real song files in a temporary folder.
std::string gunzip(const std::string& data) {
  auto* d = libdeflate_alloc_decompressor();
  std::string out(8 << 20, '\0');
  std::size_t size = 0;
  const auto r =
      libdeflate_gzip_decompress(d, data.data(), data.size(), out.data(), out.size(), &size);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  out.resize(size);
  return out;
}

/** Sends one request and returns its frames once its answer has ended. */
std::vector<Frame> ask(ChannelFixture& f, std::uint32_t id, const std::string& fields) {
  // `fields` goes in as raw JSON members without braces: `"op":"hello"` becomes
  // `{"id":1,"op":"hello"}`.
  f.dc->deliver("{\"id\":" + std::to_string(id) + "," + fields + "}");
  EXPECT_TRUE(eventually([&] { return f.dc->answered(id); }));
  // The last frame may be out before the request has finished; waiting for idle keeps later log
  // checks from running too early.
  EXPECT_TRUE(f.idle());
  return f.dc->framesFor(id);
}

std::string joined(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& fr : frames)
    out += fr.payload;
  return out;
}

TEST(Requests, HelloGreetsWithNameSongsAndVersions) {
  testing::LogCapture log;
  ChannelFixture f;
  f.source->name = "Study <PC>";
  f.source->libraryStats.Files = 1234;
  f.source->libraryStats.Version = "0123456789abcdef";
  const auto frames = ask(f, 1, R"("op":"hello")");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[0].payload,
            R"({"library_version":"0123456789abcdef","server_name":"Study \u003cPC\u003e",)"
            R"("songs":1234,"version":"0.3.1"})");
  EXPECT_TRUE(log.has(R"("Pixel" asked for: hello)"));
}

class LibraryRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tracks = std::make_shared<std::vector<TrackInfo>>();
    for (int i = 0; i < 1000; ++i) {
      TrackInfo t;
      t.ID = "id" + std::to_string(i);
      t.Title = "Song " + std::to_string(i);
      t.Artist = "Artist";
      t.Size = 1000 + i;
      t.Ext = ".mp3";
      tracks->push_back(t);
    }
    f.source->librarySnapshot = {tracks, "feedfacefeedface"};
  }

  // Writes the page for songs `offset` up to but not including `end`, without calling the page
  // builder, so the member order, the total and the closing line feed are checked independently.
  std::string expectedPage(std::int64_t offset, std::int64_t end) {
    JsonWriter w;
    w.beginObject().member("offset", offset).member("total", std::int64_t{1000}).key("tracks");
    w.beginArray();
    for (std::int64_t i = offset; i < end; ++i)
      writeJson(w, f.source->librarySnapshot.tracks->at(static_cast<std::size_t>(i)));
    w.endArray().member("version", "feedfacefeedface").endObject();
    return w.text() + "\n";
  }

  ChannelFixture f;
};

TEST_F(LibraryRequest, AnswersTheRequestedPageGzipped) {
  struct Case {
    std::int64_t offset, limit;
    std::int64_t wantOffset, wantEnd;
  };
  // An offset below 0 or past the end gives the empty page 1000-1000, and a limit of 0 or less
  // means up to the end. 990 with limit 50 would reach 1040 and is cut to 1000. With `INT64_MAX`
  // as the limit, a plain offset + limit would overflow.
  const Case cases[] = {
      {0, 0, 0, 1000},       {-5, 10, 1000, 1000},    {1001, 10, 1000, 1000},
      {1000, 0, 1000, 1000}, {990, 50, 990, 1000},    {10, 5, 10, 15},
      {500, -3, 500, 1000},  {1, INT64_MAX, 1, 1000}, {INT64_MAX, INT64_MAX, 1000, 1000},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    testing::LogCapture log;
    const auto frames = ask(f, id,
                            R"("op":"library","offset":)" + std::to_string(c.offset) +
                                R"(,"limit":)" + std::to_string(c.limit));
    const std::string gz = joined(frames);
    EXPECT_EQ(gunzip(gz), expectedPage(c.wantOffset, c.wantEnd)) << c.offset << " " << c.limit;
    // The logged size is that of the compressed bytes in whole KB, rounded down. The time varies
    // from run to run, so only its form is matched.
    const std::regex line("\"Pixel\": sent song list " + std::to_string(c.wantOffset) + "-" +
                          std::to_string(c.wantEnd) + " of 1000 \\(" +
                          std::to_string(gz.size() / 1024) + " KB\\) in [0-9.]+m?s");
    bool logged = false;
    for (const auto& l : log.lines())
      logged = logged || std::regex_match(l, line);
    EXPECT_TRUE(logged) << c.offset << " " << c.limit;
    EXPECT_TRUE(log.has(R"("Pixel" asked for: library)"));
    // The fixture lives through all cases, so each request needs a new id to keep its frames apart
    // from earlier ones.
    ++id;
  }
}

TEST_F(LibraryRequest, WritesNullTracksWhenTheLibraryHasNoList) {
  f.source->librarySnapshot = {nullptr, ""};
  testing::LogCapture log;
  const auto frames = ask(f, 3, R"("op":"library")");
  EXPECT_EQ(gunzip(joined(frames)),
            "{\"offset\":0,\"total\":0,\"tracks\":null,\"version\":\"\"}\n");
  bool logged = false;
  // `rfind` at position 0 tests for a prefix, which leaves out the varying time. The tiny
  // compressed answer is under 1024 bytes, hence 0 KB.
  for (const auto& l : log.lines())
    logged = logged || l.rfind(R"("Pixel": sent song list 0-0 of 0 (0 KB) in )", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(LibraryRequest, LogsAFailedSendAndSendsNoErrorFrame) {
  testing::LogCapture log;
  // Above the high-water mark the sender waits for the buffer to drain, which holds the answer
  // back until the channel closes.
  f.dc->buffered = kBufferedHighWater + 1;
  f.dc->deliver(R"({"id":4,"op":"library"})");
  // Once the buffer has been checked, the request has reached its send; closing earlier could end
  // it at another point.
  ASSERT_TRUE(eventually([&] { return f.dc->bufferedChecks.load() > 0; }));
  f.dc->closeFromPeer();
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.dc->frames().empty());
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || std::regex_match(l, std::regex("\"Pixel\": song list 0-1000 of 1000 failed "
                                                      "after [0-9.]+m?s: closed"));
  EXPECT_TRUE(logged);
}

class ReadRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    content.resize(40000);
    // Values step by 31 modulo 256 (7, 38, 69, ...), so neighbouring bytes differ and an answer
    // starting one byte off doesn't match.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 31 + 7);
    write("song.mp3", content);
    // Exactly two frames of 16384 bytes: the second must be marked as the last, with no empty
    // frame after it.
    write("exact.flac", content.substr(0, 32768));
    f.source->songs["song"] = (dir / "song.mp3").string();
    f.source->songs["exact"] = (dir / "exact.flac").string();
    // The library knows this song but its file is never written, unlike "nope", which the library
    // doesn't know.
    f.source->songs["missing"] = (dir / "gone.ogg").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a request reads it.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  testing::TempDir temp;
  fs::path dir;
  std::string content;
  ChannelFixture f;
};

TEST_F(ReadRequest, StreamsTheRangeOrFails) {
  struct Case {
    std::string fields;
    std::vector<std::pair<int, std::size_t>> wantFrames;  // kind, payload size
    std::int64_t from;                                    // first byte of the answer
    std::string wantError;
  };
  // The whole song is 40000 = 2 * 16384 + 7232 bytes. A start equal to the size is valid and gives
  // one empty last frame; one byte further is an error. A length past the end is cut, so 100 bytes
  // from 39990 become 10, and -1 means the rest.
  const Case cases[] = {
      {R"("track":"song")", {{0, 16384}, {0, 16384}, {1, 7232}}, 0, ""},
      {R"("track":"song","start":100,"length":50)", {{1, 50}}, 100, ""},
      {R"("track":"song","start":39990,"length":100)", {{1, 10}}, 39990, ""},
      {R"("track":"song","start":40000)", {{1, 0}}, 40000, ""},
      {R"("track":"song","start":16384,"length":-1)", {{0, 16384}, {1, 7232}}, 16384, ""},
      {R"("track":"exact")", {{0, 16384}, {1, 16384}}, 0, ""},
      {R"("track":"song","start":40001)", {}, 0, "position past the end of the song"},
      {R"("track":"song","start":-1)", {}, 0, "position past the end of the song"},
      {R"("track":"nope")", {}, 0, "song not found (the library may have changed)"},
      {R"("track":"missing")", {}, 0, "couldn't open the song file"},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    testing::LogCapture log;
    const auto frames = ask(f, id, R"("op":"read",)" + c.fields);
    if (!c.wantError.empty()) {
      // The error must be the only frame, with no song bytes before it.
      EXPECT_EQ(frames, (std::vector<Frame>{{id, 3, c.wantError}})) << c.fields;
    } else {
      std::vector<std::pair<int, std::size_t>> got;
      for (const Frame& fr : frames)
        got.emplace_back(fr.kind, fr.payload.size());
      EXPECT_EQ(got, c.wantFrames) << c.fields;
      EXPECT_EQ(joined(frames),
                content.substr(static_cast<std::size_t>(c.from), joined(frames).size()))
          << c.fields;
    }
    EXPECT_TRUE(log.lines().empty()) << "read is not logged";
    ++id;
  }
}

TEST_F(ReadRequest, ReportsAFileThatGetsShorterWhileItStreams) {
  // The file shrinks after the first 16384 bytes are out, so the next read finds only 20000 -
  // 16384 = 3616. Those are still sent as kind 0, and the error frame then ends the answer.
  f.dc->afterSend = [&](std::size_t sent) {
    if (sent == 1) fs::resize_file(dir / "song.mp3", 20000);
  };
  const auto frames = ask(f, 5, R"("op":"read","track":"song")");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, 0);
  EXPECT_EQ(frames[1].kind, 0);
  EXPECT_EQ(frames[0].payload + frames[1].payload, content.substr(0, 20000));
  EXPECT_EQ(frames[2], (Frame{5, 3, "the song file is shorter than expected"}));
}

TEST(Requests, ArtAndArtistImages) {
  struct Case {
    std::string fields;
    Frame want;
    bool logged;
  };
  // More than one frame's 16384 bytes, so the picture arrives as 16384 and 3616.
  const std::string big(20000, 'p');
  const Case cases[] = {
      {R"("op":"art","track":"t1")", {1, 1, "cover"}, false},
      {R"("op":"art","track":"t2")", {1, 3, "no cover"}, false},
      {R"("op":"artistart","artist":"Nina")", {1, 1, "nina.jpg"}, true},
      {R"("op":"artistart","artist":"nina")", {1, 3, "no artist picture"}, true},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    // A new channel for each case lets them all use id 1.
    ChannelFixture f;
    f.source->covers["t1"] = "cover";
    f.source->artists["Nina"] = "nina.jpg";
    EXPECT_EQ(ask(f, 1, c.fields), std::vector<Frame>{c.want}) << c.fields;
    EXPECT_EQ(log.has(R"("Pixel" asked for: artistart)"), c.logged) << c.fields;
  }
  ChannelFixture f;
  f.source->covers["big"] = big;
  const auto frames = ask(f, 2, R"("op":"art","track":"big")");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(joined(frames), big);
}

TEST(Requests, UnknownOpsFailWithTheQuotedOp) {
  struct Case {
    std::string op;  // as JSON
    std::string logged;
    std::string error;
  };
  // Ops are matched by exact case, so "Hello" is unknown. Quotes, backslashes and control
  // characters are escaped in both the log and the error, but only the log shortens a long op.
  const Case cases[] = {
      {R"("Hello")", R"("Pixel" asked for: "Hello")", R"(unknown request "Hello")"},
      {R"("")", R"("Pixel" asked for: "")", R"(unknown request "")"},
      {R"("a\"b\\c\t")", R"("Pixel" asked for: "a\"b\\c\t")", R"(unknown request "a\"b\\c\t")"},
      // A line feed can't forge a log line of its own.
      {R"("x\nFaked line")", R"("Pixel" asked for: "x\nFaked line")",
       R"(unknown request "x\nFaked line")"},
      // A huge op can't flood the log: 64 bytes of it are logged.
      {"\"" + std::string(50'000, 'o') + "\"",
       "\"Pixel\" asked for: \"" + std::string(64, 'o') + "\"...",
       "unknown request \"" + std::string(50'000, 'o') + "\""},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    ChannelFixture f;
    // Errors aren't split like data: even the message with 50,000 bytes of op comes back in a
    // single frame.
    EXPECT_EQ(ask(f, 7, "\"op\":" + c.op), (std::vector<Frame>{{7, 3, c.error}})) << c.op;
    EXPECT_TRUE(log.has(c.logged)) << c.op;
    EXPECT_EQ(log.count(R"("Pixel" asked for:)"), 1) << c.op;
  }
  // A request without "op" at all is unknown too.
  ChannelFixture f;
  // A missing op is reported like an empty one, and id 0 gets its answer like other ids.
  EXPECT_EQ(ask(f, 0, R"("track":"x")"), (std::vector<Frame>{{0, 3, R"(unknown request "")"}}));
}

}  // namespace
}  // namespace lumaro
