# The two commands for a fresh Debian 12 machine.
#   make run   install what is missing, build, run the application
#   make test  install what is missing, build, run every test

.PHONY: run test

run:
	@scripts/install-deps.sh
	@scripts/run.sh

test:
	@scripts/install-deps.sh
	@scripts/test.sh
