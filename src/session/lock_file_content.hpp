// The content of a lock file the program made: the sweep's bound, behind a
// mark and followed by the version of the protocol its requests keep.  The
// byte chart (each value is kept with its complement, so that a write seen
// half done is never taken for a value):
//
//   0   mark               "session-register"
//   16  due_seconds        no record or temporary the program wrote is due
//                          (removed by a pass whose uptime is later) before
//                          this uptime
//   32  pending_seconds    the earliest due time written since the last full
//                          pass ended, which that pass's successor folds in
//   48  passed_ns          the uptime at which the last full pass began
//   64  protocol_version   the protocol of the requests that made the file
//   80  (end)
//
// The first 64 bytes are the previous release's whole content, and mean the
// same to every release that shares the file: each writer lowers the bound
// in them wherever they are the program's.  A request keeps the bound
// (skips a pass by it, stores it at the end of one) only in a file of
// exactly lock_file_size bytes whose version is lock_file_protocol, so that
// a request of a release with another protocol beside it keeps none there,
// and so skips no pass its writers did not account for.  A later release
// that changes what the first 64 bytes mean changes the mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr char lock_file_mark[] = "session-register";
inline constexpr std::size_t lock_file_mark_size = sizeof lock_file_mark - 1;
inline constexpr std::size_t lock_file_value_size = 16;
inline constexpr off_t due_at = lock_file_mark_size;
inline constexpr off_t pending_at = due_at + lock_file_value_size;
inline constexpr off_t passed_at = pending_at + lock_file_value_size;
inline constexpr off_t version_at = passed_at + lock_file_value_size;
inline constexpr std::size_t lock_file_size = version_at + lock_file_value_size;

// The protocol of this release's requests: 2.  The previous release's
// content, the 64 bytes before version_at and no version, is protocol 1.
inline constexpr std::uint64_t lock_file_protocol = 2;

// How long after a full pass began a request may still skip its pass: a
// file the program did not write (planted, copied, edited in place), which
// no writer's bound accounts for, is judged by the first pass that begins
// this long after its VALIDTO passed or it appeared.
inline constexpr std::uint64_t full_pass_interval_ns = 1'000'000'000;

struct sweep_bound {
	std::uint64_t due_seconds = 0;
	std::uint64_t pending_seconds = UINT64_MAX;
	std::uint64_t passed_ns = 0;
};

// What a content read back is.
enum class content_kind {
	kept,             // This protocol's whole content: the bound may be kept by it.
	lowered_only,     // The bound of another protocol of the program's (the
	                  // first 64 bytes whole): writers lower it, nobody keeps it.
	not_the_programs, // Nobody lowers or keeps anything in it.
};

// Writes `bound` as the file holds it, with this release's version.
void encode_content(const sweep_bound &bound, unsigned char (&bytes)[lock_file_size]);

// Reads `bytes`, the first `length` bytes of the file, back into `bound`.
content_kind decode_content(const unsigned char *bytes, std::size_t length, sweep_bound &bound);

// The bound once a writer whose record or temporary can be due at
// `due_seconds` lowered it, and whether that changes it at all.
sweep_bound lowered(const sweep_bound &bound, std::uint64_t due_seconds);
bool needs_lowering(const sweep_bound &bound, std::uint64_t due_seconds);

// The bound a full pass that began at `began_ns` and kept nothing due
// before `due_seconds` stores over `found`, folding in what writers
// lowered meanwhile.
sweep_bound stored(const sweep_bound &found, std::uint64_t due_seconds, std::uint64_t began_ns);

// True when a request whose sweep would begin at uptime `now_ns` may skip
// its pass: nothing the program wrote is due by then, and a full pass began
// less than full_pass_interval_ns ago (one that began later than now, in an
// earlier boot, is none).
bool may_skip_pass(const sweep_bound &bound, std::uint64_t now_ns);
