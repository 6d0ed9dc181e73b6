// The local music library through the media router: folder scans (depth, the track
// cap, ID3v1 tags in Windows-1252, names without tags), local playback with ranges,
// the default folder and the folder picker through the zenity/kdialog stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media/id3.h"
#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kShimDir = kFixtureDir / "shims";

// A 30-byte ID3v1 field: the text, then NULs.
std::string Field(const std::string& text) {
  // Text longer than 30 bytes is cut to 30; shorter text is padded with NULs, so "Album" gets 25
  // NULs and an empty string becomes 30 NULs.
  std::string field = text.substr(0, 30);
  field.resize(30, '\0');
  return field;
}

// An MP3-like file: `audioBytes` bytes of frames, then a 128-byte ID3v1 tag when a
// title, artist or album is given (raw bytes, as an old tagger wrote them).
void WriteMp3(const fs::path& path, std::size_t audioBytes, const std::string& title = "",
              const std::string& artist = "", const std::string& album = "", bool tagged = false) {
  // The tag is appended after these filler bytes, so when present it is exactly the last 128 bytes
  // of the file.
  std::string bytes(audioBytes, '\xFB');
  // With no title, artist or album and `tagged` false, the file is frames only; `tagged` lets a
  // test write a tag whose text fields are all empty.
  if (tagged || !title.empty() || !artist.empty() || !album.empty()) {
    // Marker plus three text fields: 3 + 30 + 30 + 30 = 93 bytes so far.
    std::string tag = "TAG" + Field(title) + Field(artist) + Field(album);
    // The year (4), comment (30) and single final genre byte bring the tag to 93 + 4 + 30 + 1 =
    // 128 bytes.
    tag += "2001";
    tag += Field("comment");
    tag += '\x0C';
    bytes += tag;
  }
  // WriteBytes creates any missing folders, which the deep and hidden-folder cases rely on.
  WriteBytes(path, bytes);
}

// The app folder sits below the root so music folders and dialog logs can sit beside it.
class MediaLibraryTest : public MediaTest {
 protected:
  // With "app" as the app folder, root_ itself stays free for music folders, a fake home and
  // dialog.log.
  MediaLibraryTest() : MediaTest("quarlo-lib-", "app") {}

  // Builds the {"folder": path} body that both the scan helper and the not-found test post.
  static std::string FolderBody(const fs::path& folder) {
    Json body = Json::object();
    body["folder"] = folder.string();
    return DumpJson(body);
  }
  // The not-found reply also comes back with status 200 and JSON, so CallJson's checks hold for it
  // as well.
  Json Scan(const fs::path& folder) {
    return CallJson("POST", "/api/media/scan-folder", FolderBody(folder));
  }
  // Keys by file name; if two tracks shared a name the later one would replace the earlier, so
  // each test uses distinct names.
  static std::map<std::string, Json> ByFileName(const Json& tracks) {
    std::map<std::string, Json> out;
    for (const Json& track : tracks) out[track["fileName"].get<std::string>()] = track;
    return out;
  }
};

// Bytes 0x80–0x9F map to the Windows-1252 characters, 0xA0–0xFF keep their own code point, and a
// byte with no character (0x81) becomes U+FFFD.
TEST(MediaId3Test, Cp1252BytesBecomeUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"Caf\xE9", "Caf\xC3\xA9"},                                // é
      {"\x80", "\xE2\x82\xAC"},                                  // €
      {"\x92\x96\x99", "\xE2\x80\x99\xE2\x80\x93\xE2\x84\xA2"},  // ’ – ™
      {"\x8A\x9F", "\xC5\xA0\xC5\xB8"},                          // Š Ÿ
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},                          // no-break space, ÿ
      {"a\x81z", "a\xEF\xBF\xBDz"},                              // undefined byte: U+FFFD
  };
  // The input is streamed on failure so the failing case shows up in the message.
  for (const Case& c : cases) EXPECT_EQ(Cp1252ToUtf8(c.in), c.out) << c.in;
}

