# What each started device costs (device_cost.py): the program in a window
# under Xvfb with N devices started from a listening page, beside the same
# project in quelta-serve. Built with everything else, run by hand:
# build/bench/device-cost [--devices 100,1000] [--seconds 10] [--replacements 25]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta OR NOT TARGET quelta-serve)
  return()
endif()

file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/device-cost
  CONTENT "#!/bin/sh
exec xvfb-run -a -s '-screen 0 1920x1200x24' /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/device_cost.py \\
  --quelta $<TARGET_FILE:quelta> --serve $<TARGET_FILE:quelta-serve> \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(device-cost ALL DEPENDS quelta quelta-serve)
