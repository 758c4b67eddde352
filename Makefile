# Entry points: make test, make run, make bench, make test-asan, make test-tsan, make fuzz, make test-armhf.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 20
# Runs of each client in the download bench, and its scenarios (bench/download_bench.py).
DOWNLOAD_RUNS ?= 3
DOWNLOAD_SCENARIOS ?= one,sources,large,keepalive,resume,ftp,ftprepeat
# Fuzz targets run side by side, each on its own core.
FUZZ_JOBS ?= $(shell echo $$(( $$(nproc) > 1 ? $$(nproc) / 2 : 1 )))
# Cache hits across checkouts in other folders.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps deps-armhf test run test-asan test-tsan test-armhf bench fuzz fuzz-long clean \
        build-release build-asan build-tsan build-armhf build-fuzz

deps:
	@scripts/install-deps

deps-armhf: deps
	@scripts/install-deps --armhf

define configure_and_build
	cmake -S . -B $(BUILD_DIR)/$(1) -G Ninja $(2) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR)/$(1) -j $(JOBS)
endef

# The tests each variant runs (ctest -L / -LE regexes); a variant builds only those test programs.
ASAN_EXCLUDE := slow
TSAN_LABELS := concurrency
ARMHF_EXCLUDE := slow|integration

# build-<variant> configures and builds; test-<variant> (test: release) builds and runs its tests.
build-release: deps
	$(call configure_and_build,release,-DCMAKE_BUILD_TYPE=RelWithDebInfo)

test: build-release
	ctest --test-dir $(BUILD_DIR)/release --output-on-failure -j $(JOBS)

# Builds and starts kxm in the foreground in run/ (git-ignored); see scripts/run-kxm.
run: build-release
	scripts/run-kxm $(BUILD_DIR)/release/manager/local/kxm

# AddressSanitizer + UndefinedBehaviorSanitizer over every test but the slow ones.
build-asan: deps
	$(call configure_and_build,asan,-DCMAKE_BUILD_TYPE=Debug -DKXM_SANITIZE=address$(comma)undefined '-DKXM_TEST_LABELS_EXCLUDE=$(ASAN_EXCLUDE)')

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_DIR)/asan --output-on-failure -j $(JOBS) -LE '$(ASAN_EXCLUDE)'

# ThreadSanitizer over the tests labelled concurrency.
build-tsan: deps
	$(call configure_and_build,tsan,-DCMAKE_BUILD_TYPE=Debug -DKXM_SANITIZE=thread '-DKXM_TEST_LABELS=$(TSAN_LABELS)')

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_DIR)/tsan --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

# Cross-build for 32-bit ARM and the unit tests under qemu-arm; the slow and server tests stay native.
build-armhf: deps-armhf
	$(call configure_and_build,armhf,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake '-DKXM_TEST_LABELS_EXCLUDE=$(ARMHF_EXCLUDE)')

test-armhf: build-armhf
	ctest --test-dir $(BUILD_DIR)/armhf --output-on-failure -j $(JOBS) -LE '$(ARMHF_EXCLUDE)'

bench: deps
	$(call configure_and_build,bench,-DCMAKE_BUILD_TYPE=Release -DKXM_BUILD_TESTS=OFF -DKXM_BUILD_BENCH=ON)
	@for b in $(BUILD_DIR)/bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@python3 bench/download_bench.py --kxm $(BUILD_DIR)/bench/manager/local/kxm --fetch $(BUILD_DIR)/bench/bench/kxm_fetch \
	  --work $(BUILD_DIR)/bench --runs $(DOWNLOAD_RUNS) --scenarios $(DOWNLOAD_SCENARIOS)
	@python3 bench/udt_bench.py $(BUILD_DIR)/bench/bench/ptl_bench_peer
	@python3 bench/emule_bench.py $(BUILD_DIR)/bench/bench/kxm_fetch --work $(BUILD_DIR)/bench --runs 3
	@python3 bench/bt_download_bench.py $(BUILD_DIR)/bench/bench/kxm_fetch --work $(BUILD_DIR)/bench --runs $(DOWNLOAD_RUNS)

# Each libFuzzer target runs for FUZZ_SECONDS from its seed corpus in fuzz/corpus/<name>, FUZZ_JOBS at a time.
build-fuzz: deps
	$(call configure_and_build,fuzz,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKXM_SANITIZE=address$(comma)undefined -DKXM_BUILD_TESTS=OFF -DKXM_BUILD_FUZZ=ON)

fuzz: build-fuzz
	@scripts/run-fuzz $(BUILD_DIR)/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Every target for 30 minutes, before a release; the corpora in build/fuzz/corpus keep growing.
fuzz-long:
	$(MAKE) fuzz FUZZ_SECONDS=1800

clean:
	rm -rf $(BUILD_DIR)

comma := ,
