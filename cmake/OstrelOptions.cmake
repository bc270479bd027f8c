# Warnings, sanitizers and helpers shared by every target.
option(OSTREL_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# CI builds with warnings as errors, so a new warning fails the run.
option(OSTREL_WERROR "Treat compiler warnings as errors" OFF)
if(OSTREL_WERROR)
  add_compile_options(-Werror)
endif()

# lld links the large shared core in a fraction of ld.bfd's time.
find_program(OSTREL_LLD ld.lld)
if(OSTREL_LLD AND NOT OSTREL_SANITIZE AND NOT OSTREL_TSAN)
  add_link_options(-fuse-ld=lld)
endif()
# Every binary resolves its symbols at load time and keeps its relocations read-only afterwards.
add_link_options(-Wl,-z,relro,-z,now)
# A change inside a shared library relinks the library only, not every program that links it.
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Thread sanitizer, for the tests of code with worker threads (the crypto worker among them):
#   cmake -S . -B build-tsan -G Ninja -DOSTREL_TSAN=ON && ninja -C build-tsan crypto_worker_test
#   TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R "crypto_(worker|session_manager)_test"
option(OSTREL_TSAN "Build with the thread sanitizer" OFF)
if(OSTREL_TSAN)
  if(OSTREL_SANITIZE)
    message(FATAL_ERROR "OSTREL_TSAN and OSTREL_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ostrel_add_test(NAME <name> LABEL <unit|integration|ui> SOURCES ... LIBS ... [TIMEOUT s])
# One CTest entry per GoogleTest binary, so a binary-wide fixture (one Prosody per binary) runs once.
function(ostrel_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ostrel_test_support ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS ${T_LABEL}
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};OSTREL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# ostrel_add_bench(NAME <name> SOURCES ... LIBS ...)
function(ostrel_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ostrel_bench_support ${B_LIBS})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
    INSTALL_RPATH "$ORIGIN/../bin")
endfunction()
