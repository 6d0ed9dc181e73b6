// GSM modem sending and probing. The conversation is the same on every platform:
// "AT+CMGF=1" (text mode), after 300 ms "AT+CMGS" with the number, after 350 ms the
// text and Ctrl-Z, then the modem's answer. Windows runs it as the product's
// PowerShell script; elsewhere the engine speaks it on the serial device itself, and
// there a message counts as sent only when the modem confirms it: a port that stays
// silent runs into the time limit and is not sent. No lock is held while a modem is
// spoken to; the SMS log append takes the suite lock for its own write.
#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"

namespace quarlo::integrations {
namespace {

constexpr std::size_t kImeiDigits = 15;
constexpr char kCtrlZ = '\x1A';
constexpr char kEscape = '\x1B';

// PowerShell's single-quote characters: the apostrophe and U+2018..U+201B.
constexpr std::string_view kTypographicQuotes[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                   "\xE2\x80\x9B"};

// The length of the single-quote character at `at` (0 when there is none).
std::size_t SingleQuoteAt(std::string_view text, std::size_t at) {
  if (text[at] == '\'') return 1;
  for (std::string_view quote : kTypographicQuotes) {
    if (text.substr(at, quote.size()) == quote) return quote.size();
  }
  return 0;
}

}  // namespace

std::string PowerShellQuoteBody(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t quote = SingleQuoteAt(text, i);
    if (quote > 0) {
      out.append(text.substr(i, quote));
      out.append(text.substr(i, quote));
      i += quote;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string WithoutSingleQuotes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t quote = SingleQuoteAt(text, i);
    if (quote > 0) {
      i += quote;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ModemScript(std::string_view port, std::string_view number, std::string_view message) {
  return "$sp = New-Object System.IO.Ports.SerialPort '" + WithoutSingleQuotes(port) +
         "',115200,None,8,one; $sp.ReadTimeout = 3000; $sp.WriteTimeout = 3000; $sp.Open(); "
         "$sp.Write(\"AT+CMGF=1`r\"); Start-Sleep -Milliseconds 300; $sp.Write(\"AT+CMGS=`\"" +
         std::string(number) + "`\"`r\"); Start-Sleep -Milliseconds 350; $sp.Write('" +
         PowerShellQuoteBody(message) +
         "' + [char]26); Start-Sleep -Milliseconds 1500; $resp = $sp.ReadExisting(); "
         "$sp.Close(); if ($resp -match \"ERROR\") { exit 2 } else { Write-Output \"OK\" }";
}

std::string ModelFromAnswer(std::string_view answer) {
  if (answer.empty() || answer.find("ERROR") != std::string_view::npos) return "";
  std::string model(answer);
  for (std::string_view noise : {"AT+GMM", "OK", "\r", "\n"}) model = ReplaceAll(model, noise, "");
  return Trim(model);
}

std::string ImeiFromAnswer(std::string_view answer) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    run = answer[i] >= '0' && answer[i] <= '9' ? run + 1 : 0;
    if (run == kImeiDigits) return std::string(answer.substr(i + 1 - kImeiDigits, kImeiDigits));
  }
  return "";
}

#ifndef _WIN32
namespace {

constexpr int kModemBaud = 115200;
constexpr int kProbeTimeoutMs = 500;
constexpr int kModelWaitMs = 180;
constexpr int kImeiWaitMs = 220;

// True when the lines of an answer hold a final "OK" or a "+CMGS:" report.
bool Confirms(std::string_view answer) {
  if (answer.find("+CMGS:") != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find_first_of("\r\n", start);
    if (Trim(answer.substr(start, end == std::string_view::npos ? end : end - start)) == "OK") {
      return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool SendModemText(const std::string& portName, const std::string& number,
                   const std::string& message, const ModemTiming& timing,
                   const std::function<bool()>& cancelled) {
  const std::uint64_t deadline = platform::TickMs() + static_cast<std::uint64_t>(timing.limitMs);
  std::unique_ptr<platform::SerialPort> port = platform::SerialPort::Open(portName, kModemBaud);
  if (!port) return false;
  auto left = [deadline]() -> int {
    std::uint64_t now = platform::TickMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
  };
  auto write = [&](std::string_view bytes) {
    return left() > 0 && port->Write(bytes, std::min(timing.writeTimeoutMs, left()));
  };
  // Gathers what the modem says for `ms` (within the limit); false when the device
  // fails or the wait is cancelled.
  auto gather = [&](std::string& into, int ms) {
    const std::uint64_t until =
        platform::TickMs() + static_cast<std::uint64_t>(std::min(ms, left()));
    for (std::uint64_t now; (now = platform::TickMs()) < until;) {
      if (cancelled && cancelled()) return false;
      if (port->Read(into, static_cast<int>(std::min<std::uint64_t>(until - now, 50))) < 0) {
        return false;
      }
    }
    return true;
  };

  std::string before;
  if (!write("AT+CMGF=1\r") || !gather(before, timing.textModePauseMs)) return false;
  if (!write("AT+CMGS=\"" + number + "\"\r") || !gather(before, timing.promptPauseMs)) {
    return false;
  }
  // A modem that refused a command gets no text: it would read it as commands.
  if (before.find("ERROR") != std::string::npos) return false;
  if (!write(message + kCtrlZ)) return false;
  std::string after;
  while (left() > 0) {
    if (!gather(after, 50)) return false;
    if (after.find("ERROR") != std::string::npos) return false;
    // A modem that echoes repeats the text first; only what follows it is the answer.
    std::size_t echo = after.find(message);
    if (Confirms(echo == std::string::npos
                     ? std::string_view(after)
                     : std::string_view(after).substr(echo + message.size()))) {
      return true;
    }
  }
  return false;
}

ModemProbe ProbeSerialModem(const std::string& portName) {
  ModemProbe probe;
  std::unique_ptr<platform::SerialPort> port = platform::SerialPort::Open(portName, kModemBaud);
  if (!port) return probe;
  auto gather = [&port](std::string& into, int ms) {
    const std::uint64_t until = platform::TickMs() + static_cast<std::uint64_t>(ms);
    for (std::uint64_t now; (now = platform::TickMs()) < until;) {
      if (port->Read(into, static_cast<int>(until - now)) < 0) return;
    }
  };
  std::string model;
  std::string imei;
  if (port->Write("AT+GMM\r\n", kProbeTimeoutMs)) gather(model, kModelWaitMs);
  if (port->Write("AT+CGSN\r\n", kProbeTimeoutMs)) gather(imei, kImeiWaitMs);
  probe.model = ModelFromAnswer(model);
  probe.imei = ImeiFromAnswer(imei);
  return probe;
}

#endif  // _WIN32

}  // namespace quarlo::integrations

namespace quarlo {

void TQuarloManager::SendViaModem(const Json& record, const std::string& requestedPort,
                                  const std::string& recipients, const std::string& message,
                                  SuiteReply& reply) {
  std::string port = requestedPort.empty() ? JsonTrimmedStr(record, "modemPort") : requestedPort;
  port = Trim(port);
  if (port.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"No GSM Modem Port is selected. Click Scan Connected Hardware Now."})";
    return;
  }
  // Ctrl-Z ends the text and Escape cancels it: inside a message either would let the
  // rest reach the modem as commands.
  std::string text = message;
  text.erase(std::remove_if(
                 text.begin(), text.end(),
                 [](char c) { return c == integrations::kCtrlZ || c == integrations::kEscape; }),
             text.end());
  integrations::ModemTiming timing;
  timing.limitMs = options_.modemLimitMs;

  const std::vector<std::string> pieces = Split(recipients, ',');
  const std::int64_t total = static_cast<std::int64_t>(pieces.size());
  std::int64_t sent = 0;
  for (const std::string& piece : pieces) {
    if (Stopping()) break;
    std::string number = integrations::KenyanPhone(piece);
    if (number.empty()) continue;
#ifdef _WIN32
    bool delivered = RunCommand("powershell.exe",
                                {"-NoProfile", "-NonInteractive", "-Command",
                                 integrations::ModemScript(port, number, text)},
                                timing.limitMs)
                         .ok;
#else
    bool delivered =
        integrations::SendModemText(port, number, text, timing, [this] { return Stopping(); });
#endif
    if (delivered) ++sent;
  }

  if (sent == 0) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"GSM Modem on )" + JsonEscape(port) +
                 R"( did not respond to AT+CMGS. Check SIM card & signal."})";
    return;
  }
  const std::string counts = std::to_string(sent) + "/" + std::to_string(total);
  AppendSmsLog("GSM Modem (" + port + ")", "Sent",
               "Dispatched " + counts + " SMS via GSM Modem (" + port + ")", total);
  Json out = Json::object();
  out["ok"] = true;
  out["channel"] = "modem";
  out["sentCount"] = sent;
  out["totalCount"] = total;
  out["message"] = "Sent " + counts + " SMS via GSM Modem (" + port + ").";
  reply.body = DumpJson(out);
}

}  // namespace quarlo
