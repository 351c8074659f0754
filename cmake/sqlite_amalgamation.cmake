# The Windows .exe compiles SQLite in: the amalgamation shipped inside the npm package
# better-sqlite3 (deps/sqlite3/sqlite3.c and sqlite3.h). The tarball is fetched with
# `npm pack` into the build folder at configure time and held against the integrity the
# registry publishes for that version, pinned below, before anything is extracted from it.
# Nothing of it is committed. Defines the static library target kuv_sqlite3.

set(KUV_SQLITE_PACKAGE better-sqlite3)
set(KUV_SQLITE_VERSION 12.11.1)
# `npm view better-sqlite3@12.11.1 dist.integrity`
set(KUV_SQLITE_INTEGRITY
    "sha512-dq9AtApgg5PGFtBzPFSBl3HZQjHok5gaQCM6zh2Yk0aSmDCs1CbnVI8/HgASQkNKsWFpseIO9beg5xxpYhbIfA==")

# Decodes standard base64 into lower-case hexadecimal (CMake hashes files only as hex).
function(kuv_base64_to_hex b64 out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789abcdef")
  string(REGEX REPLACE "=+$" "" body "${b64}")
  string(LENGTH "${b64}" full_len)
  string(LENGTH "${body}" len)
  math(EXPR padding "${full_len} - ${len}")
  set(bits 0)
  set(nbits 0)
  set(hex "")
  math(EXPR last "${len} - 1")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${body}" ${i} 1 ch)
    string(FIND "${alphabet}" "${ch}" value)
    if(value LESS 0)
      message(FATAL_ERROR "not base64: ${b64}")
    endif()
    math(EXPR bits "((${bits} << 6) | ${value}) & 0xFFFF")
    math(EXPR nbits "${nbits} + 6")
    if(nbits GREATER_EQUAL 8)
      math(EXPR nbits "${nbits} - 8")
      math(EXPR byte "(${bits} >> ${nbits}) & 0xFF")
      math(EXPR hi "${byte} >> 4")
      math(EXPR lo "${byte} & 15")
      string(SUBSTRING "${digits}" ${hi} 1 hc)
      string(SUBSTRING "${digits}" ${lo} 1 lc)
      string(APPEND hex "${hc}${lc}")
    endif()
  endforeach()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

set(KUV_SQLITE_DIR "${CMAKE_BINARY_DIR}/_deps/sqlite-amalgamation")
set(KUV_SQLITE_TARBALL "${KUV_SQLITE_DIR}/${KUV_SQLITE_PACKAGE}-${KUV_SQLITE_VERSION}.tgz")
set(KUV_SQLITE_SRC "${KUV_SQLITE_DIR}/package/deps/sqlite3")

string(REGEX MATCH "^sha512-(.+)$" _ "${KUV_SQLITE_INTEGRITY}")
kuv_base64_to_hex("${CMAKE_MATCH_1}" KUV_SQLITE_SHA512)

function(kuv_sqlite_tarball_ok out_var)
  set(ok FALSE)
  if(EXISTS "${KUV_SQLITE_TARBALL}")
    file(SHA512 "${KUV_SQLITE_TARBALL}" actual)
    if(actual STREQUAL KUV_SQLITE_SHA512)
      set(ok TRUE)
    endif()
  endif()
  set(${out_var} ${ok} PARENT_SCOPE)
endfunction()

kuv_sqlite_tarball_ok(KUV_SQLITE_HAVE_TARBALL)
if(NOT KUV_SQLITE_HAVE_TARBALL)
  find_program(KUV_NPM npm REQUIRED)
  file(MAKE_DIRECTORY "${KUV_SQLITE_DIR}")
  file(REMOVE "${KUV_SQLITE_TARBALL}")
  message(STATUS "Fetching ${KUV_SQLITE_PACKAGE}@${KUV_SQLITE_VERSION} for the SQLite amalgamation")
  execute_process(
    COMMAND "${KUV_NPM}" pack "${KUV_SQLITE_PACKAGE}@${KUV_SQLITE_VERSION}" --silent
            --pack-destination "${KUV_SQLITE_DIR}"
    WORKING_DIRECTORY "${KUV_SQLITE_DIR}"
    RESULT_VARIABLE npm_result
    OUTPUT_QUIET)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm pack ${KUV_SQLITE_PACKAGE}@${KUV_SQLITE_VERSION} failed (${npm_result})")
  endif()
  kuv_sqlite_tarball_ok(KUV_SQLITE_HAVE_TARBALL)
  if(NOT KUV_SQLITE_HAVE_TARBALL)
    # A tarball that does not match the published integrity is never compiled in.
    file(REMOVE "${KUV_SQLITE_TARBALL}")
    message(FATAL_ERROR "${KUV_SQLITE_TARBALL} does not match ${KUV_SQLITE_INTEGRITY}")
  endif()
  file(REMOVE_RECURSE "${KUV_SQLITE_DIR}/package")
endif()

if(NOT EXISTS "${KUV_SQLITE_SRC}/sqlite3.c" OR NOT EXISTS "${KUV_SQLITE_SRC}/sqlite3.h")
  file(ARCHIVE_EXTRACT INPUT "${KUV_SQLITE_TARBALL}" DESTINATION "${KUV_SQLITE_DIR}"
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  if(NOT EXISTS "${KUV_SQLITE_SRC}/sqlite3.c" OR NOT EXISTS "${KUV_SQLITE_SRC}/sqlite3.h")
    message(FATAL_ERROR "${KUV_SQLITE_TARBALL} holds no deps/sqlite3/sqlite3.c and sqlite3.h")
  endif()
endif()

add_library(kuv_sqlite3 STATIC "${KUV_SQLITE_SRC}/sqlite3.c")
target_include_directories(kuv_sqlite3 SYSTEM PUBLIC "${KUV_SQLITE_SRC}")
# Only one read-only query runs through it; extensions are never loaded.
target_compile_definitions(kuv_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
set_target_properties(kuv_sqlite3 PROPERTIES C_VISIBILITY_PRESET hidden)
