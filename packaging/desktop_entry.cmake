# Install step: writes the desktop entry with the launcher's absolute path, so the
# entry works whether or not <prefix>/bin is on the desktop's PATH. Expects
# QUARLO_DESKTOP_TEMPLATE (the .desktop.in file); runs inside cmake_install.cmake.
set(_launcher "${CMAKE_INSTALL_PREFIX}/bin/quarlo-pod")
if(_launcher MATCHES "[\n\r]")
  message(FATAL_ERROR "quarlo-pod: the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
endif()
# The Exec key's quoting: reserved characters put the path in double quotes, where
# ", `, $ and \ take a backslash (and a backslash doubles again as a string value);
# % doubles everywhere.
set(_exec "${_launcher}")
string(REPLACE "%" "%%" _exec "${_exec}")
if(_launcher MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
file(READ "${QUARLO_DESKTOP_TEMPLATE}" _entry)
string(REPLACE "@QUARLO_EXEC@" "${_exec}" _entry "${_entry}")
set(_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/quarlo-pod.desktop")
file(WRITE "${_target}" "${_entry}")
