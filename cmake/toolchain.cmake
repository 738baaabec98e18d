# Compiler launcher, linker, warnings and sanitizers.

find_program(ZAV_CCACHE ccache)
if(ZAV_CCACHE)
  # Precompiled headers need these sloppiness settings to hit the cache.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${ZAV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

find_program(ZAV_MOLD mold)
if(ZAV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra $<$<COMPILE_LANGUAGE:CXX>:-fno-plt>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc through its
  # recycling allocator) with the frame's sized delete and warns wherever a
  # coroutine is inlined; the pair is Asio's own and correct.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 declares std::expected only when __cpp_concepts reports
  # C++20's final concepts; clang 16 implements them but still reports the
  # draft value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()
if(ZAV_WERROR)
  add_compile_options(-Werror)
endif()

if(ZAV_SANITIZE)
  add_compile_options(-fsanitize=${ZAV_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZAV_SANITIZE})
  if(ZAV_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model Asio's standalone fences.
    add_compile_options(-Wno-tsan)
  endif()
  if(ZAV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=undefined)
  endif()
endif()

# libFuzzer harnesses (fuzz/): clang only. Every area is instrumented for
# coverage and checked by ASan and UBSan; the harnesses link the fuzzer.
if(ZAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAV_FUZZ needs clang (make fuzz sets it up)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
