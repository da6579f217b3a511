// Semantic Versions as update manifests and signatures write them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_desktop::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build metadata identifiers, in order

    // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
    std::string to_string() const;

    bool operator==(const Version&) const = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]". Leading "v" characters are
// ignored, as publishers often tag releases "v1.2.3"; nothing else is
// forgiven: no blanks, no leading zeros in numbers, no empty identifiers.
veltor::Result<Version> parse_version(std::string_view text);

// Semantic Versioning precedence (a version with a pre-release comes before
// the release itself), with build metadata compared last so that two
// different versions never order as equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace veltor_desktop::update
