# How many ticks reach the page (tick_count.py): N devices with a constant
# point each under the program in a window, and the first data event of a
# long tick. Built with everything else, run by hand:
# build/bench/tick-count [--devices 500] [--seconds 10] [--quelta OTHER_BUILD]
if(NOT TARVO_SANITIZE STREQUAL "" OR NOT TARGET quelta)
  return()
endif()

window_bench(tick-count tick_count.py --quelta $<TARGET_FILE:quelta>)
