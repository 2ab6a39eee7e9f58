# The two commands for a fresh Debian 12 machine.
#   make run   install what building and running the program needs, build, run it
#   make test  install that and what the tests need, build, run every test

.PHONY: run test

run:
	@scripts/install-deps.sh
	@scripts/run.sh

test:
	@scripts/install-deps.sh --test
	@scripts/test.sh
