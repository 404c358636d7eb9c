// The packed song list: its text pool, its records read back through views, and its JSON forms
// against those of the plain records.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "library/text_pool.hpp"
#include "library/track_json.hpp"
#include "library/track_table.hpp"

namespace lumaro {
namespace {

using namespace std::string_literals;

/** Texts that differ in how they are stored and written. */
const std::vector<std::string>& awkwardTexts() {
  static const std::vector<std::string> texts = {
      "",
      "Plain",
      "Björk – Jóga 日本語 🎵",                 // UTF-8 that JSON takes as it is
      "Tom & <Jerry> \"quoted\" back\\slash",  // escaped
      "tab\there\nnew line\x01",               // control characters
      "bad \xC3 byte \xFF\xFE end",            // not UTF-8
      "line\xE2\x80\xA8separator",             // U+2028
      "nul\0inside"s,
      std::string(300, 'x') + "é",  // a length of more than one byte
  };
  return texts;
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(TextPool, InternsRepeatedTextsAndKeepsEachTextsJsonForm) {
  TextPoolBuilder builder;
  std::vector<TextRef> interned, added;
  for (const std::string& text : awkwardTexts()) {
    interned.push_back(builder.intern(text));
    added.push_back(builder.add(text));
  }
  const std::size_t bytesOnce = builder.bytes();
  for (std::size_t i = 0; i < awkwardTexts().size(); ++i)
    EXPECT_EQ(builder.intern(awkwardTexts()[i]), interned[i]) << i;
  EXPECT_EQ(builder.bytes(), bytesOnce);  // nothing stored twice by interning
  EXPECT_EQ(interned[0], 0u);
  EXPECT_EQ(added[0], 0u);
  EXPECT_NE(builder.add("Plain"), builder.add("Plain"));  // add() stores anew

  const TextPool pool = builder.finish();
  for (std::size_t i = 0; i < awkwardTexts().size(); ++i) {
    const std::string& text = awkwardTexts()[i];
    for (const TextRef ref : {interned[i], added[i]}) {
      EXPECT_EQ(pool.text(ref), text) << i;
      EXPECT_EQ("\"" + std::string(pool.json(ref)) + "\"", jsonString(text)) << i;
    }
  }
}

TEST(TextPool, ManyInternedTextsSurviveTheTableGrowing) {
  TextPoolBuilder builder;
  std::vector<TextRef> refs;
  for (int i = 0; i < 5000; ++i)
    refs.push_back(builder.intern("Artist " + std::to_string(i)));
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(builder.intern("Artist " + std::to_string(i)), refs[static_cast<std::size_t>(i)]);
  const TextPool pool = builder.finish();
  for (int i = 0; i < 5000; i += 499)
    EXPECT_EQ(pool.text(refs[static_cast<std::size_t>(i)]), "Artist " + std::to_string(i));
}

/** Records that exercise every way a field is stored, in no particular order. */
std::vector<TrackInfo> awkwardRecords() {
  std::vector<TrackInfo> records;
  const auto& texts = awkwardTexts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    TrackInfo t;
    t.Folder = i % 3 == 0 ? "" : "Folder " + texts[i];
    t.Rel = (t.Folder.empty() ? "" : t.Folder + "/") + "song " + std::to_string(i) + ".mp3";
    t.ID = trackID(t.Rel);
    t.Title = texts[i];
    t.Artist = texts[(i + 1) % texts.size()];
    t.Album = texts[(i + 2) % texts.size()];
    t.AlbumArtist = texts[(i + 3) % texts.size()];
    t.Genre = texts[(i + 4) % texts.size()];
    t.Ext = i % 2 == 0 ? ".mp3" : ".flac";
    t.Track = static_cast<std::int64_t>(i);
    t.Disc = i % 2;
    t.Year = 1990 + static_cast<std::int64_t>(i);
    t.DurationMs = 1000 * static_cast<std::int64_t>(i);
    t.Size = 1 << 20;
    t.ModTime = 1700000000 + static_cast<std::int64_t>(i);
    t.Art = i % 2 == 1;
    t.Tagged = i % 4 == 1;
    records.push_back(t);
  }
  // Numbers beyond the packed fields, and the markers of those fields themselves.
  TrackInfo wide;
  wide.Rel = "Wide/numbers.ogg";
  wide.Folder = "Wide";
  wide.ID = trackID(wide.Rel);
  wide.Track = 70000;
  wide.Disc = INT16_MIN;
  wide.Year = -40000;
  wide.DurationMs = INT64_MAX;
  wide.Size = INT64_MIN;
  wide.ModTime = -5;
  records.push_back(wide);
  TrackInfo markers = wide;
  markers.Rel = "Wide/markers.ogg";
  markers.ID = trackID(markers.Rel);
  markers.Track = INT16_MAX;
  markers.Disc = INT16_MIN + 1;
  markers.Year = -1;
  markers.DurationMs = INT32_MIN;
  records.push_back(markers);
  // Identities as a hand-edited cache file may hold them; paths outside their folder.
  TrackInfo odd;
  odd.ID = "stored-id-is-kept";
  odd.Rel = "ab/x.mp3";
  odd.Folder = "a";
  records.push_back(odd);
  odd.ID = "ABCDEF0123456789ABCDEF01";  // upper case: not the packed form's digits
  odd.Rel = "a/";
  records.push_back(odd);
  odd.ID = "";
  odd.Rel = "";
  odd.Folder = "";
  records.push_back(odd);
  return records;
}

std::vector<TrackInfo> sortedByRel(std::vector<TrackInfo> records) {
  std::sort(records.begin(), records.end(),
            [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; });
  return records;
}

TrackTable tableOf(const std::vector<TrackInfo>& records) {
  TrackTableBuilder builder;
  for (const TrackInfo& t : records)
    builder.add(t);
  return builder.finish();
}

TEST(TrackTable, ReadsBackEveryRecordSortedByPath) {
  const std::vector<TrackInfo> records = awkwardRecords();
  const TrackTable table = tableOf(records);
  const std::vector<TrackInfo> sorted = sortedByRel(records);
  ASSERT_EQ(table.size(), sorted.size());
  EXPECT_TRUE(table == sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const TrackView song = table[i];
    EXPECT_EQ(song.record(), sorted[i]) << sorted[i].Rel;
    EXPECT_EQ(song.id(), sorted[i].ID);
    EXPECT_EQ(song.rel().str(), sorted[i].Rel);
    EXPECT_EQ(song.title(), sorted[i].Title);
    EXPECT_EQ(song.track(), sorted[i].Track);
    EXPECT_EQ(song.disc(), sorted[i].Disc);
    EXPECT_EQ(song.year(), sorted[i].Year);
    EXPECT_EQ(song.durationMs(), sorted[i].DurationMs);
    EXPECT_EQ(song.size(), sorted[i].Size);
    EXPECT_EQ(table.findRel(sorted[i].Rel), i) << sorted[i].Rel;
    EXPECT_EQ(table.findID(sorted[i].ID), i) << sorted[i].ID;
  }
  EXPECT_FALSE(table.findRel("not/there.mp3"));
  EXPECT_FALSE(table.findRel("a"));
  EXPECT_FALSE(table.findID(trackID("not/there.mp3")));
  EXPECT_FALSE(table.findID("stored-id-is-kepT"));
  // Changing one field anywhere breaks the equality.
  std::vector<TrackInfo> changed = sorted;
  changed[3].Genre += "!";
  EXPECT_FALSE(table == changed);
}

TEST(TrackTable, CopiesSongsOfAnotherTableExactly) {
  const TrackTable first = tableOf(awkwardRecords());
  TrackTableBuilder builder;
  // In reverse, so that the copy is sorted again.
  for (std::size_t i = first.size(); i-- > 0;)
    builder.add(first[i]);
  const TrackTable second = builder.finish();
  EXPECT_TRUE(second == sortedByRel(awkwardRecords()));
}

TEST(TrackTable, ExtendsAnotherTablesTextsInsteadOfCopyingThem) {
  const std::vector<TrackInfo> records = sortedByRel(awkwardRecords());
  const auto first = std::make_shared<const TrackTable>(tableOf(records));
  const auto extended = [](const TrackTable& from, const std::vector<std::size_t>& kept,
                           const std::vector<TrackInfo>& added) {
    TrackTableBuilder builder(0, 0, &from);
    for (const std::size_t pos : kept)
      builder.add(from[pos]);
    for (const TrackInfo& t : added)
      builder.add(t);
    return std::make_shared<const TrackTable>(builder.finish());
  };

  // Every song but the second kept, one new: only the new song's texts are stored anew.
  TrackInfo fresh = records[4];
  fresh.Rel = "zz/new.mp3";
  fresh.Folder = "zz";
  fresh.ID = trackID(fresh.Rel);
  fresh.Title = "A title of its own";
  fresh.Artist = fresh.Album = "New";
  fresh.AlbumArtist = fresh.Genre = "";
  std::vector<std::size_t> kept;
  std::vector<TrackInfo> expected;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == 1) continue;
    kept.push_back(i);
    expected.push_back(records[i]);
  }
  expected.push_back(fresh);
  const auto second = extended(*first, kept, {fresh});
  EXPECT_TRUE(*second == sortedByRel(expected));
  ASSERT_NE(second->texts().root(), nullptr);
  EXPECT_EQ(second->texts().root().get(), &first->texts());
  EXPECT_LT(second->texts().bytes(), 100u);
  EXPECT_EQ(second->rootSongs(), records.size());

