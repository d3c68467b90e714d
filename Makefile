# Thin wrapper around CMake so that a fresh machine needs only `make test` or `make demo`.

BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_TSAN ?= build-tsan
BUILD_BENCH ?= build-bench
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

# Distribution packages the build and the tests need; `deps` installs the missing ones.
PKGS       := g++ cmake make zlib1g-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev clang-format \
              gzip python3 man-db groff-base libhdf5-dev hdf5-filter-plugin bitshuffle python3-h5py \
              python3-hdf5plugin pybind11-dev python3-dev python3-numpy python3-pytest python3-pyfai \
              python3-silx python3-tifffile libtiff-dev libcbf-dev liblz4-dev python3-venv
# Used by the tests when present (a second, independent PNG checker); a failed install is no error.
OPT_PKGS   := pngcheck
# A single-node SLURM with munge for `make test-slurm`, and GNU parallel for vorn-slurm --local.
SLURM_PKGS := slurm-wlm munge parallel
BENCH_PKGS := libmuparser-dev libopencv-dev

.PHONY: all deps bench-deps slurm-deps configure build test demo install test-sanitize test-tsan sanitize \
	test-slurm bench fuzz fuzz-build fuzz-corpus format format-check clean

all: build

deps:
	@sh tools/ensure-packages.sh $(PKGS)
	-@sh tools/ensure-packages.sh $(OPT_PKGS)

bench-deps:
	@sh tools/ensure-packages.sh $(PKGS) $(BENCH_PKGS)

# A machine that cannot install them gets no error here: test-slurm then says what it skips.
slurm-deps:
	-@sh tools/ensure-packages.sh $(SLURM_PKGS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVORN_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh tools/demo.sh $(BUILD)

# The programs into $(PREFIX)/bin, their manual pages into $(PREFIX)/share/man/man1 and the
# Python module vorn into the site directory of the system's python3 below $(PREFIX) (Debian:
# $(PREFIX)/lib/python3.X/dist-packages); DESTDIR (from the command line or the environment)
# stages the files below another root.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# vorn-slurm against a real SLURM: the test starts munged, slurmctld and slurmd on this machine
# with a configuration and key of its own, runs job arrays and their merges, and stops the
# daemons again; the same split also runs through GNU parallel.
test-slurm: build slurm-deps
	bash tests/slurm/slurm_test.sh $(BUILD)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer running the whole suite.
# A finding stops the test that shows it (-fno-sanitize-recover=all); leaks count as findings.
test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DVORN_WERROR=ON -DVORN_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

sanitize: test-sanitize

# The tests that run loops on the worker threads or write in the background, built with
# ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_TSAN=ON \
		-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target workers_test vorn_pinv_image_test qmrio_test \
		VornImage_loop_test VornImage_files_test vorn_center_test h5io_test cbfio_test
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ./tests/workers_test && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/vorn_pinv_image_test && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/qmrio_test \
			--gtest_filter='QmrioArray.LargeArrays*:*QmrioDeferred.*:QmrioArrayTables.LargeConversions*' && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/h5io_test \
			--gtest_filter='H5io.FramesReadInAnyOrder*:H5io.DecodedChunks*:H5io.DamagedFiles*:H5io.*SeveralFrames*' && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/cbfio_test --gtest_filter='Threads/CbfPieces.*' && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/VornImage_loop_test \
			--gtest_filter='VornImageLoop.LargeOutputImages*' && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/VornImage_files_test \
			--gtest_filter='VornImageFiles.ABufferTheWriterStores*' && \
		TSAN_OPTIONS=halt_on_error=1 ./tests/vorn_center_test \
			--gtest_filter='VornCenter.SameBitsForAnyNumberOfThreads'

bench: bench-deps
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@sh bench/run.sh $(BUILD_BENCH)

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang). `make fuzz` builds
# the targets, writes their seed corpora with fuzz/make_corpus.sh and runs each target for
# FUZZ_SECONDS (FUZZ_TARGETS narrows the list). New inputs collect in $(BUILD_FUZZ)/corpus-*;
# findings are written to $(BUILD_FUZZ)/findings/.
FUZZ_TARGETS ?= qmrio bsl cbf tiff numio keys dialogue poni h5io
# Seeded mutants of h5py-written files, each read by the HDF5 reader in a process of its own
# (fuzz/h5_mutants.py): FUZZ_H5_MUTANTS of them, with the replay build of the target in
# $(BUILD)/fuzz.
FUZZ_H5_MUTANTS ?= 5000
fuzz-build: deps
	@sh tools/ensure-packages.sh clang libclang-rt-14-dev
	CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
		-DVORN_SANITIZE=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

fuzz-corpus: fuzz-build
	sh fuzz/make_corpus.sh $(BUILD_FUZZ)/fuzz $(BUILD_FUZZ)/seeds

fuzz: fuzz-corpus
	@mkdir -p $(BUILD_FUZZ)/findings
	@for name in $(FUZZ_TARGETS); do \
		mkdir -p $(BUILD_FUZZ)/corpus-$$name; \
		dict=; [ -f fuzz/$$name.dict ] && dict=-dict=fuzz/$$name.dict; \
		maxlen=16384; [ $$name = h5io ] && maxlen=65536; \
		echo "== fuzzing $$name for $(FUZZ_SECONDS) s"; \
		$(BUILD_FUZZ)/fuzz/$${name}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=$$maxlen \
			-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 $$dict \
			-artifact_prefix=$(BUILD_FUZZ)/findings/$$name- \
			$(BUILD_FUZZ)/corpus-$$name $(BUILD_FUZZ)/seeds/$$name || exit 1; \
	done
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target h5io_fuzz
	cd $(BUILD_FUZZ)/findings && /usr/bin/python3 $(CURDIR)/fuzz/h5_mutants.py \
		$(CURDIR)/$(BUILD)/fuzz/h5io_fuzz $(FUZZ_H5_MUTANTS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_BENCH) $(BUILD_FUZZ)
