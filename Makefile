# `make demo` runs the main job, `make test` runs every test, `make bench`
# every benchmark; all install what is missing and build first.
PYTHON := /usr/bin/python3
BUILD_DIR := build
JOBS ?= $(shell nproc)
RUN := PYTHONPATH=$(CURDIR)/python $(PYTHON)

.PHONY: deps build test demo bench install clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	PYTHONBREAKPOINT=0 $(RUN) -m pytest -q tests

demo: build
	$(RUN) examples/two_spirals.py

install: build
	cmake --install $(BUILD_DIR)

# Every benchmark, then one table of the tracked ratios; a missed target is
# reported, a crashed benchmark fails.
bench: build
	$(RUN) bench/run_all.py

clean:
	rm -rf $(BUILD_DIR) python/lumoraxt/*.so