  // Extending the extension shares the same root, and carries the second list's own texts.
  TrackInfo another = fresh;
  another.Rel = "zz/another.mp3";
  another.ID = "another-odd-id";
  another.Title = "Björk again";
  const std::vector<std::size_t> all = [&] {
    std::vector<std::size_t> v(second->size());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = i;
    return v;
  }();
  const auto third = extended(*second, all, {another});
  expected.push_back(another);
  EXPECT_TRUE(*third == sortedByRel(expected));
  EXPECT_EQ(third->texts().root().get(), &first->texts());

  // Songs of a table on another root have their texts stored, not their positions reused.
  const auto unrelated = std::make_shared<const TrackTable>(tableOf({fresh, another}));
  TrackTableBuilder builder(0, 0, first.get());
  builder.add((*unrelated)[0]);
  builder.add((*unrelated)[1]);
  const TrackTable mixed = builder.finish();
  EXPECT_TRUE(mixed == sortedByRel({fresh, another}));
}

TEST(TrackTable, SharesRepeatedTextsAcrossSongs) {
  std::vector<TrackInfo> album;
  for (int i = 0; i < 200; ++i) {
    TrackInfo t;
    t.Folder = "Some Artist/Some Album";
    t.Rel = t.Folder + "/" + std::to_string(i) + ".flac";
    t.ID = trackID(t.Rel);
    t.Title = "Song " + std::to_string(i);
    t.Artist = "Some Artist";
    t.Album = "Some Album";
    t.Genre = "Genre";
    t.Ext = ".flac";
    album.push_back(t);
  }
  const TrackTable table = tableOf(album);
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(table.packed(i).artist, table.packed(0).artist);
    EXPECT_EQ(table.packed(i).folder, table.packed(0).folder);
  }
  // Titles and file names are each song's own; the rest is stored once.
  std::size_t own = 0;
  for (const TrackInfo& t : album)
    own += t.Title.size() + t.Rel.size() - t.Folder.size() - 1 + 2;
  EXPECT_LT(table.texts().bytes(), own + 100);
}

