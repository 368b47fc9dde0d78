/*
 * Tests the report that put_problems() writes about a session directory. The table starts each
 * case from facts that give an empty report, changes them in one respect and expects a single line
 * with certain words, plus the number of errors returned. The second test runs the starting facts
 * unchanged, which is what ties a line in the table to the change that caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "list/check.hpp"

namespace {

// A fact that differs from a directory where requests succeed, the number of
// errors it makes, and words its line must hold.
struct check_case {
	const char *what;
	// Applied to facts that are already good, so a case states only its difference. The lambdas
	// capture nothing, which lets them convert to this plain function pointer.
	void (*differ)(session_directory_facts &facts);
	// The expected return value: 0 for a line that only warns, which must still be printed.
	std::size_t errors;
	const char *words;
};

TEST(PutProblems, NamesEachProblemOnceWithWhatRequestsMeet)
{
	const check_case cases[] = {
	    {"missing", [](session_directory_facts &f) { f = {}; }, 1, "does not exist"},
	    {"not a directory",
	     [](session_directory_facts &f) {
		     // The reset also undoes the four facts the loop had set, so existence has to be set
		     // again.
		     f = {};
		     f.exists = true;
	     },
	     1, "is not a directory"},
	    {"not writable", [](session_directory_facts &f) { f.may_write = false; }, 1,
	     "may not write it"},
	    {"not listable", [](session_directory_facts &f) { f.may_list = false; }, 1,
	     "never swept"},
	    {"a lock file the rule refuses",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::someone_elses;
	     },
	     1, "/d/.session-register.lock belongs to another user"},
	    {"a lock file this user may not open",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     f.may_open_lock_file = false;
	     },
	     1, "may not be opened by this user"},
	    {"no inodes", [](session_directory_facts &f) { f.inodes_free = false; }, 1,
	     "Failed to create session"},
	    {"no space", [](session_directory_facts &f) { f.space_free = false; }, 1,
	     "Failed to write sessioninfo"},
	    {"others may write", [](session_directory_facts &f) { f.others_may_write = true; }, 0,
	     "warning: /d/: other users may write it"},
	    {"no locks", [](session_directory_facts &f) { f.has_locks = false; }, 0,
	     "requests go unguarded"},
	    {"unreadable records", [](session_directory_facts &f) { f.unreadable_records = 40; }, 0,
	     "warning: /d/: 40 records this user may not read"},
	    {"temporaries", [](session_directory_facts &f) { f.unremovable_temporaries = 2; }, 0,
	     ": 2 temporaries this user may not remove"},
	};
	for (const check_case &c : cases) {
		session_directory_facts facts;
		facts.exists = facts.is_directory = facts.may_write = facts.may_list = true;
		c.differ(facts);
		char report[2048];
		text_out out = text_into(report);
		EXPECT_EQ(put_problems(out, "/d/", facts), c.errors) << c.what;
		const std::string lines(report, static_cast<std::size_t>(out.at - report));
		EXPECT_NE(lines.find(c.words), std::string::npos) << c.what << ": " << lines;
		// Exactly one line feed means that no second problem was reported beside the expected one.
		EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1)
		    << c.what << ": " << lines;
	}
}

TEST(PutProblems, SaysNothingWhereRequestsSucceed)
{
	session_directory_facts facts;
	facts.exists = facts.is_directory = facts.may_write = facts.may_list = true;
	char report[64];
	text_out out = text_into(report);
	EXPECT_EQ(put_problems(out, "/d/", facts), 0U);
	// An unmoved end shows that not even a warning was written, which a count of 0 alone would
	// not.
	EXPECT_EQ(out.at, report);
}

} // namespace
