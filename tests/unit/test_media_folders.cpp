// Where the PC keeps the app's data and downloads: told to the PC's own window only,
// never to another device on the network.
#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

class MediaFolders : public MediaTest {
 protected:
  MediaFolders() : MediaTest("quarlo-media-folders-", "") {}

  HttpResponse From(const std::string& caller) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/media/folders";
    request.remoteAddress = caller;
    return Route(request);
  }
};

TEST_F(MediaFolders, ThePcLearnsItsFoldersAndNoOtherDeviceDoes) {
  HttpResponse pc = From("127.0.0.1");
  ASSERT_EQ(pc.status, 200) << pc.body;
  Json reply;
  ASSERT_TRUE(ParseJson(pc.body, reply));
  const std::string app = AppDir().string();
  EXPECT_EQ(JsonStr(reply, "appFolder"), app);
  EXPECT_EQ(JsonStr(reply, "dataFolder"), platform::JoinPath(app, "data"));
  EXPECT_EQ(JsonStr(reply, "downloadsFolder"),
            platform::JoinPath(platform::JoinPath(app, "data"), "media"));

  // A phone (or the PC's loopback reached through another address) hears no path.
  for (const char* caller : {"192.168.1.40", "127.0.0.2", "10.0.0.7", "::ffff:192.168.1.40"}) {
    HttpResponse other = From(caller);
    EXPECT_EQ(other.status, 403) << caller;
    EXPECT_EQ(other.body.find(app), std::string::npos) << caller;
    EXPECT_EQ(other.body.find("/data"), std::string::npos) << caller;
  }
}

}  // namespace
}  // namespace quarlo::testing
