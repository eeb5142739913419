/*
 * Makes a uniquely named folder and deletes its whole tree on destruction.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace qeltest {

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/qeldb-XXXXXX";
    const char* made = mkdtemp(name);
    EXPECT_NE(nullptr, made);
    dir = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!dir.empty()) {
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace qeltest
