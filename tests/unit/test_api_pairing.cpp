// Pairing: who gets past the check in HandleRequest, pairing with the PC's code, the
// PC's management of paired devices, and the device store's codes and file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/devices.h"
#include "common/crypto.h"
#include "test_api_fixture.h"

namespace quarlo::testing {
namespace {

// The exact 401 body for an unpaired device; its "pair" flag sets this refusal apart from other
// errors.
constexpr const char* kNotPaired =
    R"({"ok":false,"error":"This device is not paired with Quarlo Pod yet.","pair":true})";
constexpr const char* kPhone = "127.0.0.2";
// A phone browser's User-Agent, which the device list is expected to show as "Chrome on Android".
constexpr const char* kAndroidChrome =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Mobile Safari/537.36";

// Reads the whole file as bytes, for searching the devices file.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adds the pairing page's own files, so the tests can tell which files an unpaired device may
// fetch.
class ApiPairingTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::filesystem::create_directories(root_ / "ui" / "js");
    WriteUi("pairing.html", "<!doctype html><title>Pair this device</title>");
    WriteUi("pairing.js", "// pairing page");
    WriteUi("js/api.js", "// the app");
  }

  // Like Request, but from a chosen address; any address other than the PC's loopback forms counts
  // as a network device.
  static HttpRequest From(const std::string& address, const std::string& method,
                          const std::string& target, const std::string& body = "") {
    HttpRequest request = Request(method, target, body);
    request.remoteAddress = address;
    return request;
  }
  // Takes the request by value and returns the copy with one more Cookie header, so calls can be
  // nested.
  static HttpRequest WithCookie(HttpRequest request, const std::string& cookie) {
    request.headers.emplace_back("Cookie", cookie);
    return request;
  }

  std::string NewCode() {
    HttpResponse reply = Call("POST", "/api/pairing/code");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Parsed(reply.body)["code"].get<std::string>();
  }

  // Pairs the phone; returns the "quarlo_device=…" part of its cookie.
  std::string PairPhone(const std::string& name = "Kitchen phone") {
    // The pairing call comes from kPhone, with a code the PC made just before.
    HttpRequest request =
        From(kPhone, "POST", "/api/pairing/pair",
             Json{{"code", NewCode()}, {"name", name}}.dump());
    request.headers.emplace_back("User-Agent", kAndroidChrome);
    HttpResponse reply = Call(request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::string cookie = reply.Header("Set-Cookie");
    // Keeps the part before the first ';', dropping attributes such as Path, so the text can be
    // sent back as a Cookie header.
    return cookie.substr(0, cookie.find(';'));
  }

  // Asked as the PC, which alone may list devices.
  Json DeviceList() { return Parsed(Call("GET", "/api/pairing/devices").body); }
};

TEST_F(ApiPairingTest, UnpairedNetworkDeviceIsRefusedEverythingButThePairingPage) {
  struct Case {
    const char* method;
    const char* target;
    const char* accept;
    int status;
    const char* body;  // exact reply, or a part of it for pages; nullptr: not checked
  };
  // Without pairing, GET page loads get the pairing page with status 401, even for a non-HTML path
  // when Accept asks for HTML, and the method is matched in any case; a POST to a page gets the
  // JSON refusal instead.
  const Case cases[] = {
      {"GET", "/api/state", "*/*", 401, kNotPaired},
      {"POST", "/api/state/put", "*/*", 401, kNotPaired},
      {"GET", "/api/quarlo/info", "*/*", 401, kNotPaired},
      {"GET", "/api/media/files", "*/*", 401, kNotPaired},
      {"GET", "/api/pairing/devices", "*/*", 401, kNotPaired},
      {"POST", "/api/pairing/code", "*/*", 401, kNotPaired},
      {"GET", "/js/core/api.js", "*/*", 401, kNotPaired},
      {"POST", "/index.html", "text/html", 401, kNotPaired},
      // Page loads get the pairing page, whatever the path.
      {"GET", "/", "*/*", 401, "Pair this device"},
      {"get", "/index.html", "*/*", 401, "Pair this device"},
      {"GET", "/podcasts_seed.json", "text/html,application/xhtml+xml,*/*;q=0.8", 401,
       "Pair this device"},
      // What the pairing page itself needs.
      {"GET", "/pairing.js", "*/*", 200, "// pairing page"},
      {"GET", "/app-icon.png", "image/*", 200, nullptr},
      {"POST", "/api/pairing/pair", "*/*", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpRequest request = From(kPhone, c.method, c.target);
    // Accept is part of each row: the same kind of path can get the pairing page or the JSON
    // refusal depending on it.
    request.headers.emplace_back("Accept", c.accept);
    HttpResponse reply = Call(request);
    EXPECT_EQ(reply.status, c.status);
    if (c.body == nullptr) continue;
    // The JSON refusal must match exactly, content type included; for pages only a part of the
    // body is looked for.
    if (c.status == 401 && std::string(c.body) == kNotPaired) {
      EXPECT_EQ(BodyOf(reply), c.body);
      EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    } else {
      EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos) << BodyOf(reply);
    }
  }
}

TEST_F(ApiPairingTest, ThePcAndPartiesAlreadyAdmittedPass) {
  // The three forms of the PC's own loopback address, including IPv4 mapped into IPv6.
  for (const char* address : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Call(From(address, "GET", "/api/state")).status, 200);
    EXPECT_EQ(Call(From(address, "GET", "/api/pairing/devices")).status, 200);
  }
  // Not from a socket at all, or from another address that merely looks local.
  for (const char* address : {"", "127.0.0.3", "192.168.1.20", "::ffff:127.0.0.2"}) {
    SCOPED_TRACE(address);
    // An empty address and other loopback or LAN addresses all get 401.
    EXPECT_EQ(Call(From(address, "GET", "/api/state")).status, 401);
  }
  // Work done in-process for a party already admitted passes the check, but is not
  // the PC: it cannot manage devices.
  HttpRequest relayed = From("relay:team", "GET", "/api/state");
  // admittedRemote lets a request past the pairing check whatever its address, but the device
  // routes still need the PC.
  relayed.admittedRemote = true;
  EXPECT_EQ(Call(relayed).status, 200);
  relayed.path = "/api/pairing/devices";
  EXPECT_EQ(Call(relayed).status, 403);
  HttpRequest pretending = From("127.0.0.1", "POST", "/api/pairing/code");
  pretending.admittedRemote = true;
  EXPECT_EQ(Call(pretending).status, 403);
}

