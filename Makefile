# Entry points. `make test` installs the packages, builds with AddressSanitizer
# + UBSan and runs all tests. On a machine without make, ./kvx.sh test installs
# make with the rest and then runs this file.

JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 30

ASAN_DIR    := build/asan
TSAN_DIR    := build/tsan
RELEASE_DIR := build/release
FUZZ_DIR    := build/fuzz

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: setup test tsan build release bench fuzz clean run

setup:
	./scripts/setup.sh

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVX_SANITIZE=ON

test: setup $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure

# The same tests under ThreadSanitizer (not part of CI).
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVX_TSAN=ON

tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) -j $(JOBS) --output-on-failure

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVX_TESTS=OFF -DKVX_BENCH=ON

release build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The server in the foreground on 127.0.0.1 (root build/run/DevSvr; PORT=n
# passes a port). Ctrl-C or SIGTERM stops it.
run: release
	./scripts/run_server.sh

bench: release
	@set -e; for b in $$(find $(RELEASE_DIR)/bench -maxdepth 1 -name '*_bench' -type f -perm -u+x | sort); do \
	  echo "== $$b"; $$b; done

$(FUZZ_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKVX_TESTS=OFF -DKVX_FUZZ=ON

# Inputs found: build/fuzz/corpus-work/<name>/; crash files:
# build/fuzz/artifacts/<name>/; full output: build/fuzz/logs/<name>.log.
# A target that crashes does not stop the others (scripts/fuzz.sh).
fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
