# Sarn: one-command set-up, build, test and demo.  See README.md.
#
#   make test      install missing packages, build, run the tests, then again
#                  under ASan+UBSan and TSan, a short fuzz run, the
#                  install/consumer check, the API reference and the
#                  Debian packages with their check
#   make demo      build and run the demo (TLS=1: every link over TLS, with
#                  certificates made for the run)
#   make install PREFIX=/usr/local
#   make docs      the API reference into build/docs/html
#   make package   Debian packages into build-package/packages

PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD ?= build
FUZZ_SECONDS ?= 20
TLS ?= 0
# make fuzz SECONDS=N: each target runs N seconds (make test: FUZZ_SECONDS).
SECONDS ?= $(FUZZ_SECONDS)
CMAKE_FLAGS ?=

# What building the library, the tools and the examples needs (make demo
# installs only these), and what the tests, benchmarks and fuzzing add.
BUILD_PACKAGES := cmake g++ make pkg-config openssl libace-dev snacc libsnacc-dev \
                  zlib1g-dev libssl-dev libspdlog-dev libtinyxml2-dev libcli11-dev doxygen \
                  libcpp-httplib-dev libnats-dev
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev tshark tzdata \
                 python3-pyasn1 groff-base man-db lintian nats-server prometheus systemd
# What make package adds to the build packages (dpkg-shlibdeps, file).
PACKAGE_PACKAGES := dpkg-dev file
PACKAGES := $(BUILD_PACKAGES) $(TEST_PACKAGES) $(PACKAGE_PACKAGES)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps deps-build build test test-plain test-asan test-tsan fuzz consumer-check demo install \
        docs package package-check bench clean

all: build

# Installs the Debian packages of $(1) that are missing (apt-get update first).
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-build:
	$(call install_missing,$(BUILD_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: deps test-plain docs test-asan test-tsan fuzz consumer-check package-check

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer run-time options of the test and fuzz runs: the first report
# stops the run with a non-zero exit (the builds have no recover mode either).
ASAN_RUN_OPTIONS := detect_leaks=1:halt_on_error=1:abort_on_error=1:alloc_dealloc_mismatch=0
UBSAN_RUN_OPTIONS := print_stacktrace=1:halt_on_error=1

test-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DSARN_SANITIZE=address,undefined -DSARN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_RUN_OPTIONS) \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DSARN_SANITIZE=thread -DSARN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
	  ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS)

# libFuzzer targets (fuzz/fuzz_*.cpp), each from its seeds in fuzz/corpus/<target>
# and the corpus it grew before, for SECONDS each.  The targets' own output
# (log lines, configuration warnings) is discarded; libFuzzer's and the
# sanitizers' reports still reach standard error.
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSARN_BUILD_FUZZ=ON -DSARN_BUILD_TESTS=OFF -DSARN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target sarn_fuzz_targets
	@# Corpus folders by absolute path: a target that starts a process
	@# environment may change its working directory before libFuzzer reads them.
	@for t in $(BUILD)-fuzz/fuzz/fuzz_*; do \
	  [ -x "$$t" ] || continue; \
	  name=$$(basename $$t); \
	  corpus=$(abspath $(BUILD))-fuzz/corpus/$$name; \
	  mkdir -p $$corpus; \
	  seeds=""; [ -d fuzz/corpus/$$name ] && seeds=$(CURDIR)/fuzz/corpus/$$name; \
	  echo "fuzzing $$t for $(SECONDS)s"; \
	  ASAN_OPTIONS=$(ASAN_RUN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_RUN_OPTIONS) \
	  $$t -max_total_time=$(SECONDS) -close_fd_mask=3 -print_final_stats=1 \
	    -artifact_prefix=$(abspath $(BUILD))-fuzz/ $$corpus $$seeds || exit 1; \
	done

# Installs into a temporary prefix and builds and runs a consumer project and
# the examples against it, with CMake and with pkg-config, with the library's
# private dependencies hidden (see the script).
consumer-check: build
	./scripts/consumer_check.sh $(BUILD)

# The demo builds without the tests and benchmarks, in its own folder.
demo: deps-build
	$(if $(filter 1,$(FEDERATION)),$(call install_missing,nats-server))
	cmake -S . -B $(BUILD)-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARN_BUILD_TESTS=OFF \
	  -DSARN_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-demo -j $(JOBS)
	TLS=$(TLS) FEDERATION=$(FEDERATION) ./scripts/demo.sh $(BUILD)-demo

# Benchmarks run from their own Release build; each ends its figures with
# "ratio <figure> <value>" lines (above 1: Sarn ahead of its baseline).
bench: deps
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release -DSARN_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-release -j $(JOBS)
	@failed=""; for b in $(BUILD)-release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; $$b || failed="$$failed $$(basename $$b)"; \
	 done; [ -z "$$failed" ] || { echo "benchmarks failed:$$failed"; exit 1; }

# The API reference (Doxygen; any warning about the public headers fails it).
# Needs only the configured build folder, not the build.
docs: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target docs

# Like the demo, its own build folder without the tests and benchmarks, and
# only the build packages: the library, the tools, the headers, the CMake and
# pkg-config files, the manual pages, the API reference and the examples.
install: deps-build
	cmake -S . -B $(BUILD)-install -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARN_BUILD_TESTS=OFF \
	  -DSARN_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD)-install -j $(JOBS)
	cmake --build $(BUILD)-install --target docs
	cmake --install $(BUILD)-install --prefix $(PREFIX)

# Debian packages (libsarn0, libsarn-dev, sarn-mdpd, sarnctl) for /usr, from
# their own build folder.
package: deps-build
	$(call install_missing,$(PACKAGE_PACKAGES))
	cmake -S . -B $(BUILD)-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARN_BUILD_TESTS=OFF \
	  -DSARN_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)
	cmake --build $(BUILD)-package -j $(JOBS)
	cmake --build $(BUILD)-package --target docs
	rm -rf $(BUILD)-package/packages
	cd $(BUILD)-package && cpack -G DEB
	@ls $(BUILD)-package/packages/*.deb

# The packages' fields and lintian, then the consumer and the tools run from
# the packages unpacked into a scratch root.
package-check: deps package
	./scripts/package_check.sh $(BUILD)-package/packages $(BUILD)-package

clean:
	rm -rf $(BUILD) $(BUILD)-demo $(BUILD)-release $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz \
	  $(BUILD)-install $(BUILD)-package
