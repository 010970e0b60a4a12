# Front door: `make run` and `make test` (see README.md).
.PHONY: run deb test fuzz-long build build-service build-asan build-tsan unit e2e bench format clean

run: build-service
	./build/release/tarnvale

# The executable alone, without the unit tests and tools: what `run` and `deb` need.
build-service:
	@scripts/setup.sh build
	@cmake --preset release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build --preset release --target tarnvale

# build/tarnvale_<version>_amd64.deb (see packaging/ and cmake/package.cmake).
deb: build-service
	@scripts/setup.sh deb
	@rm -rf build/release/cpack
	@cd build/release && cpack --config CPackConfig.cmake >/dev/null
	@cp build/release/cpack/tarnvale_*.deb build/
	@ls build/tarnvale_*.deb

build:
	@scripts/setup.sh build
	@cmake --preset release >/dev/null
	@cmake --build --preset release

build-asan:
	@scripts/setup.sh test
	@cmake --preset asan-ubsan >/dev/null
	@cmake --build --preset asan-ubsan

build-tsan:
	@scripts/setup.sh test
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan

test:
	@scripts/setup.sh test
	@scripts/test.sh

# Every fuzz target of fuzz/ to 10 million executions, all at once; the HTTP server's target,
# the slowest, takes the better part of an hour (see README "Tests").
fuzz-long:
	@scripts/setup.sh test
	@FUZZ_RUNS=10000000 FUZZ_PARALLEL=1 scripts/fuzz.sh

bench: build
	@scripts/setup.sh bench
	@for b in bench/*.sh; do echo "== $$b"; bash $$b || exit 1; done

format:
	@find src tests/unit tools -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
