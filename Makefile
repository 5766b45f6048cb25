# Thin front over CMake + Ninja. Every target first installs missing Debian packages.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test bench run clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@for b in $(BUILD)/Benchmarks/bench-*; do echo "== $$b"; $$b; done

run: build
	@$(BUILD)/Apps/Host/quorvane-host $(ARGS)

clean:
	@rm -rf $(BUILD)
