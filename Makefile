# `make demo` runs the main job, `make test` runs every test, `make test-asan`
# every test on modules built with the address and undefined-behaviour
# sanitizers, `make bench` every benchmark; all install what is missing and
# build first.
PYTHON := /usr/bin/python3
BUILD_DIR := build
ASAN_DIR := build-asan
JOBS ?= $(shell nproc)
RUN := PYTHONPATH=$(CURDIR)/python $(PYTHON)
# The build's own make runs below this one, and would name the build folder
# at every step it enters and leaves, burying the compiler's warnings.
MAKEFLAGS += --no-print-directory

.PHONY: deps build test build-asan test-asan demo bench install clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	PYTHONBREAKPOINT=0 $(RUN) -m pytest -q tests

# The sanitized modules go into a package of their own, $(ASAN_DIR)/python,
# so the normal build's modules stay as they are.
build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release \
	  -DLUMORAXT_SANITIZE=ON -DLUMORAXT_PACKAGE_DIR=$(CURDIR)/$(ASAN_DIR)/python/lumoraxt > /dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# The interpreter and torch are not instrumented: the sanitizer runtimes are
# preloaded, and Python allocates every object with malloc, so that a freed
# object is caught; the first bytes of freed memory are overwritten, so a
# freed object that the interpreter itself reads crashes at once. Leak
# detection is off: the interpreter keeps much of what it allocates until
# exit. No check is turned off. pytest leaves the standard streams and the
# crash signals to the sanitizers, so their reports are printed.
test-asan: build-asan
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:max_free_fill_size=64 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONBREAKPOINT=0 \
	PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/python:$(CURDIR)/python \
	$(PYTHON) -m pytest -q --capture=sys -p no:faulthandler tests

demo: build
	$(RUN) examples/two_spirals.py

install: build
	cmake --install $(BUILD_DIR)

# Every benchmark, then one table of the tracked ratios; a missed target is
# reported, a crashed benchmark fails.
bench: build
	$(RUN) bench/run_all.py

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) python/lumoraxt/*.so
