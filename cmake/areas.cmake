# One static library per area: src/<area>/**/*.cpp, headers included as "<area>/x.h".

# For work in progress beside other work in the same tree: a regular
# expression that limits which sources and tests of every area are built
# (error and duration always are). Empty builds everything.
set(ZAV_SOURCE_FILTER "" CACHE STRING "Build only sources and tests whose path matches")

function(zav_filter_sources var)
  if(ZAV_SOURCE_FILTER)
    set(kept)
    foreach(f ${${var}})
      if(f MATCHES "${ZAV_SOURCE_FILTER}" OR f MATCHES "/(error|duration)(_test)?\\.cpp$")
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(${var} ${kept} PARENT_SCOPE)
  endif()
endfunction()

# Unity batches, switched off as a whole by -DZAV_UNITY=OFF (make build-nounity
# checks that every file still builds on its own includes).
option(ZAV_UNITY "Compile the areas that ask for it in unity batches" ON)
set(ZAV_UNITY_BATCH 4 CACHE STRING "Files a unity batch holds where an area names no size")
function(zav_unity target batch)
  if(batch STREQUAL "")
    set(batch ${ZAV_UNITY_BATCH})
  endif()
  if(ZAV_UNITY AND batch GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # g++ warns when a file's anonymous-namespace types reach a frame or a
    # member in a batch that included them from another file: that is the
    # batch itself, not a fault of the file.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# DIR names the folder below src/ when it differs from the area's name
# (area zura_transport lives in src/zura/transport). EXCLUDE names
# subfolders that are areas of their own (src/bus/redis beside src/bus).
#
# UNITY N compiles the area's files N at a time (when ZAV_UNITY is on): for
# areas whose files share heavy headers, most of a file's compile time is
# spent on what its neighbours parse and instantiate again.
function(zav_area name)
  cmake_parse_arguments(A "" "DIR;UNITY" "DEPS;PCH;EXCLUDE" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${A_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/src/${A_DIR}/*.c)
  foreach(sub ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${A_DIR}/${sub}/")
  endforeach()
  zav_filter_sources(srcs)
  if(NOT srcs)
    file(WRITE ${CMAKE_BINARY_DIR}/zav_${name}_empty.cpp "")
    set(srcs ${CMAKE_BINARY_DIR}/zav_${name}_empty.cpp)
  endif()
  add_library(zav_${name} STATIC ${srcs})
  target_include_directories(zav_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(zav_${name} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(zav_${name} PRIVATE ${A_PCH})
  endif()
  zav_unity(zav_${name} "${A_UNITY}")
  set_property(GLOBAL APPEND PROPERTY ZAV_AREAS zav_${name})
endfunction()

# One GoogleTest binary per area: tests/<area dir>/*.cpp. PCH adds headers
# that most of the binary's files include to the precompiled GoogleTest, or
# PCH_FROM takes another test binary's precompiled header; UNITY as for an
# area.
function(zav_area_tests name)
  cmake_parse_arguments(A "" "DIR;UNITY;PCH_FROM" "DEPS;PCH" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${A_DIR}/*.cpp)
  zav_filter_sources(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(zav_${name}_tests ${srcs})
  target_link_libraries(zav_${name}_tests PRIVATE zav_${name} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(zav_${name}_tests PRIVATE
    ZAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZAV_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  if(A_PCH_FROM AND TARGET ${A_PCH_FROM})
    # Same flags and nearly the same includes: build one header, not two.
    target_precompile_headers(zav_${name}_tests REUSE_FROM ${A_PCH_FROM})
  else()
    target_precompile_headers(zav_${name}_tests PRIVATE <gtest/gtest.h> <string> <vector> <memory> ${A_PCH})
  endif()
  zav_unity(zav_${name}_tests "${A_UNITY}")
  include(GoogleTest)
  gtest_discover_tests(zav_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# Every area library, highest first: the order a static link needs.
function(zav_all_areas out)
  get_property(areas GLOBAL PROPERTY ZAV_AREAS)
  list(REVERSE areas)
  set(${out} ${areas} PARENT_SCOPE)
endfunction()