TEST(TrackTable, TheLastOfEqualIdentitiesIsFound) {
  std::vector<TrackInfo> records(3);
  records[0].Rel = "a.mp3";
  records[1].Rel = "b.mp3";
  records[2].Rel = "c.mp3";
  records[0].ID = records[2].ID = trackID("same");
  records[1].ID = "odd";
  const TrackTable table = tableOf(records);
  EXPECT_EQ(table.findID(trackID("same")), 2u);
  EXPECT_EQ(table.findID("odd"), 1u);
}

/** A generated library: `albums` albums of 12 songs under "Artist NN/Album NN/", in path order. */
std::vector<TrackInfo> generatedLibrary(int albums, const std::string& prefix = "Artist ") {
  std::vector<TrackInfo> records;
  for (int a = 0; a < albums; ++a) {
    for (int s = 0; s < 12; ++s) {
      TrackInfo t;
      t.Folder = prefix + std::to_string(1000 + a / 5) + "/Album " + std::to_string(1000 + a);
      t.Rel = t.Folder + "/" + std::to_string(10 + s) + " Song.mp3";
      t.ID = trackID(t.Rel);
      t.Title = "Song " + std::to_string(s);
      t.Artist = prefix + std::to_string(1000 + a / 5);
      t.Album = "Album " + std::to_string(1000 + a);
      t.Ext = ".mp3";
      t.Track = s + 1;
      t.Size = 4000000 + a + s;
      t.ModTime = 1700000000 + a;
      t.Tagged = true;
      records.push_back(t);
    }
  }
  return records;
}

