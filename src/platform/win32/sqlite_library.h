// SQLite on Windows is the library sqlite3.dll, loaded at run time: from the app
// folder when it is there (UseAppFolder), else by its plain name through the normal
// search on first use. The engine calls the usual sqlite3_* functions; on Windows
// they are forwarders to the library's exports (sqlite_library.cpp).
#pragma once

#include <string>

namespace quarlo::platform::win32 {

// Loads SQLite from this full path unless a library is loaded already; true when one is.
bool LoadSqliteLibrary(const std::string& path);

}  // namespace quarlo::platform::win32
