# The two entry points: `make demo` runs the main job, `make test` runs every
# test under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# components' tests under ThreadSanitizer, and short fuzzing runs (what CI
# runs; `make test-release` adds the plain optimised run). Both install what
# they need.
# `make oracle` asks the reference implementations again and shows how their
# recorded answers changed. Warnings are errors in every build made here.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps deps-oracle build demo test test-release test-asan test-tsan fuzz oracle bench format clean

deps:
	bash scripts/install-deps.sh

deps-oracle:
	bash scripts/install-deps.sh --oracle

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	bash scripts/demo.sh build/tools/tarvo/tarvo

test: deps
	bash scripts/test.sh

test-release: deps
	bash scripts/test.sh release

test-asan: deps
	bash scripts/test.sh asan

test-tsan: deps
	bash scripts/test.sh tsan

fuzz: deps
	bash scripts/test.sh fuzz

oracle: deps-oracle
	bash scripts/oracle.sh

bench: build deps-oracle
	bash scripts/bench.sh

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz
