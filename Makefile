# The two entry points of the project. Both install what they need first.
#   make run   builds the setup program and runs it against the local stand-in peers
#   make test  builds and runs every test, then again under ASan and UBSan
#   make run-window  runs it in its window (on a virtual display when there is none)
#   make screenshots redraws docs/screenshots from the window test's screens
# CI runs `make test` and then `make ci`:
#   make format the formatting check: every C++ file as .clang-format makes it
#   make clang  the whole tree with clang, instrumented for fuzzing, warnings as errors; every
#               fuzz target once over its seeds
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 45) from its seeds, several at once
#   make tsan   the core, agent, tools and window tests under ThreadSanitizer

JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build build-asan run run-window screenshots test test-release test-asan bench format clang fuzz tsan ci clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTV_SANITIZE=ON -DOSTV_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

run-window: build
	@bash scripts/run-window.sh $(BUILD)

screenshots: build
	@mkdir -p docs/screenshots
	@cd $(BUILD)/test-work && OSTV_SCREENSHOT_FOLDER=$(CURDIR)/docs/screenshots \
	    ../bin/gui_mac_tests --gtest_filter=WindowTest.ScreensOfARunDrivenBySyntheticInput

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

bench: build
	@bash scripts/bench.sh $(BUILD)

FUZZ_BUILD ?= build/fuzz
TSAN_BUILD ?= build/tsan

format: deps
	@bash scripts/ci-format.sh

clang: deps
	@JOBS=$(JOBS) bash scripts/ci-clang.sh $(FUZZ_BUILD)

fuzz: clang
	@bash scripts/ci-fuzz.sh $(FUZZ_BUILD)

tsan: deps
	@JOBS=$(JOBS) bash scripts/ci-tsan.sh $(TSAN_BUILD)

ci: deps
	@JOBS=$(JOBS) bash scripts/ci.sh

clean:
	rm -rf build
