# Front door: `make run` and `make test` (see README.md).
.PHONY: run test build build-asan build-tsan unit e2e bench format clean

run: build
	./build/release/tarnvale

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

bench: build
	@scripts/setup.sh bench
	@for b in bench/*.sh; do echo "== $$b"; bash $$b || exit 1; done

format:
	@find src tests/unit tools -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
