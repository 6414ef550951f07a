# Set-up and entry points. `make run` and `make test` are the two commands a
# newcomer needs on a fresh Debian 12 machine (as root): both install what is
# missing, build, and then do their job.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
SANITIZE   ?= OFF
# Benchmarks say nothing under the sanitizers: a sanitizer build leaves them out.
BENCH_OPTION = $(if $(filter ON,$(SANITIZE)),-DAPPLIANCE_BENCH=OFF,-DAPPLIANCE_BENCH=ON)

APT_PACKAGES = build-essential g++-multilib cmake ninja-build pkg-config \
  libboost-system-dev libboost-thread-dev libboost-regex-dev libboost-date-time-dev \
  nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nginx-light openssl wget tnftp python3 python3-websocket python3-pyftpdlib procps iproute2 util-linux snmpd \
  libxml2-utils chromium nodejs

# The web console's browser test: puppeteer-core (pinned in
# tests/browser/package-lock.json) drives Debian's chromium; no browser is
# downloaded.
BROWSER_TESTS = tests/browser

.PHONY: all deps browser-deps build test run bench clean deb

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
browser-deps: deps
	@command -v npm >/dev/null 2>&1 || { \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends npm; }
	@if [ ! -f $(BROWSER_TESTS)/node_modules/.package-lock.json ] || \
	    [ $(BROWSER_TESTS)/package-lock.json -nt $(BROWSER_TESTS)/node_modules/.package-lock.json ]; then \
	  cd $(BROWSER_TESTS) && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DAPPLIANCE_SANITIZE=$(SANITIZE) $(BENCH_OPTION)
	cmake --build $(BUILD) -j $(JOBS)

test: build browser-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	tools/run.sh $(BUILD)

bench: build
	cmake --build $(BUILD) --target benchmarks
	for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && tools/isolate.sh "$$b" || exit 1; done

# Debian packages (debian/, built by tools/deb/build.sh with dpkg-buildpackage
# and debhelper) for this machine's architecture, into $(DEB_DIR)/.
DEB_DIR ?= build-deb
deb:
	$(MAKE) --no-print-directory deps APT_PACKAGES="$(APT_PACKAGES) debhelper"
	tools/deb/build.sh $(DEB_DIR)

clean:
	rm -rf $(BUILD)
