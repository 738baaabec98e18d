# Every library here comes from Debian's archive, except BLAKE3, whose C
# sources scripts/bootstrap places under .deps/blake3.

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZAV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZAV_B2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(ZAV_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ZAV_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ZAV_ISAL REQUIRED IMPORTED_TARGET libisal)
add_library(zav::sodium ALIAS PkgConfig::ZAV_SODIUM)
add_library(zav::b2 ALIAS PkgConfig::ZAV_B2)
add_library(zav::xxhash ALIAS PkgConfig::ZAV_XXHASH)
add_library(zav::utf8proc ALIAS PkgConfig::ZAV_UTF8PROC)
add_library(zav::isal ALIAS PkgConfig::ZAV_ISAL)

find_package(fmt REQUIRED)
find_package(absl REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL 7.88 REQUIRED)

add_library(zav_asio INTERFACE)
target_link_libraries(zav_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(zav_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
add_library(zav::asio ALIAS zav_asio)

set(ZAV_BLAKE3_DIR ${PROJECT_SOURCE_DIR}/.deps/blake3/c)
if(NOT EXISTS ${ZAV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources missing under .deps/blake3: run scripts/bootstrap")
endif()
add_library(zav_blake3 STATIC
  ${ZAV_BLAKE3_DIR}/blake3.c
  ${ZAV_BLAKE3_DIR}/blake3_dispatch.c
  ${ZAV_BLAKE3_DIR}/blake3_portable.c
  ${ZAV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${ZAV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${ZAV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${ZAV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(zav_blake3 SYSTEM PUBLIC ${ZAV_BLAKE3_DIR})
set_target_properties(zav_blake3 PROPERTIES C_CLANG_TIDY "" COMPILE_OPTIONS "-w")
# Sanitizers must not instrument hand-written assembly's C neighbours oddly.
set_source_files_properties(${ZAV_BLAKE3_DIR}/blake3_dispatch.c PROPERTIES COMPILE_OPTIONS "-w")

if(ZAV_TESTS OR ZAV_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ZAV_BENCH)
  find_package(benchmark REQUIRED)
endif()
