#pragma once

// The package version and the commit the binary was built from.
namespace velto::platform {
extern const char* const kPackageVersion;
extern const char* const kGitCommit;
}  // namespace velto::platform
