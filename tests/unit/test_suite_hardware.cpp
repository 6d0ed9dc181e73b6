// Hardware discovery and printing through lp/lpstat stand-ins and a fake modem on a
// pseudo-terminal: printers none, one and several; modem probing; print jobs, the
// test page and the cash-drawer pulse byte for byte; failures; the Windows print script.
#include "common/text.h"
#include "suite/integrations/integrations.h"
#include "test_suite_devices.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

class SuiteHardwareTest : public SuiteTest {
 protected:
  // root_ is chosen in SuiteTest::SetUp, so the shims must come after it. options_ must be set
  // before the first Manager() call, because options apply only when the manager is built. The
  // lambda reads serialPorts_ on each call, so a test may fill the list after SetUp.
  void SetUp() override {
    SuiteTest::SetUp();
    shims_ = std::make_unique<PrintingShims>(root_ / "lp");
    options_.serialPortNames = [this] { return serialPorts_; };
  }
  void TearDown() override {
    SuiteTest::TearDown();
    shims_.reset();
  }

  // Writes the integrations record straight to disk, so a print call finds its defaultPrinter
  // without going through the save route.
  void Store(const std::string& record) { WriteText(DataFile("quarlo_integrations.json"), record); }

  // Job files left in the updates folder.
  std::vector<std::string> JobFiles() const {
    // The updates folder must already exist, since std::filesystem::directory_iterator throws on a
    // missing folder. The manager creates it when built, as the identity test checks.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(appDir_ / "updates")) {
      if (StartsWith(entry.path().filename().string(), "print_")) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  std::unique_ptr<PrintingShims> shims_;
  std::vector<std::string> serialPorts_;
};

TEST_F(SuiteHardwareTest, ScanListsThePrintersTheSystemKnows) {
  struct Case {
    const char* names;
    const char* fallback;
    const char* down;
    std::vector<std::pair<std::string, bool>> printers;
  } cases[] = {
      {nullptr, nullptr, nullptr, {}},
      {"Kitchen", "Kitchen", nullptr, {{"Kitchen", true}}},
      {"HP_LaserJet Kitchen Label_1",
       "Kitchen",
       nullptr,
       {{"HP_LaserJet", false}, {"Kitchen", true}, {"Label_1", false}}},
      {"HP_LaserJet Kitchen", nullptr, nullptr, {{"HP_LaserJet", false}, {"Kitchen", false}}},
      {"HP_LaserJet", "HP_LaserJet", "1", {}},
  };
  // The EnvOverrides live for one iteration, so a case's variables never reach the next. The
  // manager is built once and reused, so each scan replaces the previous one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names ? c.names : "none");
    EnvOverride names("QUARLO_LPSTAT_PRINTERS", c.names);
    EnvOverride fallback("QUARLO_LPSTAT_DEFAULT", c.fallback);
    EnvOverride down("QUARLO_LPSTAT_DOWN", c.down);
    Json scan = CallJson("POST", "/api/quarlo/hardware/scan");
    EXPECT_EQ(scan["ok"], true);
    // Only the length of the scan time is fixed, not its value.
    EXPECT_EQ(scan["scannedAt"].get<std::string>().size(), 19u);
    // Empty, because serialPorts_ is never filled here.
    EXPECT_EQ(scan["modems"], Json::array());
    ASSERT_EQ(scan["printers"].size(), c.printers.size());
    for (std::size_t i = 0; i < c.printers.size(); ++i) {
      EXPECT_EQ(scan["printers"][i], Json({{"name", c.printers[i].first},
                                           {"port", "USB/Spooler"},
                                           {"isDefault", c.printers[i].second},
                                           {"status", "Ready"}}));
    }
    // The information reply shows the last scan.
    EXPECT_EQ(CallJson("GET", "/api/quarlo/info")["hardware"], scan);
  }
}

