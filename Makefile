# The two entry points of the project are ./make.sh run and ./make.sh test: make.sh installs what
# is needed (make itself included) and then runs these targets.
#   make run         builds what the run needs (the program, its bundle, the patch service's
#                    stand-in) and runs the setup program against the local stand-in peers; it
#                    fails when the run ends on its error screen
#   make run-window  the same in its window (on a virtual display when there is none)
#   make test        builds everything and runs every test, then again under ASan and UBSan
#   make screenshots redraws docs/screenshots from the window test's screens
# CI runs `./make.sh test` and then `./make.sh ci`:
#   make format the formatting check: every C++ file as .clang-format makes it
#   make clang  the whole tree with clang, instrumented for fuzzing, warnings as errors; every
#               fuzz target once over its seeds
#   make fuzz   every fuzz target for FUZZ_SECONDS (default 45) from its seeds, several at once
#   make tsan   the core, agent, tools and window tests under ThreadSanitizer
# A build folder keeps the generator it was first configured with (scripts/configure.sh).

JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
CONFIGURE = bash scripts/configure.sh
# What a run needs: the program (whose build lays out the bundle with its setup archive and the
# agent's stand-in) and the stand-ins of the patch service and the analytics endpoints.
RUN_TARGETS = ostravel-setup patch-stub analytics-recorder

.PHONY: all deps configure build build-asan run-build run run-window screenshots test test-release test-asan bench format clang fuzz tsan ci clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@$(CONFIGURE) $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@$(CONFIGURE) $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DOSTV_SANITIZE=ON -DOSTV_BENCH=OFF
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run-build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: run-build
	@bash scripts/run.sh $(BUILD)

run-window: run-build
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
