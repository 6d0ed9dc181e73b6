// Hardware discovery and printing: the scan of printers and GSM modems (kept as the
// last hardware scan for the information reply), plain-text print jobs and test
// pages, and the cash-drawer pulse. Windows runs the product's PowerShell scripts;
// elsewhere printers come from the print service and modems from probing the serial
// devices (modem.cpp). The suite lock is held only to read the default printer, to
// pick a job file name and to store the scan, never while a program or a port runs.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace integrations {

// The script lists printers with Name, PortName, Default and WorkOffline, and system modems. It
// opens each serial port at 115200 baud and asks AT+GMM for the model and AT+CGSN for a 15-digit
// IMEI. A port becomes a modem when it gave an IMEI or was not already listed. The result is
// printed as one compressed JSON object with printers and modems.
const char* const kHardwareScanScript =
    R"ps($pr = @(Get-CimInstance Win32_Printer -ErrorAction SilentlyContinue | Select-Object Name,PortName,Default,WorkOffline); $md = @(); Get-CimInstance Win32_POTSModem -ErrorAction SilentlyContinue | ForEach-Object { $md += @{ model=$_.Name; port=$_.AttachedTo; status=$_.Status; imei="" } }; [System.IO.Ports.SerialPort]::GetPortNames() | ForEach-Object {   $cp = $_;   $imei = ""; $mdl = "Serial / USB GSM Modem (" + $cp + ")";   try {     $sp = New-Object System.IO.Ports.SerialPort $cp,115200,None,8,one;     $sp.ReadTimeout = 500; $sp.WriteTimeout = 500; $sp.Open();     $sp.Write("AT+GMM`r`n"); Start-Sleep -Milliseconds 180; $r1 = $sp.ReadExisting();     $sp.Write("AT+CGSN`r`n"); Start-Sleep -Milliseconds 220; $r2 = $sp.ReadExisting();     $sp.Close();     if ($r2 -match "(\d{15})") { $imei = $Matches[1] }     if ($r1 -and ($r1 -notmatch "ERROR")) { $clean = ($r1 -replace "AT\+GMM|OK|\r|\n","").Trim(); if ($clean) { $mdl = $clean } }   } catch {}   if ($imei -or ($md | Where-Object { $_.port -eq $cp }).Count -eq 0) { $md += @{ model=$mdl; port=$cp; status="Ready"; imei=$imei } } }; @{ printers=$pr; modems=$md } | ConvertTo-Json -Compress -Depth 4)ps";

// Both values sit inside PowerShell single quotes, so their quote characters are doubled. With no
// printer, -Name is left off and Out-Printer uses the system default.
std::string PrintScript(std::string_view jobFile, std::string_view printer) {
  std::string script =
      "Get-Content -Raw -Encoding UTF8 '" + PowerShellQuoteBody(jobFile) + "' | Out-Printer";
  if (!printer.empty()) script += " -Name '" + PowerShellQuoteBody(printer) + "'";
  return script;
}

}  // namespace integrations

