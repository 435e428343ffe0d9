# busconv: top-level commands. `make test` and `make demo` work on a fresh machine.
JOBS ?= $(shell nproc)
RELEASE := build/release
CHECK := build/check
FUZZ := build/fuzz
PREFIX ?= /usr/local

.PHONY: all deps release check test store-sweep format demo bench fuzz fuzz-deps install clean

all: release

deps:
	bash scripts/install-deps.sh

# The two trees of CMakePresets.json ("release", "check"), configured with the same values.
$(RELEASE)/CMakeCache.txt:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DBUILD_TESTING=OFF -DBUSCONV_WERROR=ON

$(CHECK)/CMakeCache.txt:
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_FLAGS_CHECK="-O1 -g" -DCMAKE_C_FLAGS_CHECK="-O1 -g" -DBUSCONV_SANITIZE=ON -DBUSCONV_WERROR=ON

release: deps $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)

check: deps $(CHECK)/CMakeCache.txt
	cmake --build $(CHECK) -j $(JOBS)

# Builds both trees, then runs every test of the checked (sanitizer) tree, the replay of the fuzz
# corpus included.
test: release check
	cd $(CHECK) && ctest --output-on-failure -j $(JOBS)

# The output store's fault loops with larger inputs, every fault kind and every allocation (a few
# minutes per core; `make test` runs a smaller set).
store-sweep: check
	cd $(CHECK) && BUSCONV_STORE_SWEEP=long ctest --output-on-failure -j $(JOBS) -R 'Store/'

# Formats every C++ file of the project with .clang-format (clang-format 14); `make test` fails on
# a file that does not follow it (the test format_check).
format: deps
	bash scripts/format.sh --fix

# Installs the busconv binary of the release tree below PREFIX (PREFIX/bin/busconv).
install: release
	cmake --install $(RELEASE) --prefix "$(PREFIX)"

# Builds the release tree, writes a small sample (DBC files and MDF 4 bus logs of two devices),
# converts it and shows the output tree and the first rows of one CSV file.
DEMO := build/demo
demo: release
	rm -rf $(DEMO) && mkdir -p $(DEMO)
	$(RELEASE)/tools/demo_sample $(DEMO)
	cd $(DEMO) && $(CURDIR)/$(RELEASE)/app/busconv logs
	@echo
	@echo "Output tree below $(DEMO):"
	@cd $(DEMO) && find . -name '*.csv' | sort
	@echo
	@echo "First rows of $(DEMO)/1A2B3C4D_out/CAN1_EngineData/2024/03/09/00000007_00000001.csv:"
	@head -n 6 $(DEMO)/1A2B3C4D_out/CAN1_EngineData/2024/03/09/00000007_00000001.csv

# Builds the release tree, writes the benchmark set (MDF 4 logs of BENCH_MB MB, its DBC files and
# a 10 MB DBC) below BENCH_DIR and prints the timed stages and their ratios, best of BENCH_REPS.
BENCH_DIR ?= /tmp/busconv-bench
BENCH_MB ?= 100
BENCH_REPS ?= 3
bench: release
	$(RELEASE)/bench/bench_generate $(BENCH_DIR) --size-mb=$(BENCH_MB)
	$(RELEASE)/bench/bench_run $(BENCH_DIR) $(RELEASE)/app/busconv --reps=$(BENCH_REPS)

# Builds the libFuzzer targets with clang (tree build/fuzz) and runs each for FUZZ_SECONDS on a
# copy of its committed corpus (new inputs land in FUZZ_WORK, never in the tree). A crash, hang or
# memory blow-up stops that target and leaves its input in FUZZ_WORK/<target>/. The targets are
# every tests/fuzz/fuzz_<target>.cpp but the seed writer, unless FUZZ_TARGETS names some. A target
# may change its working folder (fuzz_args does), so every path handed to it is absolute.
FUZZ_TARGETS ?= $(sort $(patsubst tests/fuzz/fuzz_%.cpp,%,$(filter-out tests/fuzz/fuzz_seeds.cpp,$(wildcard tests/fuzz/fuzz_*.cpp))))
FUZZ_SECONDS ?= 60
FUZZ_WORK ?= build/fuzz-work
FUZZ_FLAGS ?= -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10
fuzz-deps:
	bash scripts/install-deps.sh --fuzz

$(FUZZ)/CMakeCache.txt:
	cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DBUSCONV_FUZZ=ON

# Configured anew each time, so that a target added since the tree was made has its rule.
fuzz: fuzz-deps $(FUZZ)/CMakeCache.txt
	cmake -S . -B $(FUZZ) > /dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@status=0; for t in $(FUZZ_TARGETS); do \
	  work="$(abspath $(FUZZ_WORK))/$$t"; \
	  mkdir -p "$$work/corpus" && cp -n tests/fuzz/corpus/$$t/* "$$work/corpus/" 2>/dev/null; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; \
	  (cd "$$work" && "$(CURDIR)/$(FUZZ)/tests/fuzz/fuzz_$$t" -artifact_prefix="$$work/" \
	    $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 "$$work/corpus" \
	    2> "$$work/log.txt") \
	    || { status=1; echo "fuzz_$$t stopped on a finding, its input is in $$work/, see $$work/log.txt"; }; \
	  grep -E 'stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$$work/log.txt"; \
	done; exit $$status

clean:
	rm -rf build
