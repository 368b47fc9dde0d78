// The expiry sweep: removing the records whose validity has passed.
#pragma once

#include "session/record_directory.hpp"

// Deletes every record in the session directory that has expired, and the
// temporaries that writers killed before their rename left behind, in
// `directory`, which main() opened for the request.  Reports nothing:
// whatever cannot be opened, read or deleted is left as it is.
void sweep_expired_sessions(record_directory &directory);
