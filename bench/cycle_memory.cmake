# Memory while polled devices start and stop quickly (cycle_memory.py): the
# program in a window under Xvfb on a listening page, clients polling its
# devices flat out, "start" and "stop" in turn. Built with everything else,
# run by hand: build/bench/cycle-memory [--quelta before=OTHER_PROGRAM]
# [--devices 100] [--clients 16] [--cycles 30] [--rounds 2]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta)
  return()
endif()

window_bench(cycle-memory cycle_memory.py --quelta after=$<TARGET_FILE:quelta>)
add_custom_target(cycle-memory ALL DEPENDS quelta)