TEST(MediaId3Test, FieldsAreCutAtNulStrippedOfControlsAndTrimmed) {
  // 6 + 1 + 24 = 31 bytes, so the resize below trims one byte rather than padding; the field stays
  // exactly 30 bytes and the album still starts at byte 63.
  std::string artist = std::string("Artist") + '\0' + "junk after the zero byte";
  artist.resize(30, ' ');
  // The title carries a control byte and surrounding spaces, which must both go, leaving "Title
  // One".
  std::string tag = "TAG" + Field("  Title\x01 One  ") + artist + Field("Album");
  // 3 + 90 = 93 bytes, padded with NULs to a full 128-byte tag.
  tag.resize(128, '\0');
  std::optional<Id3v1Tag> parsed = ParseId3v1(tag);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->title, "Title One");
  EXPECT_EQ(parsed->artist, "Artist");
  EXPECT_EQ(parsed->album, "Album");

  // Right length but no "TAG" marker: not a tag.
  EXPECT_FALSE(ParseId3v1(std::string(128, 'x')).has_value());
  // The marker alone is far shorter than 128 bytes and must also be refused.
  EXPECT_FALSE(ParseId3v1("TAG").has_value());
}

TEST_F(MediaLibraryTest, ScanReadsTagsNamesAndFoldersFourLevelsDeep) {
  fs::path lib = root_ / "Lib";
  // No tag: " - " splits the name into artist "Band" and title "Tune".
  WriteMp3(lib / "Band - Tune.mp3", 400);
  // Underscores become spaces, and the uppercase extension is still accepted and reported as
  // "mp3".
  WriteMp3(lib / "my_song_name.MP3", 400);
  // Tag bytes are Windows-1252 and must come back as UTF-8, with the artist's trailing spaces
  // trimmed and the album taken from the tag rather than the folder.
  WriteMp3(lib / "tagged.mp3", 400, "Caf\xE9 \x80uro", "The Artist  ", "Greatest");
  // Only a title is tagged, so the artist still comes from the " - " in the file name.
  WriteMp3(lib / "Someone - Thing.mp3", 400, "Real Title");
  WriteMp3(lib / "short.mp3", 50);  // too short for a tag
  // Extensions decide what counts as audio: the .flac is listed but the .txt and the file with no
  // extension are not.
  WriteBytes(lib / "song.flac", "fLaC....");
  WriteBytes(lib / "notes.txt", "not audio");
  WriteBytes(lib / "noext", "not audio");
  // Both a dot-named file and every file under a dot-named folder are left out.
  WriteMp3(lib / ".hidden.mp3", 400);
  WriteMp3(lib / ".secret" / "inside.mp3", 400);
  // deep4.wav sits four folders below lib and is listed; deep5.wav at five is not.
  WriteBytes(lib / "L1" / "L2" / "L3" / "L4" / "deep4.wav", "RIFF");
  WriteBytes(lib / "L1" / "L2" / "L3" / "L4" / "L5" / "deep5.wav", "RIFF");

  Json reply = Scan(lib);
  ASSERT_EQ(reply["ok"], true) << DumpJson(reply);
  EXPECT_EQ(reply["folder"], lib.string());
  std::map<std::string, Json> tracks = ByFileName(reply["tracks"]);
  // The seven are Band, my_song_name, tagged, Someone, short, song.flac and deep4.
  EXPECT_EQ(reply["count"], 7);
  ASSERT_EQ(tracks.size(), 7u) << DumpJson(reply);
  EXPECT_EQ(tracks.count("deep5.wav"), 0u);
  EXPECT_EQ(tracks.count("inside.mp3"), 0u);
  EXPECT_EQ(tracks.count(".hidden.mp3"), 0u);

  struct Expect {
    std::string file, title, artist, album, folder, ext;
  };
  const Expect expected[] = {
      {"Band - Tune.mp3", "Tune", "Band", "Lib", "Lib", "mp3"},
      {"my_song_name.MP3", "my song name", "Local Artist", "Lib", "Lib", "mp3"},
      {"tagged.mp3",
       "Caf\xC3\xA9 \xE2\x82\xAC"
       "uro",
       "The Artist", "Greatest", "Lib", "mp3"},
      {"Someone - Thing.mp3", "Real Title", "Someone", "Lib", "Lib", "mp3"},
      {"short.mp3", "short", "Local Artist", "Lib", "Lib", "mp3"},
      {"song.flac", "song", "Local Artist", "Lib", "Lib", "flac"},
      {"deep4.wav", "deep4", "Local Artist", "L4", "L4", "wav"},
  };
  // An untagged track takes its album from its parent folder's name, and a name without " - " gets
  // "Local Artist".
  for (const Expect& e : expected) {
    ASSERT_EQ(tracks.count(e.file), 1u) << e.file;
    const Json& t = tracks[e.file];
    EXPECT_EQ(t["title"], e.title) << e.file;
    EXPECT_EQ(t["artist"], e.artist) << e.file;
    EXPECT_EQ(t["album"], e.album) << e.file;
    EXPECT_EQ(t["folder"], e.folder) << e.file;
    EXPECT_EQ(t["ext"], e.ext) << e.file;
    EXPECT_EQ(t["source"], "device");
    EXPECT_EQ(t["localUrl"], "/api/media/local/" + t["id"].get<std::string>());
  }
  // The size is the whole file, tag included: 400 + 128 = 528.
  EXPECT_EQ(tracks["tagged.mp3"]["sizeBytes"], 400 + 128);
  // "fLaC...." is 8 bytes.
  EXPECT_EQ(tracks["song.flac"]["sizeBytes"], 8);

  // Members in the documented order, ids unique and numbered from 1.
  std::vector<std::string> keys;
  // Collects the first track's member names in the order they were serialised.
  for (auto& item : reply["tracks"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "artist", "album", "folder", "fileName",
                                            "sizeBytes", "ext", "localUrl", "source",
                                            "trackNumber", "durationSecs", "artwork"}));
  std::set<std::string> ids;
  for (const Json& t : reply["tracks"]) {
    // A fresh manager numbers from 1, so seven tracks take loc_1 to loc_7; the set below proves
    // none repeats.
    EXPECT_TRUE(std::regex_match(t["id"].get<std::string>(), std::regex("loc_[1-7]")));
    ids.insert(t["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 7u);
}

TEST_F(MediaLibraryTest, ScanStopsAtEightHundredTracks) {
  fs::path lib = root_ / "Big";
  fs::create_directories(lib / "sub");
  // Each ofstream makes an empty file; the extension alone gets it counted.
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(lib / ("t" + std::to_string(i) + ".mp3"));
  }
  WriteBytes(lib / "sub" / "more.ogg", "OggS");
  WriteBytes(lib / "notes.txt", "not audio");
  Json reply = Scan(lib);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["count"], 800);
  EXPECT_EQ(reply["tracks"].size(), 800u);
  // The audio files left out are counted (not the text file): 1001 found, 800 listed.
  EXPECT_EQ(reply["skipped"], 201);

  // Entries are taken in name order ("sub" before "t0"), so the same 800 come back.
  std::vector<std::string> names;
  for (const Json& t : reply["tracks"]) names.push_back(t["fileName"].get<std::string>());
  // "sub" sorts before "t0", so its one file comes first, and the t-files follow in text order,
  // not number order (t10 before t2).
  EXPECT_EQ(names[0], "more.ogg");
  EXPECT_EQ(names[1], "t0.mp3");
  EXPECT_EQ(names[2], "t1.mp3");
  EXPECT_EQ(names[3], "t10.mp3");
  EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));

  // The cap is per scan: a second scan lists the same 800 again, with ids continuing.
  Json again = Scan(lib);
  EXPECT_EQ(again["count"], 800);
  EXPECT_EQ(again["skipped"], 201);
  // Ids keep counting across scans of one manager: the first scan used loc_1 to loc_800.
  EXPECT_EQ(again["tracks"][0]["id"], "loc_801");
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(again["tracks"][i]["fileName"], names[i]) << i;
  }
}

