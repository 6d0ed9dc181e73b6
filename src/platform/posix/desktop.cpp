// Desktop services of the suite on Linux: the private IPv4 address from the
// interface list, desktop notifications through notify-send and web addresses opened
// with xdg-open. Every program gets an argument array; nothing goes through a shell.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

bool IsPrivateText(const std::string& address) {
  return address.rfind("192.168.", 0) == 0 || address.rfind("10.", 0) == 0 ||
         address.rfind("172.", 0) == 0;
}

}  // namespace

std::string PrivateIpv4Address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (struct ifaddrs* item = list; item != nullptr && found.empty(); item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(item->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    if (IsPrivateText(text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<std::string> DesktopNotificationCommand(const std::string& title,
                                                    const std::string& body,
                                                    const std::string& appName) {
  std::string tool = FindProgram("notify-send");
  if (tool.empty()) return {};
  // "--" ends the options, so a title that begins with "-" stays a title.
  return {tool, "--app-name", appName, "--", title, body};
}

bool OpenUrlInBrowser(const std::string& url) { return StartDetached({"xdg-open", url}); }

// The engine has no display connection of its own; the webview library fits its
// window to the screens it finds.
std::vector<WorkArea> ScreenWorkAreas() { return {}; }

std::unique_ptr<WindowPlaceKeeper> WindowPlaceKeeper::Start(const std::string&,
                                                            const WindowFrame&) {
  return nullptr;
}

}  // namespace quarlo::platform
