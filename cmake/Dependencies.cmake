find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
# TARVO_TESTS: ON builds every test and needs GoogleTest (`make test`);
# AUTO builds them when GoogleTest is installed (`make run` installs only
# what the program needs); OFF builds none.
set(TARVO_TESTS AUTO CACHE STRING "build the tests: ON, OFF or AUTO (when GoogleTest is installed)")
set_property(CACHE TARVO_TESTS PROPERTY STRINGS ON OFF AUTO)
set(TARVO_BUILD_TESTS OFF)
if(TARVO_TESTS STREQUAL "ON")
  find_package(GTest REQUIRED)
  set(TARVO_BUILD_TESTS ON)
elseif(TARVO_TESTS STREQUAL "AUTO")
  find_package(GTest QUIET)
  set(TARVO_BUILD_TESTS ${GTest_FOUND})
  if(NOT GTest_FOUND)
    message(STATUS "GoogleTest is not installed: no tests are built (make test installs it)")
  endif()
elseif(NOT TARVO_TESTS STREQUAL "OFF")
  message(FATAL_ERROR "TARVO_TESTS must be ON, OFF or AUTO")
endif()
find_package(ICU REQUIRED COMPONENTS uc)

# Asio ships no CMake or pkg-config file.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tarvo_asio INTERFACE)
target_include_directories(tarvo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tarvo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tarvo_asio INTERFACE Threads::Threads)
# Asio 1.22 decides between aligned_alloc/free and operator new/delete for its
# recycled coroutine frames by a libstdc++ macro that is only defined once some
# standard header was included: a translation unit that includes Asio first
# frees with operator delete what another allocated with aligned_alloc (an ODR
# violation that AddressSanitizer reports). One choice for every unit:
target_compile_definitions(tarvo_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Each worker keeps this many freed coroutine frames (and handlers, and
# cancellation states) of each kind for the next ones. Asio keeps two, fewer
# than one request's chain of coroutines holds at once: the others went to the
# heap, five allocations for every request served.
target_compile_definitions(tarvo_asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 inlines the operator new of Asio's coroutine frames down to the
  # global operator new, then meets the frame's own operator delete at the
  # end of every coroutine and cannot pair the two (both go through Asio's
  # recycling allocator, which hands the block back to the global operator
  # delete): one false warning per coroutine, in every unit that has one.
  target_compile_options(tarvo_asio INTERFACE -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 does not detect coroutines with libstdc++ 12.
  target_compile_definitions(tarvo_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
add_library(Tarvo::asio ALIAS tarvo_asio)

pkg_check_modules(MODBUS IMPORTED_TARGET libmodbus)
# The desktop shell: GLib alone for the parts without a window, GTK 3 and
# WebKit2GTK 4.1 for the window; librsvg draws the window icon at build time.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
