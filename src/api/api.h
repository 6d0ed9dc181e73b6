// The engine's front door: the API thread that owns the HTTP server and the media
// manager, and `HandleRequest`, which routes every request. `ApiLock` serialises
// every use of the state store's connection; readers of the state document do not
// take it (the store's snapshot lock guards what they read).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/http.h"

namespace quarlo {

class TPodcastDB;
class TSharedMediaManager;
class TQuarloManager;
class HttpServer;
class IdleMemoryRelease;
class TPairedDevices;
class TPlayerPresence;

// A router that may claim a request before the podcast API sees it (the suite
// services plug in here).
using RouteHook = std::function<bool(const HttpRequest&, HttpResponse&)>;

class TPodcastApiThread {
 public:
  static constexpr int kPortAttempts = 16;
  // How long child programs get to end on their own at shutdown before they are killed.
  static constexpr int kChildStopGraceMs = 500;

  // Builds the server and the managers; nothing listens until Start.
  TPodcastApiThread(TPodcastDB& db, const std::string& appDir, std::uint16_t port);
  // Stops the server and every child program, waits for the handlers, releases the
  // managers.
  ~TPodcastApiThread();
  TPodcastApiThread(const TPodcastApiThread&) = delete;
  TPodcastApiThread& operator=(const TPodcastApiThread&) = delete;

  void Start();  // runs Execute on the thread
  // Stops the server and ends every long poll for state changes at once.
  void StopServer();
  void Join();
  // The port being served or attempted.
  std::uint16_t Port() const { return port_.load(); }
  // Blocks until the server listens or gives up (true when it listens).
  bool WaitUntilListening(int timeoutMs);

  void HandleRequest(const HttpRequest& request, HttpResponse& response);
  // Runs on a request's head before its body is read: false refuses it with
  // `refusal`; otherwise sets `bodyLimit` to what its route takes.
  bool AdmitHead(const HttpRequest& head, HttpResponse& refusal, std::size_t& bodyLimit);
  // A request the engine makes in-process on someone's behalf (a replayed team-sync
  // action): HandleRequest with whatever address and identity the request carries,
  // never a socket, and a stray error answered as a failure reply.
  void DispatchInProcess(const HttpRequest& request, HttpResponse& response);
  // The pairing check every request passes before any router: true when it may go on
  // (this PC's own loopback, a party the engine already admitted in-process, a paired
  // device's key in the "quarlo_device" cookie, any device while the open-network
  // setting is on, or what the pairing page itself needs). Otherwise fills the refusal
  // (the pairing page for a page load, else 401 JSON) and returns false. Needs only
  // the request head, so the server may call it before reading a body.
  bool AdmitDevice(const HttpRequest& request, HttpResponse& response);
  // AdmitDevice's verdict on the device alone, without a reply and without the
  // pairing page's own files.
  bool DeviceAdmitted(const HttpRequest& request);
  // True for this PC's own window: a loopback peer not acting for anyone else.
  static bool FromThisPc(const HttpRequest& request);
  TPairedDevices& PairedDevices() { return *devices_; }
  void SetSuiteRoute(RouteHook hook) { suiteRoute_ = std::move(hook); }
  // How long a request for state changes waits for one when there is none yet.
  static constexpr std::chrono::milliseconds kChangesWaitLimit{25000};
  // Long polls waiting at once; beyond that a poll is answered at once, so waiting
  // devices never hold more connection threads than a few dozen.
  static constexpr int kMaxWaitingPolls = 64;
  void SetChangesWaitLimit(std::chrono::milliseconds limit) { changesWaitLimit_ = limit; }
  int WaitingPolls() {
    std::lock_guard<std::mutex> lock(changesMutex_);
    return waitingPolls_;
  }
  TSharedMediaManager* Media() { return media_.get(); }
  TQuarloManager* Suite() { return manager_.get(); }
  const std::string& AppDir() const { return appDir_; }

 private:
  void Execute();
  std::unique_ptr<HttpServer> NewServer();
  bool HandlePodcastApi(const std::string& method, const HttpRequest& request,
                        HttpResponse& response);
  // "/api/pairing/…": pairing a device, and the PC's list of paired devices.
  bool HandlePairingApi(const std::string& method, const HttpRequest& request,
                        HttpResponse& response);
  // GET /api/state/changes: answers at once when something was written after the
  // revision the device has, else waits (holding no store lock) until a write or the
  // wait limit.
  void StateChanges(const HttpRequest& request, HttpResponse& response);
  // The app state document, assembled without holding apiLock_ (see handle_request.cpp).
  std::string StateDocument();
  // Notices a restore by another connection when apiLock_ is free (readers of the
  // published state never wait for it).
  void FollowOtherWritesIfFree();
  // Wakes waiting polls when the store's revision moved; called after apiLock_ is
  // released.
  void PublishRevision(std::uint64_t revision);

  TPodcastDB& db_;
  std::mutex apiLock_;
  std::string appDir_;
  std::string uiDir_;
  std::string hostName_;  // this machine's name, for the Host check
  std::atomic<std::uint16_t> port_;
  std::unique_ptr<HttpServer> server_;
  RouteHook suiteRoute_;
  std::unique_ptr<TQuarloManager> manager_;
  std::unique_ptr<TSharedMediaManager> media_;
  std::unique_ptr<IdleMemoryRelease> idleMemory_;
  std::unique_ptr<TPairedDevices> devices_;
  std::unique_ptr<TPlayerPresence> player_;  // which device plays (player_presence.h)
  std::thread thread_;
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  int listenState_ = 0;  // 0 binding, 1 listening, 2 gave up or stopped
  bool stopRequested_ = false;  // guarded by stateMutex_, as is swapping server_

  // Long polls for state changes. changesMutex_ guards the fields below it; it is
  // taken after apiLock_ when both are held, never before.
  std::chrono::milliseconds changesWaitLimit_ = kChangesWaitLimit;
  std::mutex changesMutex_;
  std::condition_variable changesWritten_;
  std::uint64_t publishedRevision_ = 0;  // the store's revision after the last write
  int waitingPolls_ = 0;
  bool changesStopping_ = false;
};

}  // namespace quarlo
