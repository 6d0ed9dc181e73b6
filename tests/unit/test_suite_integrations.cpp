// The integrations record: saving from the interface (keep, clear and credential
// rules, wrong types, bad bodies), the masks and the masked view.
#include <sys/stat.h>

#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// The exact body every successful save must return.
const char* kSaved =
    R"({"ok":true,"message":"Saved Paystack, MSpace Bulk SMS & Hardware preferences."})";

class SuiteIntegrationsTest : public SuiteTest {
 protected:
  // Asserts that the save succeeded, then returns the record as stored on disk rather than the
  // masked view.
  Json Save(const std::string& body) {
    SuiteReply reply = Call("POST", "/api/quarlo/integrations", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kSaved);
    return FileJson("quarlo_integrations.json");
  }
};

// Secrets are trimmed first. Eight characters or fewer become one asterisk each, and blank becomes
// "". Longer ones show the first five and last four characters, counted as characters, not bytes:
// "123456789" gives "12345" + "..." + "6789", and the nine-letter accented string keeps whole
// letters.
TEST(SuiteMaskTest, MasksShowFiveAndFourCharactersOfLongSecretsOnly) {
  struct Case {
    const char* secret;
    const char* mask;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"12345678", "********"},
      {" 12345678 ", "********"},
      {"123456789", "12345...6789"},
      {"sk_live_0123456789abcd", "sk_li...abcd"},
      {"ÄÖÜßéèêë€", "ÄÖÜßé...èêë€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(MaskSecret(c.secret), c.mask);
  }
}

TEST_F(SuiteIntegrationsTest, WithoutAFileTheViewShowsTheDefaults) {
  // Nothing is written first, so LoadIntegrations finds no file and the view is built from the
  // defaults.
  Json view = TQuarloManager::IntegrationsView(Manager().LoadIntegrations());
  EXPECT_EQ(view["paystackCurrency"], "KES");
  EXPECT_EQ(view["paypalMode"], "live");
  EXPECT_EQ(view["mspaceEndpoint"], "https://api.mspace.co.ke/smsapi/v2/sendtext");
  EXPECT_EQ(view["mspaceMethod"], "POST_JSON");
  EXPECT_TRUE(view["notificationsEnabled"].get<bool>());
  EXPECT_FALSE(view["paystackSecretConfigured"].get<bool>());
  EXPECT_EQ(view["paystackSecretMask"], "");
  for (const char* config : {"smsProviderConfig", "emailProviderConfig", "waProviderConfig"}) {
    EXPECT_EQ(view[config], Json::object()) << config;
  }
  EXPECT_EQ(view["smsProvider"], "mspace");
  EXPECT_EQ(view["emailProvider"], "resend");
  EXPECT_EQ(view["waProvider"], "direct_wa");
}

