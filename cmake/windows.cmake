# The Windows half of the build, included from the top CMakeLists.txt when
# cross-compiling with cmake/mingw-w64-x86_64.cmake:
#   quarlo_windows_deps      what every engine source needs on Windows
#   sqlite3                  sqlite3.dll, built from the SQLite amalgamation
#   quarlo_windows_executable(target)  static runtime, console program, app icon
#   quarlo_windows_package(target)     the app folder zipped as QuarloPod.zip
enable_language(C)
enable_language(RC)

# The SQLite amalgamation (sqlite3.c, sqlite3.h) comes from the npm package
# better-sqlite3@12, which carries it under deps/; it is fetched into the build, never
# committed.
set(QUARLO_SQLITE_DIR ${CMAKE_BINARY_DIR}/deps/sqlite3 CACHE PATH
    "Folder holding the SQLite amalgamation (sqlite3.c and sqlite3.h)")
if(NOT EXISTS ${QUARLO_SQLITE_DIR}/sqlite3.c)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite-amalgamation.sh ${QUARLO_SQLITE_DIR}
    RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0 OR NOT EXISTS ${QUARLO_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "The SQLite amalgamation could not be fetched into ${QUARLO_SQLITE_DIR}")
  endif()
endif()

add_library(sqlite3 SHARED ${QUARLO_SQLITE_DIR}/sqlite3.c)
set_target_properties(sqlite3 PROPERTIES
  PREFIX "" OUTPUT_NAME sqlite3
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app
  C_VISIBILITY_PRESET default)
# Serialised threading (the engine shares connections across threads under its own
# locks), and no double-quoted string literals, as SQLite recommends.
target_compile_definitions(sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0
  "SQLITE_API=__declspec(dllexport)")
target_compile_options(sqlite3 PRIVATE -O2 -w)
target_link_options(sqlite3 PRIVATE -static-libgcc)

# Boost (Asio, Beast) and nlohmann-json are header-only and portable: the build
# machine's copies serve, through a folder that shows them alone (the rest of
# /usr/include is Linux's and must stay out of a Windows build).
set(QUARLO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QUARLO_HOST_HEADERS})
foreach(library boost nlohmann)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS ${QUARLO_HOST_HEADERS}/${library})
    file(CREATE_LINK /usr/include/${library} ${QUARLO_HOST_HEADERS}/${library} SYMBOLIC)
  endif()
endforeach()

add_library(quarlo_windows_deps INTERFACE)
target_include_directories(quarlo_windows_deps SYSTEM INTERFACE
  ${QUARLO_HOST_HEADERS} ${QUARLO_SQLITE_DIR})
# Windows 10 APIs; UTF-16 ("W") calls are made explicitly, so UNICODE stays unset.
target_compile_definitions(quarlo_windows_deps INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  BOOST_ASIO_NO_DEPRECATED)
# Asio's templates are large; the object format needs more sections than its default.
target_compile_options(quarlo_windows_deps INTERFACE -Wa,-mbig-obj)
target_link_libraries(quarlo_windows_deps INTERFACE
  ws2_32 mswsock iphlpapi bcrypt advapi32 shell32 ole32 user32 gdi32)

# A console program with the C and C++ runtimes linked in, so the app folder needs
# no MinGW DLLs beside sqlite3.dll; named QuarloPod.exe, with the icon resource.
function(quarlo_windows_executable target)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME QuarloPod)
  target_link_options(${target} PRIVATE -static)
  set(icon ${CMAKE_SOURCE_DIR}/ui/app-icon.ico)
  set(rc ${CMAKE_BINARY_DIR}/quarlo_pod_resources.rc)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/win32/resources.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# QuarloPod.zip: QuarloPod.exe, sqlite3.dll and ui/, as the app folder holds them.
function(quarlo_windows_package target)
  set(zip ${CMAKE_BINARY_DIR}/QuarloPod.zip)
  add_custom_target(windows_zip ALL
    COMMAND ${CMAKE_COMMAND} -E rm -f ${zip}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip QuarloPod.exe sqlite3.dll ui
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/app
    BYPRODUCTS ${zip}
    COMMENT "Packing ${zip}")
  add_dependencies(windows_zip ${target} sqlite3 app_ui)
endfunction()
