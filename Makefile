# busconv: top-level commands. `make test` and `make demo` work on a fresh machine.
JOBS ?= $(shell nproc)
RELEASE := build/release
CHECK := build/check

.PHONY: all deps release check test demo bench clean

all: release

deps:
	bash scripts/install-deps.sh

$(RELEASE)/CMakeCache.txt:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DBUSCONV_TESTS=OFF

$(CHECK)/CMakeCache.txt:
	cmake -S . -B $(CHECK) -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_FLAGS_CHECK="-O1 -g" -DCMAKE_C_FLAGS_CHECK="-O1 -g" -DBUSCONV_SANITIZE=ON

release: deps $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)

check: deps $(CHECK)/CMakeCache.txt
	cmake --build $(CHECK) -j $(JOBS)

# Builds both trees, then runs every test of the checked (sanitizer) tree.
test: release check
	cd $(CHECK) && ctest --output-on-failure -j $(JOBS)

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

clean:
	rm -rf build