// Values are normalised on save: " shop-a " becomes "SHOP-A", the IMEI keeps only its digits
// ("35-2099 0012/34" becomes "352099001234"), the currency is upper-cased, and a blank endpoint
// becomes the default.
TEST_F(SuiteIntegrationsTest, SaveChangesOnlyWhatItNamesAndKeepsSecretsSentEmpty) {
  Json first = Save(R"({"paystackSecretKey":"sk_live_0123456789abcd","mspaceApiKey":"mk-1",
      "syncPasskey":"pass-1","defaultPrinter":"EPSON","syncRoomCode":" shop-a ",
      "modemImei":"35-2099 0012/34","paystackCurrency":"ugx","mspaceEndpoint":"  "})");
  EXPECT_EQ(first["syncRoomCode"], "SHOP-A");
  EXPECT_EQ(first["modemImei"], "352099001234");
  EXPECT_EQ(first["paystackCurrency"], "UGX");
  EXPECT_EQ(first["mspaceEndpoint"], "https://api.mspace.co.ke/smsapi/v2/sendtext");

  // A body naming only defaultPrinter leaves every other stored member as it was, and the name is
  // trimmed.
  Json printerOnly = Save(R"({"defaultPrinter":"  Kitchen  "})");
  Json expected = first;
  expected["defaultPrinter"] = "Kitchen";
  EXPECT_EQ(printerOnly, expected);

  // Secrets sent empty, blank or null keep the stored value.
  Json emptySecrets = Save(R"({"paystackSecretKey":"","mspaceApiKey":"  ","syncPasskey":null})");
  EXPECT_EQ(emptySecrets, expected);

  // A clear flag of true wins over a new key in the same body. The string "yes" does not count as
  // true, so the mspace key stays.
  Json cleared = Save(R"({"paystackSecretKey":"sk_new_999999999","clearPaystackSecret":true,
      "clearMspaceApiKey":"yes"})");
  EXPECT_EQ(cleared["paystackSecretKey"], "");
  EXPECT_EQ(cleared["mspaceApiKey"], "mk-1");

  // The record is readable and writable by its owner only.
  struct stat info;
  ASSERT_EQ(::stat(DataFile("quarlo_integrations.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// In the view, only secret members of a provider config are masked ("tok_0123456789" becomes
// "tok_0...6789"). The provider name is lower-cased.
TEST_F(SuiteIntegrationsTest, ProviderCredentialsSentBackMaskedOrEmptyAreKept) {
  Save(
      R"({"smsProvider":"Twilio","smsProviderConfig":{"accountSid":"AC1","authToken":"tok_0123456789",
      "apiKey":"key_abcdefghij","from":"+1555"}})");
  Json view = CallJson("GET", "/api/quarlo/info")["integrations"];
  Json shown = view["smsProviderConfig"];
  EXPECT_EQ(shown, Json::parse(R"({"accountSid":"AC1","authToken":"tok_0...6789",
      "apiKey":"key_a...ghij","from":"+1555"})"));
  EXPECT_EQ(view["smsProvider"], "twilio");

  // Sending a secret back masked or empty keeps the stored secret, while plain members such as
  // "from" take the new value.
  shown["from"] = "+1666";
  shown["apiKey"] = "";
  Json record = Save(DumpJson(Json{{"smsProviderConfig", shown}}));
  EXPECT_EQ(record["smsProviderConfig"],
            Json::parse(R"({"accountSid":"AC1","authToken":"tok_0123456789",
      "apiKey":"key_abcdefghij","from":"+1666"})"));
  // A new value replaces the stored one.
  record = Save(R"({"smsProviderConfig":{"authToken":"tok_fresh_value"}})");
  // A sent config replaces the stored object whole, so members it leaves out are dropped, unlike
  // top-level members.
  EXPECT_EQ(record["smsProviderConfig"], Json::parse(R"({"authToken":"tok_fresh_value"})"));
}

// A secret goes only where it was saved for: an address that changes without the
// secret entered again leaves no secret, whether it was sent back empty or masked.
TEST_F(SuiteIntegrationsTest, ChangingAProvidersAddressClearsItsSecretUntilEnteredAgain) {
  // The default endpoint, so sending it counts as the same address.
  const std::string gateway = "https://api.mspace.co.ke/smsapi/v2/sendtext";
  struct GatewayCase {
    const char* name;
    Json save;
    const char* key;  // the key stored afterwards
  } gatewayCases[] = {
      {"same address", {{"mspaceEndpoint", gateway}, {"mspaceApiKey", ""}}, "mk-1"},
      {"blank address is the default", {{"mspaceEndpoint", " "}}, "mk-1"},
      {"address not named", {{"mspaceUsername", "shop"}}, "mk-1"},
      {"another host", {{"mspaceEndpoint", "http://127.0.0.1:9/steal"}, {"mspaceApiKey", ""}}, ""},
      {"another path", {{"mspaceEndpoint", gateway + "/x"}}, ""},
      {"another host with a new key",
       {{"mspaceEndpoint", "https://sms.example.net/send"}, {"mspaceApiKey", "mk-2"}},
       "mk-2"},
  };
  // Each case starts from a fresh file holding key mk-1. The key survives only when the address is
  // unchanged, blank (meaning the default) or not named. Another host or path clears it unless a
  // new key comes with it.
  for (const GatewayCase& c : gatewayCases) {
    SCOPED_TRACE(c.name);
    fs::remove(DataFile("quarlo_integrations.json"));
    Save(R"({"mspaceApiKey":"mk-1"})");
    EXPECT_EQ(Save(DumpJson(c.save))["mspaceApiKey"], c.key);
  }

  // The same rule applies to the instanceUrl inside waProviderConfig. A masked token sent back
  // counts as not entered again, and a link appearing where none was stored counts as a change.
  const std::string token = "wa_token_0123456789";
  const Json ultramsg = {{"instanceUrl", "https://api.ultramsg.com/i1/messages/chat"},
                         {"accessToken", token}};
  const Json meta = {{"phoneNumberId", "105"}, {"accessToken", token}};
  struct ConfigCase {
    const char* name;
    Json stored;
    Json sent;
    std::string token;
  } configCases[] = {
      {"same link, key sent empty",
       ultramsg,
       {{"instanceUrl", "https://api.ultramsg.com/i1/messages/chat"}, {"accessToken", ""}},
       token},
      {"another link, key sent empty",
       ultramsg,
       {{"instanceUrl", "http://127.0.0.1:9/chat"}, {"accessToken", ""}},
       ""},
      {"another link, key sent masked",
       ultramsg,
       {{"instanceUrl", "http://127.0.0.1:9/chat"}, {"accessToken", MaskSecret(token)}},
       ""},
      {"a link where there was none",
       meta,
       {{"instanceUrl", "http://127.0.0.1:9/chat"}, {"accessToken", ""}},
       ""},
      {"another link with a new key",
       ultramsg,
       {{"instanceUrl", "https://api.ultramsg.com/i2/messages/chat"}, {"accessToken", "wa_new"}},
       "wa_new"},
  };
  for (const ConfigCase& c : configCases) {
    SCOPED_TRACE(c.name);
    fs::remove(DataFile("quarlo_integrations.json"));
    Save(DumpJson(Json{{"waProviderConfig", c.stored}}));
    Json record = Save(DumpJson(Json{{"waProviderConfig", c.sent}}));
    EXPECT_EQ(record["waProviderConfig"]["accessToken"], c.token);
  }
}

// The raw reply is searched, so no secret appears anywhere in it. The sync passkey gets only a
// Configured flag and no mask.
TEST_F(SuiteIntegrationsTest, TheViewNeverShowsASecret) {
  Save(R"({"paystackSecretKey":"sk_live_SECRET_1","paypalClientSecret":"pp_SECRET_22",
      "mspaceApiKey":"ms_SECRET_333","syncPasskey":"SECRET_4444","waProviderConfig":{"accessToken":"wa_SECRET_5"}})");
  std::string info = Call("GET", "/api/quarlo/info").body;
  EXPECT_EQ(info.find("SECRET"), std::string::npos) << info;
  Json view = ParsedJson(info)["integrations"];
  EXPECT_TRUE(view["syncPasskeyConfigured"].get<bool>());
  EXPECT_FALSE(view.contains("syncPasskeyMask"));
  EXPECT_EQ(view["paystackSecretMask"], "sk_li...ET_1");
}

