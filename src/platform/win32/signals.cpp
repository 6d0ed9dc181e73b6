// Stop requests on Windows: Ctrl+C, Ctrl+Break and closing the console window (or a
// log-off or shutdown) set the process's stop event, which the window host waits on,
// as does RaiseStopSignal. For a console close Windows ends the process as soon as
// the handler returns, so the handler then waits there while the main thread runs
// the normal shutdown (checkpointing the database) and ends the process itself.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace win32 {

HANDLE StopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace win32

namespace {

BOOL WINAPI OnConsoleControl(DWORD kind) {
  ::SetEvent(win32::StopEvent());
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT) return TRUE;
  // Close, log-off, shutdown: returning would end the process at once.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void BlockStopSignals() {
  win32::StopEvent();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool WaitForStopSignal(int deadlineMs) {
  DWORD wait = deadlineMs < 0 ? INFINITE : static_cast<DWORD>(deadlineMs);
  return ::WaitForSingleObject(win32::StopEvent(), wait) == WAIT_OBJECT_0;
}

void RaiseStopSignal() { ::SetEvent(win32::StopEvent()); }

bool HasConsole() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN;
}

}  // namespace quarlo::platform
