// Shared pieces of the integrations services (messaging, SMS and modem, hardware,
// payments): the outside hosts, text encodings the provider requests use, the Kenyan
// phone-number rule, minor-unit amounts, the GSM modem conversation and the Windows
// scripts for printers and modems. Plain functions without state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::integrations {

// ---- outside hosts -----------------------------------------------------------
inline constexpr std::string_view kMspaceSendTextUrl =
    "https://api.mspace.co.ke/smsapi/v2/sendtext";
inline constexpr std::string_view kAfricasTalkingHost = "https://api.africastalking.com";
inline constexpr std::string_view kAfricasTalkingSandboxHost =
    "https://api.sandbox.africastalking.com";
inline constexpr std::string_view kTwilioHost = "https://api.twilio.com";
inline constexpr std::string_view kVonageHost = "https://rest.nexmo.com";
inline constexpr std::string_view kClickSendHost = "https://rest.clicksend.com";
inline constexpr std::string_view kResendHost = "https://api.resend.com";
inline constexpr std::string_view kSendGridHost = "https://api.sendgrid.com";
inline constexpr std::string_view kBrevoHost = "https://api.brevo.com";
inline constexpr std::string_view kMailgunHost = "https://api.mailgun.net";
inline constexpr std::string_view kPostmarkHost = "https://api.postmarkapp.com";
inline constexpr std::string_view kMetaGraphHost = "https://graph.facebook.com";
inline constexpr std::string_view kPaystackHost = "https://api.paystack.co";
inline constexpr std::string_view kPaypalLiveHost = "https://api-m.paypal.com";
inline constexpr std::string_view kPaypalSandboxHost = "https://api-m.sandbox.paypal.com";

// ---- text encodings ----------------------------------------------------------
// UTF-8 bytes; A-Z a-z 0-9 - . _ ~ stay, every other byte is %XX (upper-case hex).
std::string PercentEncode(std::string_view text);
// & < > " ' as XML entities.
std::string XmlEscape(std::string_view text);
std::string DigitsOnly(std::string_view text);
// True for an address that starts with http:// or https:// (any letter case).
bool IsWebAddress(std::string_view address);
// At most `count` characters (not bytes) of a UTF-8 text.
std::string FirstCharacters(std::string_view text, std::size_t count);

// Kenyan mobile numbers: the digits of the text; 10 digits with a leading 0 become
// +254 and the last 9, 12 digits beginning 254 get a "+", 9 digits beginning 7 or 1
// get +254; any other digits get a "+"; no digits give "".
std::string KenyanPhone(std::string_view text);

// ---- amounts -----------------------------------------------------------------
// The amount in hundredths, halves rounded to the even neighbour (0.125 -> 12,
// 0.375 -> 38); nullopt for an amount too large to be counted exactly.
std::optional<std::int64_t> MinorUnits(double amount);
// Hundredths as a decimal text with exactly two decimals ("-3.05", "1250.00").
std::string TwoDecimals(std::int64_t minorUnits);

// ---- GSM modem ---------------------------------------------------------------
// Pace and limits of one modem conversation; the defaults are the product's.
struct ModemTiming {
  int textModePauseMs = 300;  // after AT+CMGF=1
  int promptPauseMs = 350;    // after AT+CMGS
  int writeTimeoutMs = 3000;  // a port that takes no bytes for this long has failed
  int limitMs = 9000;         // one number's whole conversation
};

// Sends one text message through the modem on the serial device `port`: text mode,
// AT+CMGS with the number, the text and Ctrl-Z. True only when the modem confirms the
// message (+CMGS or OK after the text) and answers no ERROR within the limit; a
// silent port is not sent. `cancelled` is asked while it waits. Not on Windows, where
// the modem script does this.
bool SendModemText(const std::string& port, const std::string& number, const std::string& message,
                   const ModemTiming& timing, const std::function<bool()>& cancelled);

struct ModemProbe {
  std::string model;  // "" when the port gave no usable model answer
  std::string imei;   // "" when no 15-digit run came back
};
// Asks the device on `port` for its model (AT+GMM) and IMEI (AT+CGSN); a port that
// cannot be opened gives an empty probe. Not on Windows, where the scan script does this.
ModemProbe ProbeSerialModem(const std::string& port);
// The model text of an AT+GMM answer ("" when it is empty or holds ERROR) and the
// first 15-digit run of an AT+CGSN answer.
std::string ModelFromAnswer(std::string_view answer);
std::string ImeiFromAnswer(std::string_view answer);

// ---- Windows scripts ---------------------------------------------------------
// The text inside a PowerShell single-quoted string: every character PowerShell
// takes as a single quote (' and U+2018..U+201B) doubled.
std::string PowerShellQuoteBody(std::string_view text);
// Every such single-quote character removed.
std::string WithoutSingleQuotes(std::string_view text);
// The one-line modem script for one number; the port loses its quotes, the message
// has them doubled.
std::string ModemScript(std::string_view port, std::string_view number, std::string_view message);
// The print command for a job file on a printer ("" = the default printer).
std::string PrintScript(std::string_view jobFile, std::string_view printer);
extern const char* const kHardwareScanScript;

}  // namespace quarlo::integrations
