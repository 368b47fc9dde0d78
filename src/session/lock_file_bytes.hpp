// The byte chart of the lock file: which byte's lock stands for what.  The
// locks die with their holder (session/byte_locks.hpp says which kind).
//
//   directory_byte        writers, shared, around their rename; a sweep,
//                         exclusively, around its check and delete, and
//                         around its store of the bound
//   running_byte          the request whose pass over the directory runs
//   next_byte             the one request that waits to run the next pass
//   bound_byte            a writer, exclusively, while it lowers the bound
//   user_byte + UID       the waiter's user: held by the holder of next_byte
//   stamp_byte + UPTIME   the waiter's stamp: held by the holder of
//                         next_byte, at the uptime it took that turn
//
// The content (the bound and the protocol's version) is charted in
// session/lock_file_content.hpp.  The previous release's lock file has a
// chart of its own, of which this release uses one byte
// (previous_directory_byte).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "session/byte_locks.hpp"

inline constexpr off_t directory_byte = 0;
inline constexpr off_t running_byte = 1;
inline constexpr off_t next_byte = 2;
inline constexpr off_t bound_byte = 3;
inline constexpr off_t user_byte = 4;
inline constexpr off_t stamp_byte = user_byte + (off_t{1} << 32); // Past every user.

// The previous release's directory lock, in its lock file
// (previous_lock_file_name): held shared by its writers around their
// rename, exclusively by its sweeps around their check and delete.
inline constexpr off_t previous_directory_byte = 2;

// The byte of the stamp taken at uptime `uptime`, and of the user `user`.
off_t stamp_at(std::uint64_t uptime);
off_t user_at(uid_t user);
