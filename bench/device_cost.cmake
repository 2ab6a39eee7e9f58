# What each started device costs (device_cost.py): the program in a window
# under Xvfb with N devices started from a listening page, beside the same
# project in quelta-serve. Built with everything else, run by hand:
# build/bench/device-cost [--devices 100,1000] [--seconds 10] [--replacements 25]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta OR NOT TARGET quelta-serve)
  return()
endif()

window_bench(device-cost device_cost.py
  --quelta $<TARGET_FILE:quelta> --serve $<TARGET_FILE:quelta-serve>)
add_custom_target(device-cost ALL DEPENDS quelta quelta-serve)
