# The two commands a newcomer types: `make run` and `make test`.
# Both install the Debian packages that are missing, then configure and build.

PACKAGES := g++ cmake ninja-build pkg-config qt6-base-dev qt6-base-private-dev libgl-dev \
            libxkbcommon-dev libxkbcommon-x11-dev libwayland-dev x11-xkb-utils libgtest-dev libgmock-dev \
            libbenchmark-dev libx11-dev libxcb1-dev fonts-wine xvfb xdotool x11-utils imagemagick xauth \
            dpkg-dev file lintian desktop-file-utils man-db groff-base openbox \
            qt6-wayland sway wtype grim jq appstream qt6-websockets-dev libboost-dev systemd \
            libsdl2-dev libqrcodegencpp-dev zbar-tools zlib1g-dev libssl-dev openssl xclip \
            libnats-dev nats-server haproxy time
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

BUILD := build
ASAN_BUILD := build-asan
PKG_BUILD := build-pkg
FUZZ_BUILD := build-fuzz
WEB_BUILD := build-web
# Debian's emscripten finds its acorn only in Debian's shared node modules.
NODE_MODULES = $$(dpkg -L node-acorn | sed -n 's|/acorn/package.json$$||p' | head -n 1)
# The browser page and its tests: Debian's emscripten with its acorn, the fonts, the QR code
# library the page carries, chromium.
WEB_PACKAGES := emscripten node-acorn nodejs fonts-wine node-qrcode-generator chromium
# clang and its libFuzzer runtime, for `make fuzz` only.
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: all deps build build-asan run test repeat-tests format clean package screenshot bench \
        soak fuzz fuzz-deps memcheck web web-deps browser-deps serve

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get -o DPkg::Lock::Timeout=600 update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get -o DPkg::Lock::Timeout=600 install -y -qq $$missing; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEKERVO_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tekervo

# The game in one self-contained page, build-web/tekervo.html, with the fonts' licence beside it.
web-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(WEB_PACKAGES)"

$(WEB_BUILD)/build.ninja: | deps web-deps
	NODE_PATH=$(NODE_MODULES) emcmake cmake -S . -B $(WEB_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release -DTEKERVO_NODE_PATH=$(NODE_MODULES)

web: deps web-deps $(WEB_BUILD)/build.ninja
	NODE_PATH=$(NODE_MODULES) cmake --build $(WEB_BUILD) -j $(JOBS)

# puppeteer-core as pinned in package-lock.json; it downloads no browser.
# Debian's npm, unless the installed Node.js brings its own.
node_modules/.package-lock.json: package.json package-lock.json | web-deps
	@command -v npm >/dev/null || $(MAKE) --no-print-directory deps PACKAGES=npm
	npm ci --no-audit --no-fund
browser-deps: node_modules/.package-lock.json

# Every test in the normal build (the page's in chromium too), then again under AddressSanitizer
# and UBSan.
test: build build-asan web browser-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE no-sanitize

# The end-to-end and browser tests again and again, N runs each, to find those that fail now and
# then: TESTS='regex' (ctest -R) chooses others, LOAD='command' keeps the machine busy meanwhile
# (for example LOAD='cmake --build /tmp/other --clean-first'). Failed runs' output is kept in
# $(BUILD)/test-failures/.
N ?= 30
repeat-tests: build web browser-deps
	tools/repeat_tests.sh -n $(N) -b $(BUILD) $(if $(LOAD),-l '$(LOAD)') '$(TESTS)'

# The Debian package, built with Debian's own compiler and linker flags (hardening included)
# the way a Debian build would, then checked by lintian. It carries the room server and the page
# it serves, so the page is built first; the server looks for it under /usr.
$(PKG_BUILD)/build.ninja: | deps
	CXXFLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) \
	  $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)" \
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None