// A modem that answers is listed with the model and IMEI it reports. The sent 17-digit IMEI comes
// back cut to its first 15 digits. A silent port and a path that does not exist are still listed,
// with a model naming the port, an empty imei and status Ready.
TEST_F(SuiteHardwareTest, ScanProbesSerialPortsForTheirModelAndImei) {
  FakeModem modem({"--model", "SIM800 R14.18", "--imei", "35693803564380912"}, root_ / "m.log");
  // FakeModem leaves Port empty when the fake cannot start or prints no "PORT " line within 10 s.
  ASSERT_FALSE(modem.Port().empty());
  FakeModem silent({"--reply", "silent"}, root_ / "s.log");
  ASSERT_FALSE(silent.Port().empty());
  // Lies inside the fresh temporary root, so no such device exists.
  const std::string missing = (root_ / "ttyUSB9").string();
  serialPorts_ = {modem.Port(), silent.Port(), missing};
  Json scan = CallJson("GET", "/api/quarlo/hardware/scan");
  EXPECT_EQ(scan["modems"],
            Json::array({Json({{"model", "SIM800 R14.18"},
                               {"port", modem.Port()},
                               {"imei", "356938035643809"},
                               {"status", "Ready"}}),
                         Json({{"model", "Serial / USB GSM Modem (" + silent.Port() + ")"},
                               {"port", silent.Port()},
                               {"imei", ""},
                               {"status", "Ready"}}),
                         Json({{"model", "Serial / USB GSM Modem (" + missing + ")"},
                               {"port", missing},
                               {"imei", ""},
                               {"status", "Ready"}})}));
}

// The model is the line between the echoed command and OK, and ERROR or a bare OK gives "". For
// the IMEI, the line "86-1234" is passed over for the 15-digit line, and 14 digits alone give "".
TEST(SuiteModemAnswerTest, ModelAndImeiAreReadFromTheAnswers) {
  using integrations::ImeiFromAnswer;
  using integrations::ModelFromAnswer;
  EXPECT_EQ(ModelFromAnswer("AT+GMM\r\r\nSIM800 R14.18\r\n\r\nOK\r\n"), "SIM800 R14.18");
  EXPECT_EQ(ModelFromAnswer("\r\nERROR\r\n"), "");
  EXPECT_EQ(ModelFromAnswer("AT+GMM\r\nOK\r\n"), "");
  EXPECT_EQ(ImeiFromAnswer("AT+CGSN\r\n86-1234\r\n356938035643809\r\nOK"), "356938035643809");
  EXPECT_EQ(ImeiFromAnswer("35693803564380"), "");
}

// The given printerName overrides the stored default and is trimmed. The content is trimmed at
// both ends and every line, the last included, ends in CRLF. An existing "\r\n" is not doubled.
TEST_F(SuiteHardwareTest, PrintSendsTheTextAsCrlfLinesToTheNamedPrinter) {
  Store(R"({"defaultPrinter":"Front Desk"})");
  Json reply = CallJson("POST", "/api/quarlo/hardware/print",
                        R"({"printerName":" Kitchen ","content":"  Table 4\n2 x Chai\r\nPaid  "})");
  EXPECT_EQ(reply, Json({{"ok", true}, {"message", "Sent print job cleanly to Kitchen."}}));
  std::vector<PrintingShims::Job> jobs = shims_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].args.size(), 3u);
  EXPECT_EQ(jobs[0].args[0], "-d");
  EXPECT_EQ(jobs[0].args[1], "Kitchen");
  // The job file's name after "print_" is not fixed, so only its folder and prefix are checked.
  EXPECT_TRUE(StartsWith(jobs[0].args[2], (appDir_ / "updates" / "print_").string()));
  EXPECT_EQ(jobs[0].bytes, "Table 4\r\n2 x Chai\r\nPaid\r\n");
  // The job file is removed once lp has run.
  EXPECT_TRUE(JobFiles().empty());
}

