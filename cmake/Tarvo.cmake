# Build conventions shared by every library, test and fuzz target.

add_compile_options(-Wall -Wextra -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-fast-math)
endif()

if(TARVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check puts data before each function, which
    # it cannot do for the parts of a coroutine ("Cannot represent a
    # difference across sections"). Every other check of the group stays.
    add_compile_options(-fno-sanitize=function)
  endif()
elseif(TARVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARVO_SANITIZE must be empty, address or thread")
endif()

if(TARVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVO_FUZZ needs clang (CXX=clang++-14)")
  endif()
  # No UBSan here: clang 14 cannot emit coroutine frames with fuzzer-no-link
  # and undefined together ("Cannot represent a difference across sections").
  # The ASan+UBSan build of the unit tests covers undefined behaviour.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# Each of the four builds links some sixty test executables and programs:
# LLVM's linker does it in about half the time of the system's.
find_program(TARVO_LLD ld.lld)
if(TARVO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_custom_target(tsan-tests)
add_custom_target(fuzzers)
add_custom_target(unit-tests)

# tarvo_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library with its public headers under include/.
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# tarvo_test(<name> SOURCES ... LIBS ... [TSAN] [TIMEOUT s] [LABELS ...])
# One GoogleTest executable; every test case is its own CTest test.
# TSAN marks tests that also run in the ThreadSanitizer build.
function(tarvo_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TARVO_FUZZ OR NOT TARVO_BUILD_TESTS)
    return()
  endif()
  if(TARVO_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  # Tests against outside programs run in the normal build only: the
  # sanitizer runs leave them out (-LE peer), so their builds skip them too.
  if(NOT TARVO_SANITIZE STREQUAL "" AND "peer" IN_LIST ARG_LABELS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TARVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             TARVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  add_dependencies(unit-tests ${name})
  if(ARG_TSAN)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# tarvo_fuzzer(<name> SOURCES ... LIBS ...)
# A libFuzzer target, built only with TARVO_FUZZ (clang).
function(tarvo_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# tarvo_tests_per_file(<prefix> LIBS ... [TSAN] [TSAN_STEMS stem ...] [TIMEOUT s])
# One test executable for each tests/*_test.cpp of the calling folder, named
# <prefix>-<file stem>, so that a new test file joins without editing the
# CMakeLists. Files ending in _peer_test.cpp talk to outside programs and get
# LABELS peer. TSAN marks every file for the ThreadSanitizer build,
# TSAN_STEMS only the files named.
function(tarvo_tests_per_file prefix)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "LIBS;TSAN_STEMS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(labels "")
    if(stem MATCHES "_peer_test$")
      set(labels peer)
    endif()
    set(tsan "")
    if(ARG_TSAN OR stem IN_LIST ARG_TSAN_STEMS)
      set(tsan TSAN)
    endif()
    set(timeout "")
    if(ARG_TIMEOUT)
      set(timeout TIMEOUT ${ARG_TIMEOUT})
    endif()
    tarvo_test(${prefix}-${stem} ${tsan} ${timeout}
      SOURCES ${source}
      LIBS ${ARG_LIBS}
      LABELS ${labels})
  endforeach()
endfunction()

# tarvo_fuzzers_per_file(<prefix> LIBS ...)
# One libFuzzer target for each fuzz/*.cpp of the calling folder, named
# <prefix>-<file stem>.
function(tarvo_fuzzers_per_file prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    tarvo_fuzzer(${prefix}-${stem} SOURCES ${source} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
