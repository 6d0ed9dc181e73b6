// Process entry point: start-up and shutdown of the engine. The main thread opens
// the store, starts the API thread, runs the window host and, once the host
// returns (the user quit, or an interrupt or terminate signal arrived), stops the
// engine and closes the store in reverse order, which checkpoints the database.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "platform/platform.h"
#include "shell/window_host.h"
#include "store/store.h"

namespace {

constexpr std::uint16_t kFirstEnginePort = 19030;
constexpr int kBindWaitMs = 5000;
constexpr const char* kWindowTitle = "Quarlo Pod \u2014 Podcasts & Audio";
constexpr int kWindowWidth = 1380;
constexpr int kWindowHeight = 860;
// An embedded browser started later plays audio without a click and keeps running
// while hidden or in the background.
constexpr const char* kWebViewBrowserArgs =
    "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

}  // namespace

int main(int argc, char** argv) {
  using namespace quarlo;
  // Before any thread exists, so every thread inherits the blocked mask and a stop
  // signal reaches only the window host's wait, which then runs the normal shutdown.
  platform::BlockStopSignals();
  // A listening history is private, and a full disk or a file-size limit must fail a
  // write instead of ending the process.
  platform::KeepNewFilesPrivate();
  platform::IgnoreFileSizeLimitSignal();
  // Every connection costs descriptors; the server sizes its connection cap from
  // this limit, so take all the system allows before anything opens.
  platform::RaiseDescriptorLimit();
  // Megabyte documents pass through every few seconds; their memory must go back.
  platform::TuneAllocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  platform::SetEnv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", kWebViewBrowserArgs);
  const std::string appDir = platform::AppDir();
  // Relative names (the fallback transfer tool) resolve in the app folder, and the
  // libraries beside the executable (SQLite on Windows) are the ones loaded.
  platform::UseAppFolder(appDir);
  const std::string sep(1, platform::PathSeparator());
  const std::string dbPath = appDir + "data" + sep + "quarlo_podcasts.sqlite3";
  const std::string seedPath = appDir + "ui" + sep + "podcasts_seed.json";

  // Data left readable to others by an older engine is tightened.
  const std::string dataDir = appDir + "data";
  for (const std::string& path : {dataDir, dataDir + sep + "media", dataDir + sep + "icon_cache",
                                  dbPath, dbPath + "-wal", dbPath + "-shm"}) {
    platform::MakeOwnerOnly(path);
  }

  std::unique_ptr<TPodcastDB> db;
  try {
    db = std::make_unique<TPodcastDB>(dbPath, seedPath);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarlo-pod: cannot open the database %s: %s\n", dbPath.c_str(),
                 error.what());
    return 1;
  }
  // The user must hear that their data was damaged and where it was kept.
  if (!db->RecoveryNotice().empty()) {
    std::fprintf(stderr, "quarlo-pod: %s\n", db->RecoveryNotice().c_str());
  }

  auto engine = std::make_unique<TPodcastApiThread>(*db, appDir, kFirstEnginePort);
  engine->Start();
  // Waiting for the bind (instead of a fixed pause) makes the URL carry the port the
  // engine really serves on.
  engine->WaitUntilListening(kBindWaitMs);
  char engineUrl[64];
  std::snprintf(engineUrl, sizeof engineUrl, "http://127.0.0.1:%d/",
                static_cast<int>(engine->Port()));

  RunApplicationWindow(kWindowTitle, engineUrl, kWindowWidth, kWindowHeight, args,
                       db->RecoveryNotice());

  // The engine goes before the store, so no request can reach a closed store.
  engine->StopServer();
  engine->Join();
  engine.reset();
  db.reset();
  return 0;
}