// Blank or absent content prints the test page. With a stored defaultPrinter lp gets -d with that
// name; without one no -d is passed and the message names the system default.
TEST_F(SuiteHardwareTest, EmptyContentPrintsTheTestPageOnTheDefaultPrinter) {
  struct Case {
    std::string record;
    std::string request;
    std::vector<std::string> printerArgs;
    std::string printerLine;
    std::string message;
  } cases[] = {
      {R"({"defaultPrinter":"Front Desk"})",
       R"({"content":"   ","title":"Receipt Check"})",
       {"-d", "Front Desk"},
       "Printer     : Front Desk",
       "Sent print job cleanly to Front Desk."},
      {"{}",
       "{}",
       {},
       "Printer     : System Default",
       "Sent print job cleanly to System Default Printer."},
  };
  for (const Case& c : cases) {
    Store(c.record);
    Json reply = CallJson("POST", "/api/quarlo/hardware/print", c.request);
    EXPECT_EQ(reply["message"], c.message);
    // All cases share one manager and lp folder, so the latest job belongs to the current case.
    PrintingShims::Job job = shims_->Jobs().back();
    std::vector<std::string> expected = c.printerArgs;
    // The job file path is copied from the record, so only the printer arguments are compared.
    expected.push_back(job.args.back());
    EXPECT_EQ(job.args, expected);
    std::vector<std::string> lines = Split(job.bytes, '\n');
    ASSERT_EQ(lines.size(), 15u) << job.bytes;  // 13 lines, the job's own line end, the rest
    EXPECT_EQ(lines[0], std::string(40, '=') + "\r");
    // The banner is the app name upper-cased, and the next line is the request's title, or the app
    // name with a fixed suffix when no title is sent.
    EXPECT_EQ(lines[1], "  QUARLO POD: PODCASTS & AUDIO\r");
    EXPECT_EQ(lines[2], c.request == "{}"
                            ? "  Quarlo Pod: Podcasts & Audio \xE2\x80\x94 Hardware Printer Test\r"
                            : "  Receipt Check\r");
    EXPECT_EQ(lines[4], "Workstation : " + Manager().MachineId() + "\r");
    EXPECT_TRUE(StartsWith(lines[5], "Timestamp   : 20"));
    EXPECT_EQ(lines[6], c.printerLine + "\r");
    EXPECT_EQ(lines[7], std::string(40, '-') + "\r");
    EXPECT_EQ(lines[8], "Hardware printer communication verified!\r");
    EXPECT_EQ(lines[9], "Powered by Quarlo Code Solutions\r");
    EXPECT_EQ(lines[11], std::string(40, '=') + "\r");
    EXPECT_EQ(lines[12], "\r");
    EXPECT_EQ(lines[13], "\r");
    EXPECT_EQ(lines[14], "");
  }
}

// The pulse string is built with an explicit length of 8 because it holds NUL bytes, which would
// otherwise end the literal early. Both jobs go out with "-o raw". The second call sends an empty
// body, so no printer is named and no -d is passed. args[4] and args[2] are the job file paths.
TEST_F(SuiteHardwareTest, CashDrawerSendsThePulseBytesRaw) {
  Json reply = CallJson("POST", "/api/quarlo/hardware/cash-drawer", R"({"printerName":"TM-T20"})");
  EXPECT_EQ(reply["message"], "Sent print job cleanly to TM-T20.");
  CallJson("POST", "/api/quarlo/hardware/cash-drawer", "");
  std::vector<PrintingShims::Job> jobs = shims_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  const std::string pulse("\x1B\x70\x00\x19\xFA\x00\r\n", 8);
  EXPECT_EQ(jobs[0].bytes, pulse);
  EXPECT_EQ(jobs[0].args, (std::vector<std::string>{"-d", "TM-T20", "-o", "raw", jobs[0].args[4]}));
  EXPECT_EQ(jobs[1].bytes, pulse);
  EXPECT_EQ(jobs[1].args, (std::vector<std::string>{"-o", "raw", jobs[1].args[2]}));
  EXPECT_TRUE(JobFiles().empty());
}

TEST_F(SuiteHardwareTest, FailedPrintAnswers422AndRemovesTheJob) {
  EnvOverride fail("QUARLO_LP_FAIL", "The printer or class does not exist.");
  SuiteReply reply =
      Call("POST", "/api/quarlo/hardware/print", R"({"printerName":"Gone","content":"x"})");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(
      reply.body,
      R"({"ok":false,"error":"Printer spooler could not dispatch job (lp: The printer or class does not exist.). Check that a printer is connected and online."})");
  EXPECT_TRUE(JobFiles().empty());
}

// PowerShell single-quoted strings treat typographic single quotes as quotes too, so both the
// plain and the U+2018 quote are doubled. With an empty printer name, -Name is left out.
TEST(SuitePrintScriptTest, WindowsScriptKeepsPathAndPrinterQuoted) {
  EXPECT_EQ(integrations::PrintScript("C:\\App\\updates\\print_1.txt", ""),
            "Get-Content -Raw -Encoding UTF8 'C:\\App\\updates\\print_1.txt' | Out-Printer");
  EXPECT_EQ(integrations::PrintScript("C:\\O'Neil\\print_2.txt", "Bob\u2018s 'HP'"),
            "Get-Content -Raw -Encoding UTF8 'C:\\O''Neil\\print_2.txt' | Out-Printer -Name "
            "'Bob\u2018\u2018s ''HP'''");
}

}  // namespace
}  // namespace quarlo::testing