package: deps web $(PKG_BUILD)/build.ninja
	cmake $(PKG_BUILD) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTEKERVO_WEB_PAGE=$(CURDIR)/$(WEB_BUILD)/tekervo.html >/dev/null
	cmake --build $(PKG_BUILD) -j $(JOBS) --target tekervo tekervo-server tekervo_docs
	rm -f $(PKG_BUILD)/tekervo_*.deb
	cd $(PKG_BUILD) && cpack
	dpkg-deb -f $(PKG_BUILD)/tekervo_*.deb Package Version Section Depends Recommends
	dpkg-deb -c $(PKG_BUILD)/tekervo_*.deb | grep -q ' ./usr/share/tekervo/tekervo.html$$'
	lintian --fail-on error,warning $(PKG_BUILD)/tekervo_*.deb

# The room server on http://localhost:8080 with the page of `make web`; options in ARGS, as
# `make serve ARGS="--address 0.0.0.0"` to serve other computers.
serve: deps web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tekervo-server
	./$(BUILD)/server/tekervo-server --page $(WEB_BUILD)/tekervo.html $(ARGS)

# The README's picture of a game in progress, taken under Xvfb.
screenshot: build
	tools/screenshot.sh $(BUILD)/tekervo docs/screenshot.png

# Benchmark programs one after another (the normal build makes them), then the page in chromium;
# each ends with `name: value unit` summary lines. Each is given a time (seconds) after which it
# and what it started are stopped, and followed by its peak memory (of its largest process) and
# wall time; one that fails does not stop the rest, but fails the whole at the end.
BENCH_RUN = /usr/bin/time -f "bench: %C: peak %M KB, %e s wall, exit %x" timeout -k 30
bench: build web browser-deps
	@rm -f $(BUILD)/bench-failed
	$(BENCH_RUN) 600 ./$(BUILD)/bench/core_bench || echo core_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 600 ./$(BUILD)/bench/computer_bench || echo computer_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 600 ./$(BUILD)/bench/catch_up_bench || echo catch_up_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 2400 ./$(BUILD)/bench/server_bench || echo server_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 900 bench/window_bench.sh $(BUILD) || echo window_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 600 ./$(BUILD)/bench/pad_bench || echo pad_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 900 node bench/web_bench.js || echo web_bench >> $(BUILD)/bench-failed
	$(BENCH_RUN) 900 env TEKERVO_SERVER=$(BUILD)/server/tekervo-server node bench/online_bench.js \
	  || echo online_bench >> $(BUILD)/bench-failed
	@if [ -s $(BUILD)/bench-failed ]; then echo "bench: failed:" $$(cat $(BUILD)/bench-failed); \
	  exit 1; fi

# Ten thousand random rounds of seven players; `make test` runs a short soak.
soak: build
	./$(BUILD)/tests/reliability/soak_test

# The real game under valgrind's memcheck through a scripted game on a private Xvfb; the report
# is written to $(BUILD)/memcheck.log.
memcheck: build
	@$(MAKE) --no-print-directory deps PACKAGES="valgrind"
	tools/memcheck.sh $(BUILD)/tekervo

fuzz-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"

$(FUZZ_BUILD)/build.ninja: | deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTEKERVO_BUILD_UI=OFF -DTEKERVO_FUZZ=ON

# A minute of libFuzzer on keys, buttons and time, then one on the room protocol's messages. A
# failing input is written to $(FUZZ_BUILD)/artifacts/ (wire-artifacts/); keep it in
# fuzz/regressions/ (fuzz/wire_regressions/) once fixed.
fuzz: deps fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tekervo_fuzz tekervo_fuzz_wire
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	./$(FUZZ_BUILD)/fuzz/tekervo_fuzz -max_total_time=60 -max_len=512 \
	  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_BUILD)/corpus fuzz/corpus
	mkdir -p $(FUZZ_BUILD)/wire-corpus $(FUZZ_BUILD)/wire-artifacts
	./$(FUZZ_BUILD)/fuzz/tekervo_fuzz_wire -max_total_time=60 -max_len=256 \
	  -artifact_prefix=$(FUZZ_BUILD)/wire-artifacts/ $(FUZZ_BUILD)/wire-corpus fuzz/wire_corpus

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PKG_BUILD) $(FUZZ_BUILD) $(WEB_BUILD)
