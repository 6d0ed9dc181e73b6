// TPodcastApiThread: owns the HTTP server and the media manager, runs the accept loop
// on its own thread and moves to the next port when a bind fails. Destruction stops
// the server (and ends the long polls for state changes), then every child program,
// then waits for the handlers, then frees the media manager. stateMutex_ guards the listening state, the stop request and every
// swap of server_.
#include "http/http.h"
#include "api/api.h"
#include "api/devices.h"
#include "api/idle_memory.h"
#include "api/player_presence.h"
#include "api/request_limits.h"
#include "media/media.h"
#include "platform/platform.h"
#include "store/store.h"
#include "suite/suite.h"

namespace quarlo {

TPodcastApiThread::TPodcastApiThread(TPodcastDB& db, const std::string& appDir,
                                     std::uint16_t port)
    : db_(db), appDir_(appDir), port_(port) {
  if (appDir_.empty() || appDir_.back() != platform::PathSeparator())
    appDir_ += platform::PathSeparator();
  uiDir_ = appDir_ + "ui";
  hostName_ = platform::HostName();
  server_ = NewServer();
  // The suite services: their router runs before the media router for every request.
  SuiteOptions suiteOptions;
  suiteOptions.servedPort = [this] { return port_.load(); };
  manager_ = std::make_unique<TQuarloManager>("quarlo-podcasts", "Quarlo Pod: Podcasts & Audio",
                                              appDir_, port, std::move(suiteOptions));
  manager_->StartBackgroundCheck();
  SetSuiteRoute([this](const HttpRequest& request, HttpResponse& response) {
    return manager_->Route(request, response);
  });
  // The other direction: team sync runs the actions it replays through this handler.
  manager_->SetApiDispatch([this](const HttpRequest& request, HttpResponse& response) {
    DispatchInProcess(request, response);
  });
  media_ = std::make_unique<TSharedMediaManager>(appDir_);
  media_->SetEnginePort([this] { return Port(); });
  media_->SetSettingsReader([this] {
    std::lock_guard<std::mutex> lock(apiLock_);
    return db_.GetSection("settings");
  });
  media_->ResumeDownloads();
  idleMemory_ = std::make_unique<IdleMemoryRelease>();
  // The devices paired with this PC; the suite manager has made the data folder.
  devices_ = std::make_unique<TPairedDevices>(
      platform::JoinPath(appDir_ + "data", "quarlo_devices.json"));
  publishedRevision_ = db_.Revision();
  player_ = std::make_unique<TPlayerPresence>();
}

std::unique_ptr<HttpServer> TPodcastApiThread::NewServer() {
  return std::make_unique<HttpServer>(
      [this](const HttpRequest& request, HttpResponse& response) {
        HandleRequest(request, response);
      },
      HttpServerLimits{},
      [this](const HttpRequest& head, HttpResponse& refusal, std::size_t& bodyLimit) {
        return AdmitHead(head, refusal, bodyLimit);
      });
}

bool TPodcastApiThread::AdmitHead(const HttpRequest& head, HttpResponse& refusal,
                                  std::size_t& bodyLimit) {
  // An unpaired device is turned away before its body costs anything.
  if (!AdmitDevice(head, refusal)) return false;
  bodyLimit = RequestBodyLimit(head.path);
  return true;
}

TPodcastApiThread::~TPodcastApiThread() {
  StopServer();
  if (media_) media_->StopDownloads();
  // Every program the engine runs ends now (transfers, recordings, dialogs), so the
  // handlers waiting on one return at once with their failure reply; the hold keeps
  // any handler from starting another while the rest shuts down.
  std::unique_ptr<platform::ChildStartHold> noNewChildren =
      platform::StopAllChildren(kChildStopGraceMs);
  Join();
  // The server next: its destructor waits for connection threads still inside
  // HandleRequest, which use the media manager and the store.
  server_.reset();
  // Finalises a recording whose tool was just stopped, keeping a file that holds audio.
  media_.reset();
  // The suite goes last: it starts a pending update, then stops its threads.
  if (manager_) {
    manager_->LaunchPendingUpdate();
    manager_.reset();
  }
}

void TPodcastApiThread::DispatchInProcess(const HttpRequest& request, HttpResponse& response) {
  try {
    HandleRequest(request, response);
  } catch (const std::exception&) {
    response = HttpResponse();
    SendJson(R"({"ok":false,"error":"Requested action could not be completed."})", 500, response);
  }
}

void TPodcastApiThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TPodcastApiThread::StopServer() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopRequested_ = true;
    if (server_) server_->Stop();
  }
  // The server's destructor waits for every handler: waiting polls answer now.
  {
    std::lock_guard<std::mutex> lock(changesMutex_);
    changesStopping_ = true;
  }
  changesWritten_.notify_all();
  if (player_) player_->Stop();
}

void TPodcastApiThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TPodcastApiThread::WaitUntilListening(int timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return listenState_ != 0; });
  return listenState_ == 1;
}

// Binds Port, serving until stopped; when the port is taken, a fresh server tries the
// next one, 16 binds in all.
void TPodcastApiThread::Execute() {
  auto setState = [this](int state) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      listenState_ = state;
    }
    stateChanged_.notify_all();
  };
  for (int attempt = 0;; ++attempt) {
    HttpServer* server = nullptr;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (stopRequested_) break;
      server = server_.get();
    }
    try {
      server->Serve(port_.load(), [&] { setState(1); });
      break;
    } catch (const std::exception&) {
      std::unique_ptr<HttpServer> failed;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        failed = std::move(server_);
        server_ = NewServer();
        port_.fetch_add(1);
      }
      failed.reset();
      if (attempt + 1 >= kPortAttempts) break;
    }
  }
  setState(2);
}

}  // namespace quarlo
