// Self-update on Linux: the running program's path and id, and "apply_update.sh", the
// script that /bin/sh runs detached once the engine has ended. Paths go into the
// script single-quoted, so no character of a folder name is ever read as shell syntax.
#include <limits.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

// A text as one single-quoted shell word: every quote becomes '\'' (close the quoted
// part, a quoted quote, reopen).
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

// How long the script waits for the engine to end before it gives up (100 ms steps):
// a program file is never swapped under an engine that is still running.
constexpr int kWaitSteps = 600;

}  // namespace

std::string ExecutablePath() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length))
                      : JoinPath(AppDir(), "quarlo-pod");
  }();
  return path;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::string UpdateScriptName() { return "apply_update.sh"; }

std::string UpdateScriptText(const std::string& programFile, const std::string& newFile,
                             const std::string& scriptPath, int enginePid) {
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Applies a downloaded update: waits for the engine to end, keeps the old program\n";
  text += "# file as .bak, moves the new one in with the old one's permissions, starts it\n";
  text += "# and deletes this script.\n";
  text += "pid=" + std::to_string(enginePid) + "\n";
  text += "exe=" + ShellQuoted(programFile) + "\n";
  text += "new=" + ShellQuoted(newFile) + "\n";
  text += "self=" + ShellQuoted(scriptPath) + "\n";
  // An ended engine that its parent has not reaped yet is a zombie: it counts as ended.
  text += "running() {\n";
  text += "  kill -0 \"$pid\" 2>/dev/null || return 1\n";
  text +=
      "  state=$(sed -n 's/^State:[[:space:]]*\\([A-Z]\\).*/\\1/p' \"/proc/$pid/status\" "
      "2>/dev/null)\n";
  text += "  [ \"$state\" != Z ]\n";
  text += "}\n";
  text += "steps=0\n";
  text += "while running; do\n";
  text += "  steps=$((steps + 1))\n";
  text += "  if [ \"$steps\" -gt " + std::to_string(kWaitSteps) + " ]; then\n";
  text += "    rm -f -- \"$self\"\n";
  text += "    exit 1\n";
  text += "  fi\n";
  text += "  sleep 0.1\n";
  text += "done\n";
  text += "if chmod --reference=\"$exe\" -- \"$new\" && mv -f -- \"$exe\" \"$exe.bak\"; then\n";
  text += "  mv -f -- \"$new\" \"$exe\" || mv -f -- \"$exe.bak\" \"$exe\"\n";
  text += "fi\n";
  text += "cd -- \"$(dirname -- \"$exe\")\" && \"$exe\" </dev/null >/dev/null 2>&1 &\n";
  text += "rm -f -- \"$self\"\n";
  return text;
}

bool StartUpdateScript(const std::string& scriptPath) {
  return StartDetached({"/bin/sh", scriptPath});
}

}  // namespace quarlo::platform
