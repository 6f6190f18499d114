# The two commands: `make run` starts the server, `make test` runs every test.
# Each one installs what is missing, configures and builds first.
ARGS ?=
# Where `make install` puts bin/pelko and Frameworks/ with its two libraries.
PREFIX ?= /usr/local
# Fuzzing and soak lengths are set by their own targets' variables.
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 600

.PHONY: run test build product install deps bench release sanitize tsan fuzz soak clean format \
	format-check

deps:
	@./scripts/install-deps.sh

build: deps
	@echo "make: configuring build/ (cmake --preset dev)"
	@cmake --preset dev >/dev/null  # cheap, and picks up component folders that appeared
	@echo "make: building the product, the tests and the benchmarks in build/"
	@cmake --build --preset dev

# The product alone, for `make run` and `make install`: the executable, the shared-memory
# reader and the two libraries in build/, without the tests' npm packages, tests or
# benchmarks.
product:
	@echo "make: checking the Debian packages (scripts/install-deps.sh)"
	@./scripts/install-deps.sh --no-npm
	@echo "make: configuring build/ (cmake --preset dev)"
	@cmake --preset dev >/dev/null
	@echo "make: building build/bin/pelko, build/bin/pelko-shm-reader and the two libraries in build/Frameworks/"
	@cmake --build --preset dev --target pelko pelko-shm-reader

run: product
	@echo "make: starting build/bin/pelko $(ARGS)"
	@./build/bin/pelko $(ARGS)

install: product
	cmake --install build --prefix "$(PREFIX)"

test: build
	ctest --preset dev

# Every C++ file of the tree against .clang-format: `format` rewrites them, `format-check`
# (run by CI) names the ones that differ and fails.
CXX_FILES = { git ls-files -z -- '*.cpp' '*.h' 2>/dev/null || find src tests bench \
	  -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0; }
format: deps
	@$(CXX_FILES) | xargs -0 clang-format -i
format-check: deps
	@$(CXX_FILES) | xargs -0 clang-format --dry-run --Werror

bench: build
	@for b in build/bench/*; do [ -x "$$b" ] && "$$b"; done

# The product alone, optimised, without tests, benchmarks or -Werror: build-release/bin/pelko.
release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
# and under ThreadSanitizer (build-tsan/).
sanitize: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	# GCC 12's ThreadSanitizer cannot map its shadow memory under newer kernels' address
	# randomisation: the tests run with it turned off.
	setarch $$(uname -m) -R ctest --preset tsan

# Every libFuzzer target (tests/fuzz, built with clang into build-fuzz/) for FUZZ_SECONDS
# each; fails when one of them finds a fault.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target fuzz_targets
	./scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The real server on a private Xvfb under a mixed load (frame streams, requests, abandoned
# actions, a slowloris) for SOAK_SECONDS; it fails when memory or threads grow, a reading
# client starves, a 5xx comes back or SIGTERM does not end the process within 3 s.
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) ./build/tests/pelko-soak

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
