# The two commands: `make run` starts the server, `make test` runs every test.
# Each one installs what is missing, configures and builds first.
ARGS ?=

.PHONY: run test build deps bench clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null  # cheap, and picks up component folders that appeared
	@cmake --build --preset default

run: build
	./build/bin/pelko $(ARGS)

test: build
	ctest --preset default

bench: build
	@for b in build/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
