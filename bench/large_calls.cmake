# Large calls through the window (large_calls.py): the program under Xvfb on
# the remote test page, which times each call and the snapshots made
# meanwhile. Built with everything else, run by hand:
# build/bench/large-calls-window [--sizes 1,5,10,20,50] [--rounds 3]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta)
  return()
endif()

window_bench(large-calls-window large_calls.py
  --quelta $<TARGET_FILE:quelta>)
