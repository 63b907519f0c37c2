// The program that holds the precompiled GoogleTest headers of every test
// program (see jv_add_tests in jorvane.cmake); it has no test of its own.
#include <gtest/gtest.h>
