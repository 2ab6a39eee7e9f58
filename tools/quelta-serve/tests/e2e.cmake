# End-to-end tests through quelta-serve, one CTest test per case of e2e.py.
# Cases that talk to pymodbus, libmodbus, mbpoll or socat are LABELS peer;
# the others need only loopback sockets and run in the ASan and TSan builds
# too. The TSan build makes only its tests marked TSAN; these need
# quelta-serve itself built there.
if(NOT TARVO_BUILD_TESTS)
  return()
endif()
if(TARVO_SANITIZE STREQUAL "thread")
  add_dependencies(tsan-tests quelta-serve)
endif()

set(e2e_driver ${CMAKE_CURRENT_LIST_DIR}/e2e.py)
set(e2e_peer_cases clients rejected-serial readme-sample readme-examples)
set(e2e_cases faults rejected-tcp bind-taken serial-open-fails stop project-errors reader-gone
    dead-line stalled-reader lost-lines usage ends)
foreach(case IN LISTS e2e_peer_cases e2e_cases)
  add_test(NAME quelta-serve-e2e-${case}
           COMMAND /usr/bin/python3 ${e2e_driver} $<TARGET_FILE:quelta-serve> ${case})
  set(labels e2e)
  if(case IN_LIST e2e_peer_cases)
    list(APPEND labels peer)
  endif()
  set_tests_properties(quelta-serve-e2e-${case} PROPERTIES LABELS "${labels}" TIMEOUT 180)
endforeach()