TEST_F(ApiPairingTest, PairedDeviceUsesTheAppUntilThePcRemovesIt) {
  std::string cookie = PairPhone();
  // ASSERT stops the test here, since everything below needs the cookie.
  ASSERT_EQ(cookie.rfind("quarlo_device=", 0), 0u) << cookie;

  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/state"), cookie)).status, 200);
  // The device cookie is still found among other cookies in one header.
  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/state"), "a=b; " + cookie + "; c=d")).status,
            200);
  // With the cookie, a page load gets the app's index rather than the pairing page.
  HttpResponse page = Call(WithCookie(From(kPhone, "GET", "/"), cookie));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(BodyOf(page).find("<title>Quarlo</title>"), std::string::npos);
  // A paired phone is still not the PC.
  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/pairing/devices"), cookie)).status, 403);
  EXPECT_EQ(Call(WithCookie(From(kPhone, "POST", "/api/pairing/code"), cookie)).status, 403);
  // A key that is almost right, or a different cookie's value, is nothing.
  std::string wrong = cookie;
  // The last character always becomes a different one ('0' turns to '1', anything else to '0'), so
  // the key is one character off.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/state"), wrong)).status, 401);
  // "other" in front renames the cookie, so its value must not be taken as a device key.
  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/state"),
                            "other" + cookie)).status, 401);

  Json list = DeviceList();
  ASSERT_EQ(list["devices"].size(), 1u);
  Json device = list["devices"][0];
  EXPECT_EQ(device["name"], "Kitchen phone");
  EXPECT_EQ(device["browser"], "Chrome on Android");
  EXPECT_GT(device["pairedAt"].get<std::int64_t>(), 0);
  // The stored hash of the key never leaves the engine in the list.
  EXPECT_FALSE(device.contains("keyHash"));
  const std::string id = device["id"];

  // Rename trims blanks, so " Anna " is stored as "Anna"; a name of blanks only is refused with
  // 400.
  HttpResponse renamed = Call("POST", "/api/pairing/rename", Json{{"id", id}, {"name", " Anna "}}.dump());
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(Parsed(renamed.body)["devices"][0]["name"], "Anna");
  EXPECT_EQ(Call("POST", "/api/pairing/rename", Json{{"id", id}, {"name", "  "}}.dump()).status, 400);

  HttpResponse removed = Call("POST", "/api/pairing/remove", Json{{"id", id}}.dump());
  EXPECT_EQ(removed.status, 200);
  // The reply lists the devices left after the removal: none.
  EXPECT_TRUE(Parsed(removed.body)["devices"].empty());
  HttpResponse refused = Call(WithCookie(From(kPhone, "GET", "/api/state"), cookie));
  EXPECT_EQ(refused.status, 401);
  // Removing a device voids its cookie at once, with the same body as a device never paired.
  EXPECT_EQ(refused.body, kNotPaired);
  // The id is gone, so removing it again gives 404.
  EXPECT_EQ(Call("POST", "/api/pairing/remove", Json{{"id", id}}.dump()).status, 404);
}