namespace {

// The scan limit bounds the whole scan. Off Windows, half of it goes to listing printers, and the
// deadline stops further modem probes.
constexpr int kScanLimitMs = 8000;
constexpr int kPrintLimitMs = 8000;
constexpr std::string_view kRule = "========================================";
constexpr std::string_view kThinRule = "----------------------------------------";
// ESC p 0 25 250: the drawer-kick pulse, then a zero byte.
constexpr std::string_view kDrawerPulse{"\x1B\x70\x00\x19\xFA\x00", 6};

// An empty string that is present is kept. Only a missing member or a non-string value gives the
// fallback.
std::string TextOr(const Json& entry, std::string_view name, std::string_view fallback) {
  const Json* value = suite::Member(entry, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// The scan result from the scan's raw lists: printers with Name, PortName, Default,
// WorkOffline; modems with model, port, imei, status. Anything else is skipped.
Json ScanResult(const Json& raw) {
  // Printer and modem entries are renamed to the interface's field names. A scan that found
  // nothing still answers ok with empty lists and a scan time.
  Json printers = Json::array();
  Json modems = Json::array();
  if (const Json* list = suite::Member(raw, "printers"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      Json printer = Json::object();
      printer["name"] = TextOr(entry, "Name", "Windows Printer");
      printer["port"] = TextOr(entry, "PortName", "USB/Spooler");
      printer["isDefault"] = suite::BoolMember(entry, "Default", false);
      printer["status"] = suite::BoolMember(entry, "WorkOffline", false) ? "Offline" : "Ready";
      printers.push_back(std::move(printer));
    }
  }
  if (const Json* list = suite::Member(raw, "modems"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      Json modem = Json::object();
      modem["model"] = TextOr(entry, "model", "USB GSM Modem");
      modem["port"] = TextOr(entry, "port", "COM1");
      modem["imei"] = TextOr(entry, "imei", "");
      modem["status"] = TextOr(entry, "status", "Detected");
      modems.push_back(std::move(modem));
    }
  }
  Json result = Json::object();
  result["ok"] = true;
  result["scannedAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
  result["printers"] = std::move(printers);
  result["modems"] = std::move(modems);
  return result;
}

#ifndef _WIN32
// The raw lists from the print service and the serial devices, within the scan's time.
Json NativeScan(const std::vector<std::string>& serialPorts) {
  // The deadline is checked only before each probe. A probe that starts just before it can still
  // run past it, and the ports after it are left out of the list.
  const std::uint64_t deadline = platform::TickMs() + kScanLimitMs;
  Json raw = Json::object();
  raw["printers"] = Json::array();
  raw["modems"] = Json::array();
  platform::PrinterList printers = platform::ListPrinters(kScanLimitMs / 2);
  for (const std::string& name : printers.names) {
    Json entry = Json::object();
    entry["Name"] = name;
    entry["Default"] = name == printers.defaultName;
    raw["printers"].push_back(std::move(entry));
  }
  for (const std::string& port : serialPorts) {
    if (platform::TickMs() >= deadline) break;
    integrations::ModemProbe probe = integrations::ProbeSerialModem(port);
    Json entry = Json::object();
    // Every probed port is listed, even one that gave no answer, with a fallback model naming the
    // port.
    entry["model"] = probe.model.empty() ? "Serial / USB GSM Modem (" + port + ")" : probe.model;
    entry["port"] = port;
    entry["status"] = "Ready";
    entry["imei"] = probe.imei;
    raw["modems"].push_back(std::move(entry));
  }
  return raw;
}
#endif

}  // namespace

void TQuarloManager::ScanHardware(const SuiteCall&, SuiteReply& reply) {
  Json raw;
#ifdef _WIN32
  CommandResult run =
      RunCommand("powershell.exe",
                 {"-NoProfile", "-NonInteractive", "-Command", integrations::kHardwareScanScript},
                 kScanLimitMs);
  // A failed or timed-out script, empty output or unparsable JSON leaves an empty object, so
  // ScanResult gives empty lists instead of an error.
  if (!run.ok || run.output.empty() || !ParseJson(run.output, raw)) raw = Json::object();
#else
  // The serial port list from options_ is used when one is set, which lets the port enumeration be
  // replaced.
  raw = NativeScan(options_.serialPortNames ? options_.serialPortNames()
                                            : platform::SerialPortNames());
#endif
  // The scan runs without the lock. Only storing the finished text in lastHardwareScan_ is
  // guarded.
  std::string text = DumpJson(ScanResult(raw));
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    lastHardwareScan_ = text;
  }
  reply.body = std::move(text);
}

void TQuarloManager::PrintText(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  // A printer in the request wins, then the integrations' defaultPrinter. When both are empty, the
  // job goes to the system default printer.
  std::string printer = JsonTrimmedStr(request, "printerName");
  if (printer.empty()) {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    printer = JsonTrimmedStr(LoadIntegrations(), "defaultPrinter");
  }
  std::string title = JsonTrimmedStr(request, "title");
  if (title.empty()) title = Trim(appName_ + " \xE2\x80\x94 Hardware Printer Test");
  std::string content = JsonTrimmedStr(request, "content");
  // Without content, a test page is built from the app name, title, machine id, time and printer.
  // Each line ends in CRLF, and the final empty entry adds a blank line at the end.
  if (content.empty()) {
    const std::vector<std::string> lines = {
        std::string(kRule),
        "  " + UpperAscii(appName_),
        "  " + title,
        std::string(kRule),
        "Workstation : " + machineId_,
        "Timestamp   : " + FormatNow("yyyy-mm-dd hh:nn:ss"),
        "Printer     : " + (printer.empty() ? std::string("System Default") : printer),
        std::string(kThinRule),
        "Hardware printer communication verified!",
        "Powered by " + std::string(kVendorCompany),
        std::string(kVendorWebsite),
        std::string(kRule),
        "",
    };
    for (const std::string& line : lines) content += line + "\r\n";
  }
  RunPrintJob(printer, content, /*raw=*/false, reply);
}

void TQuarloManager::OpenCashDrawer(const SuiteCall& call, SuiteReply& reply) {
  std::string printer = JsonTrimmedStr(call.body, "printerName");
  if (printer.empty()) {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    printer = JsonTrimmedStr(LoadIntegrations(), "defaultPrinter");
  }
  // The drawer pulse bytes take the same job-file path as text, but with raw set so the
  // non-Windows print command can send them unchanged.
  RunPrintJob(printer, std::string(kDrawerPulse), /*raw=*/true, reply);
}

void TQuarloManager::RunPrintJob(const std::string& printer, const std::string& content, bool raw,
                                 SuiteReply& reply) {
  // Every failure answers 422 with the reason JSON-escaped into the message. An empty reason is
  // reported as no active printer queue.
  auto failed = [&reply](const std::string& why) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Printer spooler could not dispatch job ()" +
                 JsonEscape(why.empty() ? "No active printer queue" : why) +
                 R"(). Check that a printer is connected and online."})";
  };
  // A line break is added to the content, and the result passes through suite::CrlfLines before
  // being written.
  const std::string job = suite::CrlfLines(content + "\r\n");
  std::string path;
  bool written = false;
  {
    // Name and create under the lock, so two jobs of one millisecond get two files.
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    platform::CreateFolders(UpdatesDir());
    // The tick count starts from the current milliseconds and moves up until the name is free. If
    // print_1000.txt exists, print_1001.txt is tried next.
    for (std::uint64_t tick = platform::TickMs();; ++tick) {
      path = platform::JoinPath(UpdatesDir(), "print_" + std::to_string(tick) + ".txt");
      if (!platform::FileExists(path)) break;
    }
    std::unique_ptr<platform::WritableFile> file =
        platform::WritableFile::Create(path, /*ownerOnly=*/true);
    // Written stays false when the file cannot be created or the write fails, and both cases lead
    // to the same failure reply.
    written = file && file->Write(job);
  }
  if (!written) {
    // The file is removed so a partly written job does not stay in UpdatesDir.
    platform::RemoveFile(path);
    failed("the print job could not be written");
    return;
  }
#ifdef _WIN32
  (void)raw;
  CommandResult run = RunCommand(
      "powershell.exe",
      {"-NoProfile", "-NonInteractive", "-Command", integrations::PrintScript(path, printer)},
      kPrintLimitMs);
#else
  // The first element is the program and the rest are its arguments, so the platform list is split
  // before running it.
  std::vector<std::string> command = platform::PrintFileCommand(printer, path, raw);
  CommandResult run = RunCommand(
      command.front(), std::vector<std::string>(command.begin() + 1, command.end()), kPrintLimitMs);
#endif
  // The job file is deleted after the command finishes, whether printing succeeded or not.
  platform::RemoveFile(path);
  if (!run.ok) {
    // The job file's place on this machine is nobody's business but the engine's.
    failed(ReplaceAll(run.output, path, "print job"));
    return;
  }
  // The printer name is escaped into the message. An empty name is reported as the System Default
  // Printer.
  reply.body = R"({"ok":true,"message":"Sent print job cleanly to )" +
               JsonEscape(printer.empty() ? "System Default Printer" : printer) + ".\"}";
}

}  // namespace quarlo
