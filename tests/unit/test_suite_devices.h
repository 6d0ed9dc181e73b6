// Stand-in devices for the SMS and hardware tests: a GSM modem on a pseudo-terminal
// (tests/fixtures/fake_modem.py, stopped when the object goes) and the folder of the
// lp/lpstat stand-ins with a helper that reads what lp was given.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {

inline const std::filesystem::path kFixtureDir =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures";

class FakeModem {
 public:
  // `args` go to the fake (--reply, --error-number, --model, --imei); its messages are
  // logged to `log`.
  FakeModem(std::vector<std::string> args, std::filesystem::path log) : log_(std::move(log)) {
    platform::ProcessOptions options;
    options.argv = {"python3", (kFixtureDir / "fake_modem.py").string(), "--log", log_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.joinStderr = false;
    child_ = platform::ChildProcess::Start(options);
    if (!child_) return;
    std::string output;
    std::uint64_t deadline = platform::TickMs() + 10000;
    while (output.find('\n') == std::string::npos && platform::TickMs() < deadline) {
      child_->ReadSome(output, 100);
    }
    if (StartsWith(output, "PORT ")) port_ = Trim(output.substr(5));
  }
  ~FakeModem() {
    if (child_) child_->Terminate(200);
  }

  const std::string& Port() const { return port_; }

  // The messages the modem took so far: {"number", "text"} objects.
  std::vector<Json> Messages() const {
    std::vector<Json> messages;
    for (const std::string& line : Split(ReadText(log_), '\n')) {
      Json message;
      if (!Trim(line).empty() && ParseJson(line, message)) messages.push_back(message);
    }
    return messages;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::string port_;
};

// The lp/lpstat stand-ins first on PATH, with lp's records in `lpDir`.
class PrintingShims {
 public:
  explicit PrintingShims(const std::filesystem::path& lpDir)
      : lpDir_(lpDir),
        path_("PATH",
              ((kFixtureDir / "shims" / "printing").string() + ":" + platform::GetEnv("PATH"))
                  .c_str()),
        lpDirEnv_("QUARLO_LP_DIR", lpDir.c_str()) {
    std::filesystem::create_directories(lpDir);
  }

  struct Job {
    std::vector<std::string> args;
    std::string bytes;
  };
  // What lp was given, oldest first.
  std::vector<Job> Jobs() const {
    std::vector<Job> jobs;
    for (const auto& file : RecordedFiles(lpDir_, ".args")) {
      std::string stem = file.string();
      stem.resize(stem.size() - 5);
      jobs.push_back({RecordedArgs(file), ReadText(stem + ".data")});
    }
    return jobs;
  }

 private:
  std::filesystem::path lpDir_;
  EnvOverride path_;
  EnvOverride lpDirEnv_;
};

}  // namespace quarlo::testing
