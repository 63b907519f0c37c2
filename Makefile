# Top-level entry points.  Every target installs what is missing first.
JOBS      ?= $(shell nproc)
TEST_DIR  ?= build/test
REL_DIR   ?= build/release
CMAKE_GEN := -G Ninja

.PHONY: deps test build clean

deps:
	scripts/install-deps

# Debug info, -O1, AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake $(CMAKE_GEN) -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS="-O1 -g" -DCMAKE_CXX_FLAGS="-O1 -g" -DJV_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake $(CMAKE_GEN) -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS)

clean:
	rm -rf build
