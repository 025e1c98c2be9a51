#pragma once
// Where this build's programs and this checkout's files are: the velto binary (and the same
// program as a build that pins no model), the sync server double, the source tree and the
// committed test model.

namespace velto::testing {
extern const char* const kVeltoBinary;
extern const char* const kUnpinnedVeltoBinary;
extern const char* const kSyncServerDouble;
extern const char* const kSourceDir;
extern const char* const kFixtureModelDir;
}  // namespace velto::testing
