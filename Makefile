# `make run` and `make test` both install what is missing first, then build.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps build test run bench package fuzz clean

all: build

deps:
	./tools/deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

run: build
	./tools/run.sh $(BUILD_DIR)

bench: build
	./bench/run.sh $(BUILD_DIR)

# Debian packages (corvelle, quillet-service) and the Windows zip, into $(BUILD_DIR)/packages.
package: build
	./packaging/build.sh $(BUILD_DIR) $(BUILD_DIR)/packages

# Fuzzes what the service reads from outside with clang's libFuzzer, ASan and UBSan, FUZZ_SECONDS per target.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	./tools/deps.sh fuzz
	cmake -S service/fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_LIBFUZZER=ON \
	  -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	./service/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