TEST_F(MediaLibraryTest, NamesAreTakenInOrderIgnoringCase) {
  fs::path lib = root_ / "Mixed";
  fs::create_directories(lib);
  for (const char* name : {"b.mp3", "C.mp3", "a.mp3", "B.mp3"}) std::ofstream(lib / name);
  Json reply = Scan(lib);
  std::vector<std::string> names;
  for (const Json& t : reply["tracks"]) names.push_back(t["fileName"].get<std::string>());
  // Names equal apart from case come out with B.mp3 before b.mp3.
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "B.mp3", "b.mp3", "C.mp3"}));
  EXPECT_EQ(reply["skipped"], 0);
}

TEST_F(MediaLibraryTest, MissingFolderOrAFileGivesTheNotFoundReply) {
  WriteBytes(root_ / "file.mp3", "x");
  // A path that does not exist and a path to a plain file get the same reply.
  for (const fs::path& folder : {root_ / "does-not-exist", root_ / "file.mp3"}) {
    HttpResponse response = Call("POST", "/api/media/scan-folder", FolderBody(folder));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(
        response.body,
        R"({"ok":false,"error":"That folder could not be found on this device.","tracks":[]})");
  }
}

TEST_F(MediaLibraryTest, DefaultFolderIsHomeMusicElseDownloads) {
  fs::path home = root_ / "home";
  fs::create_directories(home);
  // The fake home starts empty, so neither Music nor Downloads exists.
  ScopedEnv env("HOME", home.string());
  // With no Music folder the default is Downloads, even though that folder does not exist either.
  EXPECT_EQ(media_->DefaultMusicFolder(), (home / "Downloads").string());
  // No folder named, none there: the not-found reply.
  Json missing = CallJson("POST", "/api/media/scan-folder", "");
  EXPECT_EQ(missing["ok"], false);

  // Creating Music with one track switches the default to it.
  WriteMp3(home / "Music" / "Artist - Song.mp3", 300);
  EXPECT_EQ(media_->DefaultMusicFolder(), (home / "Music").string());
  // A folder of only spaces counts as none named and falls back to the default.
  Json reply = CallJson("POST", "/api/media/scan-folder", R"({"folder":"   "})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["folder"], (home / "Music").string());
  ASSERT_EQ(reply["count"], 1);
  EXPECT_EQ(reply["tracks"][0]["title"], "Song");
}

TEST_F(MediaLibraryTest, LocalTracksPlayWithRangesAndOldIdsSurviveARescan) {
  fs::path lib = root_ / "Play";
  WriteBytes(lib / "ten.wav", "0123456789");
  Json first = Scan(lib);
  ASSERT_EQ(first["count"], 1);
  std::string firstUrl = first["tracks"][0]["localUrl"];
  Json second = Scan(lib);
  std::string secondUrl = second["tracks"][0]["localUrl"];
  EXPECT_EQ(firstUrl, "/api/media/local/loc_1");
  // Each scan registers its tracks under new ids.
  EXPECT_EQ(secondUrl, "/api/media/local/loc_2");

  // The first scan's id still plays after the rescan, so both ids lead to the same file.
  for (const std::string& url : {firstUrl, secondUrl}) {
    HttpResponse whole = Call("GET", url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentType, "audio/wav");
    EXPECT_EQ(BodyOf(whole), "0123456789");
  }
  // The range is inclusive: bytes 2 to 5 are four bytes, "2345", out of a total of 10.
  HttpResponse part = Call("GET", firstUrl, "", "bytes=2-5");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(BodyOf(part), "2345");

  const std::string notFound =
      R"({"ok":false,"error":"Local track could not be found. Re-scan your music folder."})";
  // An unknown id, an empty id and an encoded path-walking string all give the identical 404.
  for (const std::string& path :
       {std::string("/api/media/local/loc_99"), std::string("/api/media/local/"),
        std::string("/api/media/local/..%2F..%2Fetc%2Fpasswd")}) {
    HttpResponse response = Call("GET", path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, notFound) << path;
  }
  // A known id whose file has gone.
  fs::remove(lib / "ten.wav");
  HttpResponse gone = Call("GET", firstUrl);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, notFound);
}

