# The tests against clients nobody here wrote (libmodbus, pymodbus, mbpoll,
# socat pseudo-terminal pairs), all LABELS peer, and the device they talk to.
if(TARVO_FUZZ OR NOT TARVO_BUILD_TESTS)
  return()
endif()

set(peers_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(tarvo-modbus-serve ${peers_dir}/serve.cpp)
target_link_libraries(tarvo-modbus-serve PRIVATE tarvo-modbus-server)
add_dependencies(unit-tests tarvo-modbus-serve)

if(TARGET PkgConfig::MODBUS)
  tarvo_test(tarvo-modbus-server-libmodbus_peer_test
    SOURCES ${peers_dir}/libmodbus_peer_test.cpp
    LIBS tarvo-modbus-server tarvo-modbus-testing PkgConfig::MODBUS
    TIMEOUT 120
    LABELS peer)
endif()

foreach(peer IN ITEMS "pymodbus;tcp" "pymodbus;rtu" "pymodbus;ascii" "mbpoll;tcp" "mbpoll;rtu")
  list(GET peer 0 client)
  list(GET peer 1 mode)
  add_test(NAME peer-${client}-${mode}
           COMMAND /usr/bin/python3 ${peers_dir}/${client}_peer.py $<TARGET_FILE:tarvo-modbus-serve> ${mode}
           WORKING_DIRECTORY ${peers_dir})
  set_tests_properties(peer-${client}-${mode} PROPERTIES LABELS peer TIMEOUT 120)
endforeach()
