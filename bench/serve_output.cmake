# How fast quelta-serve writes its lines under a flood (serve_output.py):
# lines per second and its output thread's CPU per line. Built with
# everything else, run by hand:
# build/bench/serve-output [--serve OTHER_BUILD] [--seconds 3] [--rounds 6]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta-serve)
  return()
endif()

file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/serve-output
  CONTENT "#!/bin/sh
exec /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/serve_output.py --serve $<TARGET_FILE:quelta-serve> \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
