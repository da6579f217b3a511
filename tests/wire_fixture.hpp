// The golden wire messages in tests/fixtures/wire/, which the viewer's
// Vitest suites read too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "veltor/fs.hpp"

namespace veltor_test {

// The message in `name` ("signalling/offer.json") without the file's final
// newline; a missing file fails the test that asked.
inline std::string wire_fixture(std::string_view name) {
    const std::filesystem::path path = std::filesystem::path(VELTOR_WIRE_FIXTURES) / name;
    auto text = veltor::fs::read(path);
    if (!text) {
        ADD_FAILURE() << "no wire fixture " << path;
        return {};
    }
    if (text->ends_with('\n')) text->pop_back();
    return *text;
}

}  // namespace veltor_test