class MediaPickFolderTest : public MediaLibraryTest {
 protected:
  std::string Log() {
    // If the file was never written, the stream fails to open and Log returns an empty string.
    std::ifstream in(root_ / "dialog.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string LogPath() { return (root_ / "dialog.log").string(); }
};

TEST_F(MediaPickFolderTest, ZenityAnswerIsTheFolderAndItsWarningsAreIgnored) {
  // A space and UTF-8 bytes in the answer show that the path passes through unchanged.
  const std::string chosen = "/srv/My Music/Caf\xC3\xA9";
  // A display must be set or the picker starts no chooser, as the last case in the next test
  // shows.
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv path("PATH", kShimDir.string() + ":" + platform::GetEnv("PATH"));
  ScopedEnv folder("QUARLO_FAKE_DIALOG_FOLDER", chosen);
  ScopedEnv log("QUARLO_FAKE_DIALOG_LOG", LogPath());
  Json reply = CallJson("POST", "/api/media/pick-folder");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["folder"], chosen);
  // The logged text shows that zenity was asked for a folder rather than a file.
  EXPECT_NE(Log().find("zenity [--file-selection] [--directory]"), std::string::npos) << Log();
}

TEST_F(MediaPickFolderTest, CancelledOrMissingDialogReportsCancelled) {
  const std::string cancelled = R"({"ok":false,"cancelled":true})";
  const std::string noPicker = R"({"ok":false,"cancelled":true,"noPicker":true})";
  ScopedEnv log("QUARLO_FAKE_DIALOG_LOG", LogPath());
  {
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv path("PATH", kShimDir.string() + ":" + platform::GetEnv("PATH"));
    ScopedEnv folder("QUARLO_FAKE_DIALOG_FOLDER", "");
    HttpResponse response = Call("POST", "/api/media/pick-folder");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, cancelled);
  }
  {
    // Neither chooser on PATH: said at once, apart from a cancel.
    ScopedEnv display("DISPLAY", ":0");
    fs::create_directories(root_ / "empty-bin");
    // PATH holds only an empty folder, so neither chooser can be found.
    ScopedEnv path("PATH", (root_ / "empty-bin").string());
    ScopedEnv folder("QUARLO_FAKE_DIALOG_FOLDER", "/would/not/be/used");
    HttpResponse response = Call("POST", "/api/media/pick-folder");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, noPicker);
  }
  {
    // A chooser but no display to open it on: not started at all.
    fs::remove(LogPath());
    ScopedEnv display("DISPLAY", "");
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    ScopedEnv path("PATH", kShimDir.string() + ":" + platform::GetEnv("PATH"));
    ScopedEnv folder("QUARLO_FAKE_DIALOG_FOLDER", "/would/not/be/used");
    HttpResponse response = Call("POST", "/api/media/pick-folder");
    EXPECT_EQ(response.body, noPicker);
    EXPECT_EQ(Log(), "");
  }
}

TEST_F(MediaPickFolderTest, KdialogIsUsedWhenZenityIsAbsent) {
  // Only kdialog is copied into this folder, and the folder is the whole of PATH, so zenity cannot
  // be found.
  fs::path bin = root_ / "kde-bin";
  fs::create_directories(bin);
  fs::copy_file(kShimDir / "kdialog", bin / "kdialog");
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv path("PATH", bin.string());
  ScopedEnv folder("QUARLO_FAKE_DIALOG_FOLDER", "/home/someone/Music");
  ScopedEnv log("QUARLO_FAKE_DIALOG_LOG", LogPath());
  Json reply = CallJson("POST", "/api/media/pick-folder");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["folder"], "/home/someone/Music");
  EXPECT_NE(Log().find("kdialog"), std::string::npos);
  // The logged text shows kdialog was asked for an existing folder.
  EXPECT_NE(Log().find("[--getexistingdirectory]"), std::string::npos) << Log();
}

}  // namespace
}  // namespace quarlo::testing
