# Set-up and entry points. `make run` and `make test` are the two commands a
# newcomer needs on a fresh Debian 12 machine (as root): both install what is
# missing, build, and then do their job.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
SANITIZE   ?= OFF
# Benchmarks say nothing under the sanitizers: a sanitizer build leaves them out.
BENCH_OPTION = $(if $(filter ON,$(SANITIZE)),-DAPPLIANCE_BENCH=OFF,-DAPPLIANCE_BENCH=ON)

# The build and test dependencies; the i386 userland of `make test32` gets
# these, the machine itself also the 32-bit compiler and the browser.
I386_PACKAGES = build-essential cmake ninja-build pkg-config \
  libboost-system-dev libboost-thread-dev libboost-regex-dev libboost-date-time-dev \
  nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nginx-light openssl wget tnftp python3 python3-websocket python3-pyftpdlib procps iproute2 util-linux snmpd \
  libxml2-utils nodejs debhelper prometheus-cpp-dev prometheus prometheus-alertmanager python3-yaml
APT_PACKAGES = $(I386_PACKAGES) g++-multilib chromium

# `make test32`: the whole suite built and run as i386 inside an i386 Debian
# userland (tools/i386/), both kept between runs.
I386_ROOT  ?= .cache/i386/root
I386_BUILD ?= build-i386

# The web console's browser test: puppeteer-core (pinned in
# tests/browser/package-lock.json) drives Debian's chromium; no browser is
# downloaded.
BROWSER_TESTS = tests/browser
# What the console serves itself (uPlot), pinned in tools/webvendor/package-lock.json.
WEB_VENDOR = tools/webvendor

.PHONY: all deps npm browser-deps web-deps build test test32 print-i386-packages run bench soak fleet clean deb deb32 smoke32

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# npm comes with some builds of nodejs; Debian's own is a separate package.
npm: deps
	@command -v npm >/dev/null 2>&1 || { \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends npm; }

browser-deps: npm
	@if [ ! -f $(BROWSER_TESTS)/node_modules/.package-lock.json ] || \
	    [ $(BROWSER_TESTS)/package-lock.json -nt $(BROWSER_TESTS)/node_modules/.package-lock.json ]; then \
	  cd $(BROWSER_TESTS) && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DAPPLIANCE_SANITIZE=$(SANITIZE) $(BENCH_OPTION)
	cmake --build $(BUILD) -j $(JOBS)

web-deps: npm
	@if [ ! -f $(WEB_VENDOR)/node_modules/.package-lock.json ] || \
	    [ $(WEB_VENDOR)/package-lock.json -nt $(WEB_VENDOR)/node_modules/.package-lock.json ]; then \
	  cd $(WEB_VENDOR) && npm ci --ignore-scripts --no-audit --no-fund; \
	fi

test: build browser-deps web-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test32:
	tools/i386/userland.sh $(I386_ROOT)
	tools/i386/chroot.sh $(I386_ROOT) sh -c '\
	  cmake -S . -B $(I386_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DAPPLIANCE_SANITIZE=OFF -DAPPLIANCE_BENCH=ON && \
	  cmake --build $(I386_BUILD) -j $(JOBS) && \
	  cd $(I386_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300'
	$(MAKE) --no-print-directory smoke32

print-i386-packages:
	@echo $(I386_PACKAGES)

run: build web-deps
	tools/run.sh $(BUILD)

# The whole system under load and faults (tests/soak/soak.py), 10 minutes;
# SOAK_ARGS="--minutes 3" changes that.
soak: build
	tools/isolate.sh /usr/bin/python3 tests/soak/soak.py --build $(BUILD) $(SOAK_ARGS)

# A fleet of simulated appliances scraped by one Prometheus, its alerts routed
# by Alertmanager to a local webhook (tools/fleet/fleet.py), 50 appliances;
# FLEET_ARGS="--appliances 10" changes that.
fleet: build
	tools/isolate.sh /usr/bin/python3 tools/fleet/fleet.py --build $(BUILD) $(FLEET_ARGS)

bench: build
	cmake --build $(BUILD) --target benchmarks
	for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && tools/isolate.sh "$$b" || exit 1; done

# Debian packages (debian/, built by tools/deb/build.sh with dpkg-buildpackage
# and debhelper) for this machine's architecture, into $(DEB_DIR)/;
# deb32: the i386 ones, built inside the userland of test32, into
# $(DEB32_DIR)/; smoke32 installs them into a throwaway copy of that userland
# and runs the installed programs there (tools/deb/smoke.sh).
DEB_DIR   ?= build-deb
DEB32_DIR ?= build-deb-i386
deb: web-deps
	tools/deb/build.sh $(DEB_DIR)

deb32: web-deps
	tools/i386/userland.sh $(I386_ROOT)
	tools/deb/build.sh --source-only $(DEB32_DIR)
	tools/i386/chroot.sh $(I386_ROOT) tools/deb/build.sh $(DEB32_DIR)

smoke32: deb32
	tools/deb/smoke.sh $(I386_ROOT) $(DEB32_DIR)

clean:
	rm -rf $(BUILD)