/** `table` holds `expected` (in any order) and answers as a table built from scratch would. */
void expectAsBuiltAnew(const TrackTable& table, const std::vector<TrackInfo>& expected) {
  const std::vector<TrackInfo> sorted = sortedByRel(expected);
  ASSERT_TRUE(table == sorted);
  EXPECT_EQ(table.version(), listVersion(tableOf(sorted)));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_EQ(table.findRel(sorted[i].Rel), i) << sorted[i].Rel;
    ASSERT_EQ(table.findID(sorted[i].ID), i) << sorted[i].ID;
  }
}

TEST(TrackTable, SplicedTablesAnswerAsTablesBuiltAnew) {
  // Enough songs for the version's hash to resume from a kept state, and every odd record.
  std::vector<TrackInfo> baseRecords = generatedLibrary(1000);
  for (const TrackInfo& t : awkwardRecords())
    baseRecords.push_back(t);
  baseRecords = sortedByRel(baseRecords);
  const TrackTable base = tableOf(baseRecords);
  const auto positionsOf = [&](const std::string& prefix) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < baseRecords.size(); ++i) {
      if (baseRecords[i].Rel.rfind(prefix, 0) == 0) found.push_back(i);
    }
    return found;
  };
  const auto album = [](const std::string& folder) {
    std::vector<TrackInfo> songs = generatedLibrary(1, "x");
    for (TrackInfo& t : songs) {
      t.Folder = folder;
      t.Rel = folder + "/" + t.Title + ".flac";
      t.ID = trackID(t.Rel);
      t.Artist = "Ünïcode & <friends>";
    }
    return songs;
  };
  TrackInfo changed = baseRecords[5000];
  changed.Size += 1;
  changed.Title = "Retagged";
  TrackInfo wideChanged = baseRecords[positionsOf("Wide/numbers.ogg")[0]];
  wideChanged.Track = 1 << 20;
  wideChanged.ModTime += 1;

  struct Case {
    const char* name;
    std::vector<std::size_t> gone;
    std::vector<TrackInfo> fresh;
  };
  const std::vector<Case> cases = {
      {"album added before every song", {}, album("!first")},
      {"album added in the middle", {}, album("Artist 1100/Album 1500b")},
      {"album added after every song", {}, album("zzz")},
      {"folder removed from the middle", positionsOf("Artist 1100/Album 1500/"), {}},
      {"first song removed", {0}, {}},
      {"last song removed", {baseRecords.size() - 1}, {}},
      {"song changed", {5000}, {changed}},
      {"wide numbers changed", positionsOf("Wide/numbers.ogg"), {wideChanged}},
      {"odd identities removed", positionsOf("a"), {}},
      {"album replaced by another", positionsOf("Artist 1010/"), album("Artist 1010/Album 9999")},
      {"no change at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TrackInfo> expected;
    std::size_t next = 0;
    for (std::size_t i = 0; i < baseRecords.size(); ++i) {
      if (next < c.gone.size() && c.gone[next] == i) {
        ++next;
        continue;
      }
      expected.push_back(baseRecords[i]);
    }
    expected.insert(expected.end(), c.fresh.begin(), c.fresh.end());
    const TrackTable spliced = spliceTable(base, c.gone, sortedByRel(c.fresh));
    expectAsBuiltAnew(spliced, expected);
  }

  // Everything gone and one song added; and an empty table given songs.
  std::vector<std::size_t> all(baseRecords.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = i;
  expectAsBuiltAnew(spliceTable(base, all, album("only")), album("only"));
  expectAsBuiltAnew(spliceTable(TrackTable(), {}, album("only")), album("only"));
}

// A long run of updates, each removing the album the one before added: the tables share the
// scanned table's texts, and the texts of songs long gone never pile up past a bound.
TEST(TrackTable, RepeatedSplicesKeepTheirTextsBounded) {
  std::vector<TrackInfo> records = generatedLibrary(200);
  auto table = std::make_shared<const TrackTable>(tableOf(records));
  const TextPool* root = &table->texts();
  bool rebuilt = false;
  for (int update = 0; update < 60; ++update) {
    std::vector<std::size_t> gone;
    if (update > 0) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].Rel.rfind("New/", 0) == 0) gone.push_back(i);
      }
    }
    std::vector<TrackInfo> fresh = generatedLibrary(1, "New/");
    for (TrackInfo& t : fresh)
      t.Title = std::string(4000, static_cast<char>('a' + update % 26)) + std::to_string(update);
    std::vector<TrackInfo> next;
    std::size_t g = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (g < gone.size() && gone[g] == i) {
        ++g;
        continue;
      }
      next.push_back(records[i]);
    }
    next.insert(next.end(), fresh.begin(), fresh.end());
    records = sortedByRel(next);

    table = std::make_shared<const TrackTable>(spliceTable(*table, gone, sortedByRel(fresh)));
    ASSERT_NO_FATAL_FAILURE(expectAsBuiltAnew(*table, records)) << "update " << update;
    if (table->texts().root() == nullptr) {
      rebuilt = true;  // a pool of its own, which the next updates carry
      root = &table->texts();
    } else {
      EXPECT_EQ(table->texts().root().get(), root) << "update " << update;
    }
    // An album of titles is about 48 kB; carried texts stay within a quarter of the root and
    // a megabyte, plus the album that crossed that line.
    const std::size_t rootBytes = table->texts().root() ? table->texts().root()->bytes() : 0;
    EXPECT_LT(table->texts().root() ? table->texts().bytes() : 0,
              rootBytes / 4 + (1u << 20) + 60000)
        << "update " << update;
  }
  EXPECT_TRUE(rebuilt);
}

TEST(TrackJson, WritesTheFormsOfThePlainRecords) {
  const std::vector<TrackInfo> sorted = sortedByRel(awkwardRecords());
  const TrackTable table = tableOf(sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    JsonWriter list;
    writeJson(list, sorted[i]);
    ByteBuffer out;
    out.append("x");  // appends after what is there
    appendTrackJson(out, table[i], TrackJsonForm::kList);
    EXPECT_EQ(out.view(), "x" + list.text()) << sorted[i].Rel;

    JsonWriter cache;
    cache.beginObject();
    writeTrackMembers(cache, sorted[i]);
    cache.member("rel", sorted[i].Rel).member("mt", sorted[i].ModTime).endObject();
    out.clear();
    appendTrackJson(out, table[i], TrackJsonForm::kCache);
    EXPECT_EQ(out.view(), cache.text()) << sorted[i].Rel;

    JsonWriter viaWriter;
    writeJson(viaWriter, table[i]);
    EXPECT_EQ(viaWriter.text(), list.text());
  }
}

}  // namespace
}  // namespace lumaro
