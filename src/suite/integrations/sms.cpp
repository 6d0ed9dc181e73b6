// The SMS log ("quarlo_sms_log.json", newest first), read for the information reply.
// The caller holds the suite lock. Sending through the gateway or a modem joins this
// file when the SMS service is built.
#include "common/json.h"
#include "suite/suite.h"

namespace quarlo {
namespace {

constexpr std::string_view kSmsLogFileName = "quarlo_sms_log.json";

}  // namespace

Json TQuarloManager::LoadSmsLog() {
  Json log;
  if (!LoadJsonFile(DataFile(kSmsLogFileName), JsonKind::kArray, log)) return Json::array();
  return log;
}

}  // namespace quarlo
