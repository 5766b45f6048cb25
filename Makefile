# Thin front over CMake + Ninja. Every target first installs missing Debian packages; the check is remembered
# in the build folder until scripts/debian-packages.txt changes.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Extra ctest arguments for `make test`, e.g. CTEST_ARGS="-R HostRoad".
CTEST_ARGS ?=

FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs; `make fuzz FUZZ_SECONDS=600`. Findings land in $(FUZZ_BUILD)/findings.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= control inputevent handshake sealing media fec pairingcode nearby json terminal files termflow jpeg

TSAN_BUILD ?= build-tsan

# Where `make install` puts the programs: ~/.local for a user, /usr/local for root. `make uninstall` takes the
# same PREFIX.
PREFIX ?= $(if $(filter 0,$(shell id -u)),/usr/local,$(HOME)/.local)

.PHONY: setup configure build programs install uninstall package package-test test tsan-build test-tsan bench bench-latency run run-host \
	run-viewer clean fuzz-build fuzz fuzz-brief

PACKAGES_CHECKED := $(BUILD)/.packages-checked

setup: $(PACKAGES_CHECKED)

$(PACKAGES_CHECKED): scripts/debian-packages.txt scripts/setup
	@bash scripts/setup
	@mkdir -p $(BUILD) && touch $@

# CMake runs once for a build folder (Ninja runs it again by itself when a CMakeLists.txt changes), and again
# whenever CMAKE_FLAGS are given.
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ] || $(if $(strip $(CMAKE_FLAGS)),true,false); then \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the two programs, for the run targets: the test programs are built by `make build` and `make test`.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorvane quorvane-host

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_ARGS)

# Both programs, their desktop entries and icons, stripped, into PREFIX; then says where they are.
install: programs
	@cmake --install $(BUILD) --prefix "$(PREFIX)" --strip >/dev/null
	@share="$$(realpath -m "$(PREFIX)/share")"; case ":$$(realpath -m "$${XDG_DATA_HOME:-$$HOME/.local/share}"):$${XDG_DATA_DIRS:-/usr/local/share:/usr/share}:" in *":$$share:"*|*":$$share/:"*) echo "install: quorvane and quorvane-host are in $(PREFIX)/bin; the applications menu lists them";; *) echo "install: quorvane and quorvane-host are in $(PREFIX)/bin; no applications menu reads $$share (menus read ~/.local/share and XDG_DATA_DIRS), so run them from there";; esac

# Removes what `make install` put into PREFIX (its list is PREFIX/share/quorvane/installed-files).
uninstall:
	@bash scripts/uninstall "$(PREFIX)"

# The Debian package $(BUILD)/quorvane_<version>_amd64.deb.
package: build
	@cd $(BUILD) && cpack -G DEB >/dev/null && ls -1 $$PWD/quorvane_*.deb

# The package installed with apt into a clean Debian 12 root of its own, its programs run from /usr/bin,
# then removed; minutes, so not part of `make test`. Needs root and Debian's package mirror.
package-test: package
	@bash scripts/package-test $(BUILD)

# The unit suite (labels other than network and display) under ThreadSanitizer; any report fails it. The two
# programs run at the same time (each mostly on one core), each into a log of its own, printed when it ends.
tsan-build: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TSAN=ON \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target PlatformTests QuorvaneKitTests

test-tsan: tsan-build
	@cd $(TSAN_BUILD) && for t in PlatformTests QuorvaneKitTests; do \
		TSAN_OPTIONS="$${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} suppressions=$(CURDIR)/Tests/tsan.supp" QUORVANE_TESTING=1 \
		Tests/$$t --gtest_brief=1 --gtest_filter='-*Network.*:*Display.*' >tsan-$$t.log 2>&1 & \
		pids="$$pids $$!"; done; failed=0; for p in $$pids; do wait $$p || failed=1; done; \
		for t in PlatformTests QuorvaneKitTests; do echo "== $$t"; cat tsan-$$t.log; done; exit $$failed

# Every benchmark program; bench-latency among them starts X servers, the host and ffmpeg of its own and
# prints capture-to-decoded latency beside the plain pipeline's (run it alone: `make bench-latency ARGS=...`).
bench: build
	@for b in $(BUILD)/Benchmarks/bench-*; do echo "== $$b"; $$b; done

bench-latency: build
	@$(BUILD)/Benchmarks/bench-latency $(ARGS)

# The whole road on this machine: the host on a headless desktop of its own, and the viewer paired with it
# by the written pairing code and connected, on $(DISPLAY) (with no display: on a second headless desktop,
# keeping pictures of what it shows in $(BUILD)/run/viewer-screens). Ctrl-C ends both. ARGS go to the viewer.
run: programs
	@scripts/run-road $(BUILD) $(ARGS)

# The host alone, for a viewer on another machine: prints its addresses and a pairing code (text and QR). It runs
# on a headless desktop of its own whatever DISPLAY says; sharing a desktop you are logged in to is a choice made
# by naming it: `make run-host SHARE_DISPLAY=:0`. Ctrl-C ends the host through its shut-down order, then stops the
# desktop. ARGS go to the host.
SHARE_DISPLAY ?=
run-host: programs
	@if [ -n "$(SHARE_DISPLAY)" ]; then \
		echo "run-host: sharing the desktop on $(SHARE_DISPLAY) (your own session: what you see there is sent)"; \
		DISPLAY="$(SHARE_DISPLAY)" exec $(BUILD)/Apps/Host/quorvane-host --print-pairing-code $(ARGS); \
	else exec scripts/desktop -- $(BUILD)/Apps/Host/quorvane-host --print-pairing-code $(ARGS); fi

# The viewer alone, on $(DISPLAY): pair it with the code a host prints (the code field of its home screen, or
# `make run-viewer ARGS="--pair-file code.txt"`: a code on the command line is seen by every user's ps) and
# connect from its home screen. ARGS go to the viewer.
run-viewer: programs
	@if [ -n "$(DISPLAY)" ]; then DISPLAY="$(DISPLAY)" exec $(BUILD)/Apps/Client/quorvane $(ARGS); \
	else echo "run-viewer: the viewer needs a display (DISPLAY=...); make run shows the whole road without one" >&2; exit 1; fi

# Only the targets that `make fuzz` runs and their seeds: the rest of the fuzz build's libraries are not needed.
fuzz-build: setup
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
		-DQUORVANE_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-corpora $(addprefix fuzz-,$(FUZZ_TARGETS))

# Each target starts from its seeds (written by the build) and keeps what it learns in work/<name>; an input
# that runs 10 s counts as a hang, a finding like a crash. The targets run $(JOBS) at a time; the full output of
# each is in logs/<name>.log and anything found in findings/<name>/.
fuzz: fuzz-build
	@scripts/fuzz-runs $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# A sanitizer build by clang builds the fuzz targets beside the tests (without the fuzz build's optimisation):
# `make fuzz-brief BUILD=build-asan FUZZ_SECONDS=20` runs them there, as CI does, without another build.
fuzz-brief:
	@cmake --build $(BUILD) -j $(JOBS) --target fuzz-corpora $(addprefix fuzz-,$(FUZZ_TARGETS))
	@scripts/fuzz-runs $(BUILD) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

clean:
	@rm -rf $(BUILD)
