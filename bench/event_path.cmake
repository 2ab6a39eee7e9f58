# The whole event path under load (event_path.py): the program in a window
# under Xvfb on a counting page, modbus-load against a device it started, and
# quelta-serve for the throughput without a page. Built with everything
# else, run by hand: build/bench/event-path [--seconds 60] [--connections 1,8,64]
# [--rate R]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta OR NOT TARGET quelta-serve)
  return()
endif()

window_bench(event-path event_path.py
  --quelta $<TARGET_FILE:quelta> --serve $<TARGET_FILE:quelta-serve> --load $<TARGET_FILE:modbus-load>)
add_custom_target(event-path ALL DEPENDS quelta quelta-serve modbus-load)

# What a page costs its web process with the demo device running
# (page_cpu.py): build/bench/page-cpu [--seconds 10] [--rounds 3] [--page FILE]
window_bench(page-cpu page_cpu.py
  --quelta $<TARGET_FILE:quelta>)

# Typing into a project text of 200 devices (page_typing.py):
# build/bench/page-typing [--rounds 3] [--keys 30] [--page FILE]
window_bench(page-typing page_typing.py
  --quelta $<TARGET_FILE:quelta>)