// Each member of the wrong JSON type falls back to its default, even over a stored value: "pk_1"
// becomes "" and "A" becomes "". The secret key is the exception and is kept, as if it had been
// sent empty. The string "true" neither clears nor enables anything, "no" leaves notifications on,
// and lastCloudSyncAt from the body is ignored.
TEST_F(SuiteIntegrationsTest, MembersOfTheWrongTypeFallBackToTheirDefaults) {
  Save(R"({"paystackPublicKey":"pk_1","paypalClientId":"id","syncRoomCode":"A","modemPort":"COM3",
      "paystackSecretKey":"sk_keep_1234567"})");
  Json record = Save(R"({"paystackPublicKey":5,"paystackSecretKey":[1],"paystackCurrency":{},
      "paypalClientId":true,"paypalClientSecret":9,"paypalMode":7,"mspaceEndpoint":false,
      "mspaceApiKey":{},"mspaceUsername":1.5,"mspaceSenderId":null,"mspaceMethod":[],
      "smsProvider":3,"smsProviderConfig":"text","emailProvider":{},"emailProviderConfig":[1],
      "waProvider":null,"waProviderConfig":7,"defaultSmsChannel":0,"defaultPrinter":[],
      "modemPort":{},"modemImei":42,"modemModel":false,"simNetwork":1,"syncRoomCode":2,
      "syncPasskey":3,"cloudSyncEnabled":"true","notificationsEnabled":"no",
      "clearPaystackSecret":"true","lastCloudSyncAt":"ignored"})");
  // No provider config members appear, so a config of the wrong type is left out rather than
  // stored as an empty object.
  Json expected = Json::parse(R"({"paystackPublicKey":"","paystackSecretKey":"sk_keep_1234567",
      "paystackCurrency":"KES","paypalClientId":"","paypalClientSecret":"","paypalMode":"live",
      "mspaceEndpoint":"https://api.mspace.co.ke/smsapi/v2/sendtext","mspaceApiKey":"",
      "mspaceUsername":"","mspaceSenderId":"","mspaceMethod":"POST_JSON","defaultSmsChannel":"mspace",
      "defaultPrinter":"","modemPort":"","modemImei":"","modemModel":"","simNetwork":"",
      "syncRoomCode":"","syncPasskey":"","cloudSyncEnabled":false,"lastCloudSyncAt":"",
      "notificationsEnabled":true,"smsProvider":"mspace","emailProvider":"resend","waProvider":"direct_wa"})");
  EXPECT_EQ(record, expected);
}

// The file starts out holding truncated JSON. Each non-object or unparsable body saves exactly the
// defaults, replacing the damaged file.
TEST_F(SuiteIntegrationsTest, BodiesThatAreNotObjectsSaveTheDefaultsAndADamagedFileIsReplaced) {
  WriteText(DataFile("quarlo_integrations.json"), "{\"paystackSecretKey\":\"sk_");
  for (const char* body : {"", "[1,2]", "\"text\"", "null", "{oops", "123"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Save(body), TQuarloManager::DefaultIntegrations());
  }
  // Values of 2 MiB are stored whole, and the mask still shows five and four characters.
  std::string huge(2 * 1024 * 1024, 'k');
  Json record = Save(DumpJson(Json{{"paystackSecretKey", huge}, {"defaultPrinter", huge}}));
  EXPECT_EQ(record["paystackSecretKey"], huge);
  EXPECT_EQ(TQuarloManager::IntegrationsView(record)["paystackSecretMask"], "kkkkk...kkkk");
}

}  // namespace
}  // namespace quarlo::testing
