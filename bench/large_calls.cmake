# Large calls through the window (large_calls.py): the program under Xvfb on
# the remote test page, which times each call and the snapshots made
# meanwhile. Built with everything else, run by hand:
# build/bench/large-calls-window [--sizes 1,5,10,20,50] [--rounds 3]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta)
  return()
endif()

file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/large-calls-window
  CONTENT "#!/bin/sh
exec xvfb-run -a -s '-screen 0 1920x1200x24' /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/large_calls.py \\
  --quelta $<TARGET_FILE:quelta> \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