TEST_F(ApiPairingTest, PairingReplySetsAKeyTheEngineKeepsOnlyAsAHash) {
  HttpRequest request = From(kPhone, "POST", "/api/pairing/pair",
                             Json{{"code", NewCode()}, {"name", "Phone"}}.dump());
  HttpResponse reply = Call(request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json body = Parsed(reply.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["device"]["name"], "Phone");
  std::string cookie = reply.Header("Set-Cookie");
  // The cookie is HttpOnly and SameSite=Strict, valid for every path, with a lifetime.
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age="), std::string::npos);
  // Cuts between the first '=' and the first ';': "quarlo_device=abcd; Path=/" gives "abcd".
  std::string key = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(key.size(), 64u);  // 32 random bytes
  // The key travels only in the cookie, never in the JSON body.
  EXPECT_EQ(reply.body.find(key), std::string::npos);

  // The devices file holds the SHA-256 hex of the key, not the key itself.
  std::string file = ReadText(root_ / "data" / "quarlo_devices.json");
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_NE(file.find(Sha256Hex(key)), std::string::npos);

  // The key works for an engine started again on the same folder.
  api_.reset();
  // api_ was reset above, so Api() builds a new thread that has to read the devices file back for
  // the key to work.
  EXPECT_EQ(Call(WithCookie(From(kPhone, "GET", "/api/state"), "quarlo_device=" + key)).status, 200);
}

TEST_F(ApiPairingTest, CodeIsForOneDeviceAndFewGuesses) {
  const std::string code = NewCode();
  // Codes are six characters, matching the six-digit wrong guesses used below.
  ASSERT_EQ(code.size(), 6u);
  HttpResponse first = Call(From(kPhone, "POST", "/api/pairing/pair", Json{{"code", code}}.dump()));
  EXPECT_EQ(first.status, 200);
  // A used code is spent: a second device sending it is refused with 403.
  HttpResponse again = Call(From("127.0.0.3", "POST", "/api/pairing/pair", Json{{"code", code}}.dump()));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Parsed(again.body)["ok"], false);

  // Wrong guesses from many addresses void the code; the right one then fails too.
  const std::string next = NewCode();
  // A wrong guess that can never equal the real code, whatever code was drawn.
  const std::string wrong = next == "000000" ? "111111" : "000000";
  for (int i = 0; i < TPairedDevices::kWrongTriesAllowed; ++i) {
    HttpResponse guess = Call(From("127.0.1." + std::to_string(i + 1), "POST", "/api/pairing/pair",
                                   Json{{"code", wrong}}.dump()));
    EXPECT_EQ(guess.status, 403);
  }
  // Once the code is voided, even the right one is refused.
  EXPECT_EQ(Call(From(kPhone, "POST", "/api/pairing/pair", Json{{"code", next}}.dump())).status, 403);
  // A new code starts afresh, and is typed with blanks or a dash.
  std::string fresh = NewCode();
  // "123456" typed as "123-456" still pairs, so the dash is ignored.
  std::string typed = fresh.substr(0, 3) + "-" + fresh.substr(3);
  EXPECT_EQ(Call(From(kPhone, "POST", "/api/pairing/pair", Json{{"code", typed}}.dump())).status, 200);
}

