# How fast quelta-serve writes its lines under a flood (serve_output.py):
# lines per second and its output thread's CPU per line. Built with
# everything else, run by hand:
# build/bench/serve-output [--serve OTHER_BUILD] [--seconds 3] [--rounds 6]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta-serve)
  return()
endif()

script_bench(serve-output "" serve_output.py --serve $<TARGET_FILE:quelta-serve>)
