// Opening and judging the lock file of a record directory: the rule every
// request applies alike (judge_lock_file()), the making of the file with its
// content before its name, and what a request found, which the lock file's
// owner (session/lock_file.hpp) starts from.  session-register-list --check
// judges by the same rule.  Why the rule: docs/design.md, "The rule".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "common/descriptor.hpp"

// The lock file's name in the record directory: the program's own, so that
// no other program's file is taken for it where records lie in a shared
// directory.  Hidden names are never records, and no temporary is named so.
inline constexpr char lock_file_name[] = ".session-register.lock";

// The lock file of the previous release but one (1.3.0), through which its
// requests coordinate while they still run during an upgrade.
inline constexpr char previous_lock_file_name[] = ".lock";

// What the rule finds of the file under the lock file's name.
enum class lock_file_verdict {
	usable,
	not_a_regular_file, // A link, a FIFO, a directory, ...
	open_to_others,     // Users outside its owner and group may open it,
	                    // and so hold its locks.
	someone_elses,      // In a directory with the sticky bit, owned by a user
	                    // who could replace it and is neither root, the
	                    // directory's owner nor this request's user.
};

// The rule, over the status `file` of what stands under the lock file's
// name, for a request of effective user `user` in the directory of status
// `directory`.  A file of the user's own, or of root's, is judged without
// the directory, which is then not read.
lock_file_verdict judge_lock_file(const struct stat &file, uid_t user,
                                  const struct stat &directory);

// The mode a new lock file is made with in a directory of mode
// `directory_mode`: read and write for its owner, and for the directory's
// group where that group may write the directory, so that every user who
// may write records there can coordinate through it; nothing for others.
// A file that could not be given the directory's group gets 0600 instead.
mode_t lock_file_mode(mode_t directory_mode);

// What a request found of the lock file.
enum class lock_file_found {
	usable,   // There, or made now, as the rule allows, and open.
	no_room,  // Not there, and the directory is too full to make it: no
	          // writer can make a temporary either.
	unusable, // Anything else: the rule refuses it, or it could not be
	          // opened or made, whatever the error.
};

// What a request found of the previous release's lock file.
enum class previous_release {
	absent, // Nothing under its name: no request of that release runs.
	beside, // Something is there: requests of that release may run beside
	        // this one's.
};

struct opened_lock_file {
	lock_file_found found = lock_file_found::unusable;
	descriptor file;               // Open while usable.
	bool bound_kept = false;       // Of lock_file_size bytes and one name when
	                               // opened: a pass stores the bound here and a
	                               // request may skip by it.
	bool earlier_protocol = false; // Of the previous release's content's size
	                               // and one name: a full pass may give it
	                               // this protocol's content.
	previous_release previous = previous_release::absent;
};

// Opens the lock file of the record directory `dir_fd`, making it when it
// is not there: checked before it is opened and confirmed after, never
// through a link, never anything but a regular file.  A new file is made
// under a temporary name, given its mode, its group (and, made by root, the
// directory's owner) and its whole content, and only then its name, by a
// rename that never replaces one: no request ever finds the name with a
// content that is not the program's.  Looks once for the previous
// release's lock file as well.
opened_lock_file open_lock_file(int dir_fd);

// True when something stands under the previous release's lock file's name
// in `dir_fd` (or the look failed, which counts as something): one system
// call.
bool previous_lock_file_there(int dir_fd);

// How the requests of the previous release stand with what is under its
// lock file's name, as a request of this release judges it: that release
// coordinated through a regular file of one name that neither its group nor
// others may write, owned by the directory's owner or by the request's own
// user, and went on without any lock where it found anything else.
enum class previous_standing {
	none,           // Nothing is there any more.
	trusted,        // Every request of that release coordinates through it (it
	                // is the directory owner's, and only the owner may write
	                // the directory): hold its directory lock.
	partly_trusted, // Some requests of that release coordinate through it (its
	                // owner's, the directory owner's) and others go on
	                // without a lock: hold its directory lock, and a sweep
	                // deletes by moving names aside.
	untrusted,      // No request of that release coordinates through it (no
	                // regular file, a second name, open to its group's or
	                // others' writes), and every one goes on without a lock;
	                // or none that does can touch this request's records (in
	                // a directory with the sticky bit, another user's, for a
	                // request that is neither root nor the directory's
	                // owner): a sweep deletes by moving names aside, and
	                // nobody's holding its locks refuses anything.
	unopened,       // It is needed, but could not be opened: change nothing.
};

struct previous_lock_file {
	previous_standing standing = previous_standing::none;
	descriptor file; // Open, for reading and writing, where it could be.
};

// The standing of the previous release's lock file of status `file` for a
// request of user `user` in the directory of status `directory`.
previous_standing judge_previous_lock_file(const struct stat &file, uid_t user,
                                           const struct stat &directory);

// Judges the previous release's lock file of `dir_fd`, where one was found,
// and opens it where its lock is needed.
previous_lock_file open_previous_lock_file(int dir_fd);
