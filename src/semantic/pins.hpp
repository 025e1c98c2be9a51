#pragma once
// The build's model settings (CMake cache variables, written into a generated source): the
// SHA-256 of each model file this build accepts, as 64 lowercase hexadecimal digits (all three
// empty when the build pins none: configuring refuses a partial or malformed set), and the
// default download address (empty when the build names none). Nothing at run time can change
// them.

#include <string_view>

namespace velto::semantic {
extern const std::string_view kPinnedConfigSha256;
extern const std::string_view kPinnedWeightsSha256;
extern const std::string_view kPinnedTokenizerSha256;
extern const std::string_view kDefaultModelUrl;
}  // namespace velto::semantic
