# The two entry points: `make demo` runs the main job, `make test` runs every
# test (normal build, AddressSanitizer + UndefinedBehaviorSanitizer build,
# ThreadSanitizer build, short fuzzing runs). Both install what they need.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build demo test test-release test-asan test-tsan fuzz bench format clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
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

bench: build
	bash scripts/bench.sh

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz
