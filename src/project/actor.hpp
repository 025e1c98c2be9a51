#pragma once
// The name this machine's changes carry when they are pushed to a sync server.

#include <string>

namespace velto::project {

// The first of USER, USERNAME, COMPUTERNAME, HOSTNAME that is valid UTF-8 and not blank,
// returned as it stands; "unknown" when none is.
std::string local_actor_name();

}  // namespace velto::project
