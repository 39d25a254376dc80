# `make run` and `make test` both install what is missing first, then build.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps build test run bench package clean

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

clean:
	rm -rf $(BUILD_DIR)