TEST_F(ApiPairingTest, OpenNetworkSettingLetsEveryDeviceIn) {
  HttpRequest phone = From(kPhone, "GET", "/api/state");
  EXPECT_EQ(Call(phone).status, 401);
  // Off by default; the device list reply carries the setting.
  EXPECT_FALSE(DeviceList()["openNetwork"].get<bool>());
  // An unpaired phone cannot turn it on: it gets 401 before any check for the PC.
  EXPECT_EQ(Call(From(kPhone, "POST", "/api/pairing/open-network", R"({"enabled":true})")).status,
            401);

  HttpResponse on = Call("POST", "/api/pairing/open-network", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_TRUE(Parsed(on.body)["openNetwork"].get<bool>());
  // With the setting on, the unpaired phone gets through without a cookie.
  EXPECT_EQ(Call(phone).status, 200);
  // Still not the PC.
  EXPECT_EQ(Call(From(kPhone, "POST", "/api/pairing/open-network", R"({"enabled":false})")).status,
            403);
  // The next Call builds a new thread through Api(), which has to read the setting back from
  // storage.
  api_.reset();  // kept across a restart
  EXPECT_EQ(Call(phone).status, 200);

  // "enabled" must be a JSON boolean; a string gives 400.
  EXPECT_EQ(Call("POST", "/api/pairing/open-network", R"({"enabled":"no"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/pairing/open-network", R"({"enabled":false})").status, 200);
  // Turning it off shuts the unpaired phone out again.
  EXPECT_EQ(Call(phone).status, 401);
}

// The store with a clock of its own.
class PairedDevicesTest : public ::testing::Test {
 protected:
  // The run's seed and the fixture's own address make the folder name unique per test.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("quarlo-devices-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string File() const { return (folder_ / "quarlo_devices.json").string(); }
  // The store reads the time through this, so a test moves time by assigning now_.
  TPairedDevices::Clock Clock() { return [this] { return now_; }; }

  std::filesystem::path folder_;
  // In milliseconds, as the ten-minute expiry of 10 * 60 * 1000 in the tests shows.
  std::int64_t now_ = 1'700'000'000'000;
};

TEST_F(PairedDevicesTest, CodeExpiresAfterTenMinutesAndANewOneReplacesTheOld) {
  TPairedDevices devices(File(), Clock());
  // Before any code is made, pairing reports kNoCode rather than a wrong code.
  EXPECT_EQ(devices.Pair("123456", "x", "").outcome, PairOutcome::kNoCode);
  PairingCode code = devices.NewCode();
  EXPECT_EQ(code.expiresAt, now_ + 10 * 60 * 1000);
  // At exactly expiresAt the code is already expired; below, expiresAt - 1 still pairs.
  now_ = code.expiresAt;
  EXPECT_EQ(devices.Pair(code.code, "x", "").outcome, PairOutcome::kExpired);

  // Only the newest of two codes counts; the two can be drawn equal by chance, so the old one is
  // only tried when it differs.
  PairingCode old = devices.NewCode();
  PairingCode current = devices.NewCode();
  if (old.code != current.code) {
    EXPECT_EQ(devices.Pair(old.code, "x", "").outcome, PairOutcome::kWrongCode);
  }
  now_ = current.expiresAt - 1;
  EXPECT_EQ(devices.Pair(current.code, "x", "").outcome, PairOutcome::kPaired);
}

TEST_F(PairedDevicesTest, LastSeenIsWrittenAtMostEveryFewMinutes) {
  std::string key;
  {
    // The store lives in this block so its destructor runs before the last check.
    TPairedDevices devices(File(), Clock());
    key = devices.Pair(devices.NewCode().code, "Phone", "").key;
    now_ += 60 * 1000;
    // Each recognised key sets lastSeen in memory to the clock's time.
    ASSERT_TRUE(devices.KnownKey(key));
    EXPECT_EQ(devices.Devices()[0].lastSeen, now_);
    // A second store reading the file still sees the lastSeen from pairing: one minute is too soon
    // to write.
    EXPECT_EQ(TPairedDevices(File(), Clock()).Devices()[0].lastSeen, now_ - 60 * 1000);
    // Once kLastSeenSaveMs has passed since the last write, the next KnownKey writes the file.
    now_ += TPairedDevices::kLastSeenSaveMs;
    ASSERT_TRUE(devices.KnownKey(key));
    EXPECT_EQ(TPairedDevices(File(), Clock()).Devices()[0].lastSeen, now_);
    // One second later the new time is only held in memory until the store closes.
    now_ += 1000;
    ASSERT_TRUE(devices.KnownKey(key));
  }
  // What was not written yet is written when the store closes.
  EXPECT_EQ(TPairedDevices(File(), Clock()).Devices()[0].lastSeen, now_);
}

TEST(PairedDevicesNamesTest, BrowserLabelsAndNames) {
  EXPECT_EQ(BrowserLabel(kAndroidChrome), "Chrome on Android");
  EXPECT_EQ(BrowserLabel("Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 "
                         "(KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1"),
            "Safari on iPhone");
  EXPECT_EQ(BrowserLabel("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                         "Gecko) Chrome/124.0 Safari/537.36 Edg/124.0"),
            "Edge on Windows");
  // An empty User-Agent gives the plain label.
  EXPECT_EQ(BrowserLabel(""), "Browser");
  // The control character is dropped, the line feed and blank become one space, and both ends are
  // trimmed.
  EXPECT_EQ(CleanDeviceName("  Anna\x01's\n phone "), "Anna's phone");
  // Cut at the limit without splitting a character.
  std::string cut = CleanDeviceName(std::string(59, 'a') + "\xC3\xA9" + "bbb");
  EXPECT_EQ(cut, std::string(59, 'a'));
}

}  // namespace
}  // namespace quarlo::testing
