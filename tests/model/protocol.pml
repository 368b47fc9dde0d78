/*
 * The coordination of session-register's requests in one record directory,
 * as SPIN explores it: every interleaving of three requests, an uptime clock
 * of a few ticks, the making of the lock file, and one kill at any step.
 * tests/model/run checks it in its variants (scripts/test model); the
 * section "The model of the coordination" in docs/design.md says what it
 * shows and how its invariants stand for the design's arguments.
 *
 * Processes.  Request 0 writes a record due at once (its VALIDTO is the tick
 * it was made in) and then sweeps; request 1 writes a record that never
 * expires and then sweeps; request 2 only sweeps, as main() has every
 * request write its response and then sweep.  Both writers write the same
 * session's record, the name R.  The environment advances the clock (ticks
 * 1..MAXT; a tick stands for a second and for full_pass_interval_ns), kills
 * one request at any step (the kernel lets go of its locks; a temporary it
 * made stays, and is stale STALE ticks later), and, with -DPLANTED, puts a
 * file the program did not write, already expired, under a second name P.
 *
 * Steps.  Each step is one system call that another process can observe,
 * printed as "MSC: r<request> <step>", the step's name as tests/model/steps
 * lists it beside the calls it stands for; tests/model/test_steps.py traces
 * the built program and checks that its calls come in the order the table
 * gives.  Where one atomic step stands for more than one call, a comment
 * marked SEAM gives the argument.  The three that recur:
 *   - calls on a name or file no other process can open (a temporary's
 *     write, fchmod, fchown; the lock file made under a temporary name) are
 *     invisible to the others, and go with the next call that is not;
 *   - a lock's taking may be moved later and its release earlier: that only
 *     lets more interleavings through, so what holds here holds for the
 *     code;
 *   - a read of the clock may be moved earlier where every test on it is
 *     monotone the safe way (a later clock never makes a skip more likely).
 *
 * Settings (-D flags, on this one file):
 *   MAXT=N          the clock's last tick (default 3)
 *   STALE=N         the ticks a temporary lives (stale_temporary_seconds)
 *   NOKILL          no kill
 *   CANNOT          request 0 cannot coordinate: its open of the lock file
 *                   failed (unusable), so its writer fails and its sweep
 *                   skips
 *   BUDGET          every wait for a lock may end with the budget spent
 *                   (not_had): its writer fails, its sweep's deletes are
 *                   passed over, a pass without its store
 *   TURN_TIMEOUT    the wait for the running pass may run out
 *   NOLOCKS         a file system without locks: every request unguarded,
 *                   writers rename without the lock, sweeps move names aside
 *                   (remove_by_moving_aside(), put_back())
 *   PREV            request 1 is a request of 1.3.0, and `.lock` is there
 *                   from the start, the directory owner's; this release's
 *                   requests hold its byte 2 beside their own directory
 *                   lock, and none skips or stores the bound; with
 *                   MIXED_JUDGEMENT, where a 1.3.0 writer holds no lock
 *                   (its file untrusted), this release's sweeps delete by
 *                   moving names aside under both
 *   PLANTED         a file the program did not write appears at some tick
 *   Record locks (a kernel without open-file-description locks): a request
 *   opens the lock file once and has one thread, so a lock of its process is
 *   a lock of its one open file; the two kinds exclude each other.  The
 *   model's locks stand for either kind, and no flag is needed.
 *
 * Faults that the runner expects a counterexample for (each must be found,
 * or the model is vacuous):
 *   MAKE_IN_PLACE           1.4.0's making: the name made first, its content
 *                           written after (invariant 2)
 *   MIXED_JUDGEMENT         request 1's writer renames without any lock
 *                           while a guarded sweep checks and deletes
 *                           (invariant 1); with PREV, 1.3.0's own fault,
 *                           which this release's sweeps, moving names aside
 *                           there, no longer let lose a record
 *   MISJUDGED               with PREV and MIXED_JUDGEMENT: this release
 *                           judges `.lock` trusted where a 1.3.0 writer went
 *                           on without a lock (invariant 1).  The model
 *                           takes the judgement as given; the rule that
 *                           makes it, open_previous_lock_file(), is held to
 *                           1.3.0's by its unit table and by black-box tests
 *                           of each principal beside 1.3.0's requests
 *   IGNORE_PREVIOUS         with PREV: this release's requests take no
 *                           account of `.lock`, as 1.4.0's did (invariant
 *                           1 or 2)
 *   STORE_IGNORES_PENDING   the pass's store drops what writers lowered
 *   RENAME_BEFORE_LOWER     the writer renames before it lowers the bound
 *   CLOCK_BEFORE_TURN       the pass reads its clock before its turn
 *
 * Invariants (assertions on ghost state, each at the moment the promise
 * speaks of; docs/design.md refers to them by number):
 *   1. no OK'd record is lost nor replaced by an older one: a guarded
 *      unlink removes only the file its sweep judged (or one expired by its
 *      clock); a record that a sweep moved aside is removed only where it
 *      is the judged one, expired, or a record written later holds the name
 *   2. every record or temporary of the program's own that had expired when
 *      a request's sweep began is gone when the pass that serves it ends: its
 *      own pass, or the waiter's it left its sweep to (whose pass begins
 *      after), or, where it skipped by the bound, at once
 *   3. a request that cannot coordinate (its open failed, its budget spent)
 *      renames and deletes nothing
 *   4. at most one pass at a time holds the running turn
 *   5. a file the program did not write is judged by the first pass a tick
 *      after it appeared: it counts as in invariant 2 for every request that
 *      begins its sweep two ticks or more after it appeared (a skip
 *      allows a full pass that began less than a tick ago, which on ticks
 *      is the same tick or the one before)
 *   The model has no invalid end states: no request waits for ever.
 *
 * What the model leaves out, and what faults that could hide:
 *   - the listing's order: a pass judges R, then P, then the temporaries,
 *     always so; a fault that needs another order is not seen;
 *   - torn reads: the content's values are read and written whole (the code
 *     keeps each with its complement, and a torn read is never a value);
 *   - stamp ages: a stamp held is fresh; a stopped waiter whose stamp ages
 *     (fresh_wait_seconds) is not modelled, nor a waiter's real-time waits;
 *   - a second kill, a second user (the user's byte is held with the stamp,
 *     and one user is modelled), a fourth request;
 *   - unlocks that fail (the file closed and opened again), lock calls that
 *     fail but by the budget, and the directory too full for the lock file
 *     (no_room);
 *   - the lock file's second names, other sizes and other owners: the rule
 *     judges them alike for every request, and they only keep no bound;
 *   - a record that an unguarded sweep moved aside and puts back, expired,
 *     after another pass looked: invariant 2 counts it gone while aside;
 *   - a kill's strand: a record moved aside by an unguarded sweep that is
 *     killed before it goes back is lost (the code holds every other
 *     signal there); the model checks nothing of such a record after;
 *   - the requests a killed waiter stood for: the next request's pass serves
 *     them, which the model does not check;
 *   - 1.3.0's own turns (its sweeps run every pass), and `.lock` appearing
 *     or going while requests run: the package removes it only where no
 *     1.3.0 request runs, and no 1.3.0 request runs where it is absent;
 *   - file times: "written later" is the order of the writers' writes.
 */

#ifndef MAXT
#define MAXT 3
#endif
#ifndef STALE
#define STALE 1
#endif

#define N 3          /* requests */
#define INF 255      /* pending = UINT64_MAX, a VALIDTO of 0 */
#define NONE 0
#define PLANTED_FILE 3 /* inode of the planted file; writer w's is w + 1 */

/* Items of invariant 2: the records of writers 0 and 1, the planted file,
 * and the temporaries of writers 0 and 1. */
#define ITEM_REC(i) (1 << ((i) - 1))
#define ITEM_P 4
#define ITEM_TMP(w) (8 << (w))

/* A step's name in the trail (one statement: d_step). */
#define MSC(s) d_step { printf("MSC: r%d ", me); printf(s); printf("\n") }

/* ---- The directory ---- */
byte now = 1;               /* the uptime clock, in ticks */
byte R = NONE;              /* the inode under the record's name */
byte P = NONE;              /* the inode under the planted file's name */
byte validto[4];            /* VALIDTO of each inode, INF for never */
byte wrote[4];              /* when each was written (its file time) */
byte aside[N];              /* what each sweep moved aside, under its name */
bool tmp[2];                /* writer w's temporary is there */
byte tmp_made[2];           /* and was made at this tick */
byte planted_at;            /* the tick P appeared */

/* ---- The lock file ---- */
/* 0: no name; 1: the name, without content (MAKE_IN_PLACE only);
 * 2: the name, with the program's content */
byte lf = 0;
byte due = 0;               /* the content, as made: skip nothing */
byte pending = INF;
byte passed = 0;

/* Locks: a shared byte is a mask of holders, an exclusive one its holder
 * plus one.  `.lock`'s byte 2 is old_*. */
byte dir_sh, dir_ex, old_sh, old_ex, run_h, next_h, stamp_h, bound_h;

/* ---- Ghost state ---- */
byte ev = 0;                /* the order of writes and answers */
byte need[N];               /* invariant 2: what each request's sweep must see gone */
byte killed = 255;          /* the request killed */
bool done[N];
byte passes = 0;            /* invariant 4: passes holding the running turn */
bool can[N];                /* invariant 3: the request can coordinate */

#define BIT(r) (1 << (r))
#define expired(i, t) (validto[i] != INF && (t) > validto[i])
#define fresh_waiter(r) (stamp_h != 0 && stamp_h != (r) + 1)
#define may_skip(t) ((t) <= due && passed <= (t) && (t) - passed <= 1)

/* What of the program's own is due at tick t: records by VALIDTO,
 * temporaries once stale, and (invariant 5) the planted file once two ticks
 * have passed since it appeared. */
#define due_now(t) \
	((R != NONE && R != PLANTED_FILE && expired(R, t) -> ITEM_REC(R) : 0) | \
	 (P != NONE && (t) >= planted_at + 2 -> ITEM_P : 0) | \
	 (tmp[0] && (t) > tmp_made[0] + STALE -> ITEM_TMP(0) : 0) | \
	 (tmp[1] && (t) > tmp_made[1] + STALE -> ITEM_TMP(1) : 0))

/* What of a set of items is still there.  A record moved aside by an
 * unguarded sweep is in passage (removed, or put back for a later pass). */
#define still_there(s) \
	((((s) & ITEM_REC(1)) && R == 1 -> ITEM_REC(1) : 0) | \
	 (((s) & ITEM_REC(2)) && R == 2 -> ITEM_REC(2) : 0) | \
	 (((s) & ITEM_P) && P != NONE -> ITEM_P : 0) | \
	 (((s) & ITEM_TMP(0)) && tmp[0] -> ITEM_TMP(0) : 0) | \
	 (((s) & ITEM_TMP(1)) && tmp[1] -> ITEM_TMP(1) : 0))

/* Invariant 2, where request r's sweep is served. */
#define served(r) assert(still_there(need[r]) == 0)

/* The kernel lets go of every lock of request r (its exit, or a kill). */
#define let_go(r) \
	dir_sh = dir_sh & ~BIT(r); old_sh = old_sh & ~BIT(r); \
	if :: dir_ex == (r) + 1 -> dir_ex = 0 :: else fi; \
	if :: old_ex == (r) + 1 -> old_ex = 0 :: else fi; \
	if :: run_h == (r) + 1 -> run_h = 0 :: else fi; \
	if :: next_h == (r) + 1 -> next_h = 0 :: else fi; \
	if :: stamp_h == (r) + 1 -> stamp_h = 0 :: else fi; \
	if :: bound_h == (r) + 1 -> bound_h = 0 :: else fi; \
	passes = passes & ~BIT(r)

/* A wait for a lock within the budget: taken once free, or, with BUDGET,
 * given up while it is held (not_had). */
#ifdef BUDGET
#define WAIT(free, take, held, not_had) \
	if :: atomic { free -> take; MSC(held) } \
	   :: atomic { !(free) -> gave_up = true; MSC(not_had) } fi
#else
#define WAIT(free, take, held, not_had) atomic { free -> take; MSC(held) }
#endif

/* The directory lock, shared and exclusive: this release's own, and
 * `.lock`'s byte 2 where it was seen (where some 1.3.0 request may hold no
 * lock, a sweep moves names aside under both).  SEAM: the two bytes are
 * taken in one step, at the moment of the second (the first's taking moved
 * later), and let go of in one, at the moment of the first (the second's
 * release moved earlier). */
#define dir_free_shared (dir_ex == 0 && (!old_seen || old_ex == 0))
#define take_shared dir_sh = dir_sh | BIT(me); if :: old_seen -> old_sh = old_sh | BIT(me) :: else fi
#define dir_free_exclusive (dir_ex == 0 && dir_sh == 0 && (!old_seen || (old_ex == 0 && old_sh == 0)))
#define take_exclusive dir_ex = me + 1; if :: old_seen -> old_ex = me + 1 :: else fi
#define drop_shared dir_sh = dir_sh & ~BIT(me); old_sh = old_sh & ~BIT(me)
#define drop_exclusive dir_ex = 0; if :: old_seen -> old_ex = 0 :: else fi

proctype request(byte me)
{
	bool writes = (me < 2);
	bool prev = false;       /* a request of 1.3.0 */
	bool unguarded = false;
	bool usable = false;     /* the lock file opened */
	bool bound_kept = false;
	bool old_seen = false;   /* `.lock` was there at the open */
	bool gave_up = false;
	bool running = false;    /* this pass holds running_byte */
	bool next = false;
	bool judged_all = true;
	bool passed_over = false;
	byte began = 0;
	byte pdue = INF;         /* the pass's due */
	byte item = NONE;        /* the file judged */
	byte x = NONE;
	byte there = NONE;
	byte made = 0;
	byte exchanges = 0;
	byte wdue = 0;           /* the writer's due_of() */
	bool deleted = false;
	bool aside_locked = false; /* a move aside under the exclusive lock */
	bool old_trusted = true;   /* every 1.3.0 request coordinates through `.lock` */

#ifdef PREV
	prev = (me == 1);
#ifdef MIXED_JUDGEMENT
	old_trusted = false; /* its writer renames without any lock */
#endif
#ifdef MISJUDGED
	old_trusted = true; /* this release takes it for trusted all the same */
#endif
#ifndef IGNORE_PREVIOUS
	old_seen = true;
#endif
#endif
#ifdef NOLOCKS
	unguarded = true;
#endif
	can[me] = true;

	{
	/* ---------------- open_lock_file() ---------------- */
	if
	:: prev || unguarded -> skip
#ifdef CANNOT
	:: me == 0 -> MSC("open_lock_file unusable"); can[me] = false
#endif
	:: else ->
open_again:
		/* SEAM: the look for `.lock` goes with the first fstatat: the model
		 * has it there from start to end, or never (see above). */
		if
		:: atomic { lf != 0 -> MSC("open_lock_file 1 fstatat lock file: there") }
			/* SEAM: check, open and confirm are one step: the program
			 * never removes or replaces the lock file, so the open opens
			 * what the fstatat saw; its size is what the open finds. */
			atomic { MSC("open_existing 2 openat lock file"); usable = true;
			         bound_kept = (lf == 2 && !old_seen) }
		:: atomic { lf == 0 -> MSC("open_lock_file 1 fstatat lock file: ENOENT") }
#ifdef MAKE_IN_PLACE
			if
			:: atomic { lf == 0 -> MSC("make_in_place openat lock file O_CREAT|O_EXCL");
			            lf = 1; usable = true; bound_kept = !old_seen }
				/* SEAM: fchmod and fchown change nothing another request
				 * reads; they go with the content's pwrite. */
				atomic { MSC("prepare pwrite content"); lf = 2;
				         due = 0; pending = INF; passed = 0 }
			:: atomic { lf != 0 -> MSC("make_in_place openat lock file O_CREAT|O_EXCL: EEXIST") };
				goto open_again
			fi
#else
			/* SEAM: the temporary's openat (O_CREAT|O_EXCL), fchmod, fchown
			 * and pwrite of the content are on a name no other request
			 * opens; they go with the rename that gives it its name. */
			if
			:: atomic { lf == 0 -> MSC("make_lock_file renameat2 RENAME_NOREPLACE");
			            lf = 2; due = 0; pending = INF; passed = 0;
			            usable = true; bound_kept = !old_seen }
			:: atomic { lf != 0 -> MSC("make_lock_file renameat2 RENAME_NOREPLACE: EEXIST") };
				/* The unlinkat of the temporary nobody else opens. */
				goto open_again
			fi
#endif
		fi;
		/* The one look for the previous release's lock file, after the
		 * open: the model has `.lock` there from start to end, or never. */
		MSC("open_lock_file fstatat previous lock file")
	fi;

	/* ---------------- replace_record() ---------------- */
	if
	:: writes ->
		/* 1, 2. SEAM: the temporary's openat, its write and close are one
		 * step: a sweep judges a temporary by its name alone. */
		atomic { MSC("replace_record 1 openat temporary O_CREAT|O_EXCL");
		         tmp[me] = true; tmp_made[me] = now;
#ifdef NOLOCKS
		         ev++; wrote[me + 1] = ev; /* only put_back() reads file times */
#endif
		         if :: me == 0 -> validto[1] = now :: else -> validto[2] = INF fi;
		         /* due_of(): the record at its VALIDTO, its temporary once stale */
		         wdue = (validto[me + 1] < now + STALE -> validto[me + 1] : now + STALE) }
		/* 3. The directory lock, shared. */
		if
		:: !usable && !unguarded && !prev -> can[me] = false; goto write_failed
		:: unguarded -> skip
#ifdef MIXED_JUDGEMENT
		:: me == 1 -> skip
#endif
		:: else ->
			if
			:: prev -> WAIT(old_ex == 0, old_sh = old_sh | BIT(me),
			                "permit_rename 1 lock F_RDLCK directory_byte",
			                "permit_rename 1 lock F_RDLCK directory_byte: not_had")
			:: else -> WAIT(dir_free_shared, take_shared,
			                "permit_rename 1 lock F_RDLCK directory_byte",
			                "permit_rename 1 lock F_RDLCK directory_byte: not_had")
			fi;
			if
			:: gave_up -> goto write_failed
			:: else
			fi
		fi;
#ifdef RENAME_BEFORE_LOWER
		goto confirm;
lower:
#endif
		/* 4. permit_rename() 3: the look that takes no lock, then under
		 * bound_byte a read and a write of due and pending. */
		if
		:: usable ->
			if
			:: atomic { !(lf == 2 && due <= wdue && pending <= wdue) ->
			            MSC("permit_rename 3 pread content: to lower") }
				WAIT(bound_h == 0, bound_h = me + 1, "permit_rename 3 lock F_WRLCK bound_byte",
				     "permit_rename 3 lock F_WRLCK bound_byte: not_had");
				if
				:: gave_up ->
					atomic { MSC("permit_rename unlock directory_byte"); drop_shared };
					goto write_failed
				:: else
				fi;
				/* SEAM: the pread under bound_byte and the pwrite are one
				 * step: only a holder of bound_byte writes due and pending
				 * while the directory lock is held shared, and the maker's
				 * pwrite comes before its name (as modelled with
				 * MAKE_IN_PLACE, where an empty content is not lowered). */
				atomic { MSC("permit_rename 3 pread+pwrite due pending");
				         if
				         :: lf == 2 ->
				            if :: wdue < due -> due = wdue :: else fi;
				            if :: wdue < pending -> pending = wdue :: else fi
				         :: else
				         fi }
				atomic { MSC("permit_rename 3 unlock bound_byte"); bound_h = 0 }
			:: atomic { lf == 2 && due <= wdue && pending <= wdue ->
			            MSC("permit_rename 3 pread content: low enough") }
			fi
		:: else
		fi;
#ifdef RENAME_BEFORE_LOWER
		goto write_unlock;
confirm:
#endif
		/* 5. Confirm the temporary, then rename it over the record. */
		if
		:: atomic { tmp[me] -> MSC("replace_record 4 fstatat temporary") }
		:: atomic { !tmp[me] -> MSC("replace_record 4 fstatat temporary: gone") };
			goto write_unlock_failed
		fi;
		if
		:: atomic { tmp[me] -> MSC("replace_record 4 renameat temporary record");
		            assert(can[me]); /* invariant 3 */
		            tmp[me] = false; R = me + 1 }
		:: atomic { !tmp[me] -> MSC("replace_record 4 renameat temporary record: ENOENT") };
			goto write_unlock_failed
		fi;
#ifdef RENAME_BEFORE_LOWER
		goto lower;
write_unlock:
#endif
		/* 6. */
		atomic { MSC("end_rename unlock directory_byte"); drop_shared;
		         MSC("OK"); wdue = 0 }
		goto sweep;
write_unlock_failed:
		atomic { MSC("end_rename unlock directory_byte"); drop_shared }
write_failed:
		if
		:: atomic { tmp[me] -> MSC("remove_temporary unlinkat temporary"); tmp[me] = false }
		:: else
		fi;
		atomic { MSC("ERROR"); wdue = 0 }
		goto sweep
	:: else
	fi;

sweep:
	/* ---------------- take_sweep_turn() ---------------- */
	gave_up = false;
	if
	:: prev || unguarded -> need[me] = due_now(now); goto pass
	:: !usable -> MSC("take_sweep_turn unusable: skip"); can[me] = false; goto finish
	:: else
	fi;
	/* 0. SEAM: the pread of the content and the clock's read are one step,
	 * and the response's ghost snapshot with them: a later clock only makes
	 * a skip less likely. */
	atomic {
		need[me] = due_now(now);
#ifdef CLOCK_BEFORE_TURN
		began = now;
#endif
		if
		:: bound_kept && lf == 2 && may_skip(now) ->
			MSC("take_sweep_turn 0 pread content: skip"); served(me); goto finish
		:: else -> MSC("take_sweep_turn 0 pread content")
		fi
	}
	/* 1. */
	if
	:: atomic { run_h == 0 -> run_h = me + 1; MSC("take_turns 1 lock F_WRLCK running_byte") }
		/* SEAM: the two F_OFD_GETLK of fresh_waiter() are one step: the
		 * waiter takes the user's byte before its stamp and lets go of both
		 * in one call, so a stamp held is a user's byte held. */
		if
		:: atomic { fresh_waiter(me) -> MSC("fresh_waiter F_GETLK stamp user: held");
		            need[stamp_h - 1] = need[stamp_h - 1] | need[me] }
			atomic { MSC("take_turns 1 unlock running_byte: skip"); run_h = 0 }
			goto finish
		:: atomic { !fresh_waiter(me) -> MSC("fresh_waiter F_GETLK stamp user: none");
		            running = true }
			goto turn_came
		fi
	:: atomic { run_h != 0 -> MSC("take_turns 1 lock F_WRLCK running_byte: busy") }
	fi;
	/* 2. */
	if
	:: atomic { next_h == 0 -> next_h = me + 1; next = true;
	            MSC("take_turns 2 lock F_WRLCK next_byte") }
		/* SEAM: the user's byte and the stamp in one step, at the stamp's
		 * moment (the user's byte's taking moved later). */
		atomic { MSC("take_turns 2 lock F_WRLCK user_byte stamp_byte"); stamp_h = me + 1 }
	:: atomic { next_h != 0 -> MSC("take_turns 2 lock F_WRLCK next_byte: busy") }
		if
		:: atomic { fresh_waiter(me) -> MSC("fresh_waiter F_GETLK stamp user: held");
		            need[stamp_h - 1] = need[stamp_h - 1] | need[me] }
			goto finish
		:: atomic { !fresh_waiter(me) -> MSC("fresh_waiter F_GETLK stamp user: none") }
		fi
	fi;
	/* 3. */
	if
	:: atomic { run_h == 0 -> run_h = me + 1; running = true;
	            MSC("take_turns 3 F_OFD_SETLKW running_byte") }
#ifdef TURN_TIMEOUT
	:: atomic { run_h != 0 -> MSC("take_turns 3 F_OFD_SETLKW running_byte: ran out") }
#endif
	fi;
	/* 4. */
	if
	:: next -> atomic { MSC("take_turns 4 unlock next_byte to the end");
	                    next_h = 0; stamp_h = 0 }
	:: else
	fi;
	/* 5. */
	atomic {
		if
		:: bound_kept && lf == 2 && may_skip(now) ->
			MSC("take_sweep_turn 5 pread content: skip"); served(me); goto finish
		:: else -> MSC("take_sweep_turn 5 pread content")
		fi
	}
turn_came:

pass:
	/* ---------------- sweep_record_directory() ---------------- */
	/* 2. The clock, after the turn came. */
#ifndef CLOCK_BEFORE_TURN
	atomic { began = now; MSC("sweep_record_directory 2 clock_gettime") }
#endif
	atomic {
		if
		:: running -> assert((passes & ~BIT(me)) == 0); /* invariant 4 */
			passes = passes | BIT(me)
		:: else
		fi
	}

	/* sweep_entry() for R, then for P.  SEAM: the openat and the read of a
	 * record are one step: the read is of the file opened, whatever
	 * becomes of the name, and a record is never written in place. */
	x = 0;
judge:
	atomic {
		if
		:: x == 0 -> item = R; MSC("sweep_entry 3 openat+read record")
		:: else -> item = P; MSC("sweep_entry 3 openat+read planted")
		fi
	}
	if
	:: item != NONE && expired(item, began) ->
		if
		:: passed_over -> goto kept
		:: unguarded -> goto move_aside
		:: else
		fi;
		if
		:: prev -> WAIT(old_ex == 0 && old_sh == 0, old_ex = me + 1,
		                "permit_delete lock F_WRLCK directory_byte",
		                "permit_delete lock F_WRLCK directory_byte: not_had")
		:: else -> WAIT(dir_free_exclusive, take_exclusive,
		                "permit_delete lock F_WRLCK directory_byte",
		                "permit_delete lock F_WRLCK directory_byte: not_had")
		fi;
		if
		:: gave_up -> passed_over = true; goto kept
		:: else
		fi;
		/* Beside the previous release, where some request of it may hold
		 * no lock, the permit is to move aside; a sweep that did not see
		 * its lock file at the open looks again (the model has it there
		 * from start to end, or never). */
		if
		:: old_seen && !old_trusted && !prev -> aside_locked = true; goto move_aside
		:: old_seen && old_trusted && !prev -> skip
		:: !old_seen && !prev -> MSC("permit_delete fstatat previous lock file")
		:: else
		fi;
		if
		:: atomic { ((x == 0 && R == item) || (x == 1 && P == item)) ->
		            MSC("delete_if_unchanged fstatat record: same") }
			atomic {
				MSC("delete_if_unchanged unlinkat record");
				assert(can[me]); /* invariant 3 */
				if
				:: x == 0 -> /* invariant 1 */
					assert(R == item || (R != NONE && expired(R, began)) || R == NONE);
					R = NONE
				:: else -> P = NONE
				fi;
				deleted = true
			}
		:: atomic { !((x == 0 && R == item) || (x == 1 && P == item)) ->
		            MSC("delete_if_unchanged fstatat record: changed") }
		fi;
		atomic { MSC("end_delete unlock directory_byte");
		         if :: prev -> old_ex = 0 :: else -> drop_exclusive fi }
		goto judged;

move_aside:
		/* remove_by_moving_aside() */
		if
		:: atomic { ((x == 0 && R == item) || (x == 1 && P == item)) ->
		            MSC("remove_by_moving_aside fstatat record: same") }
		:: atomic { !((x == 0 && R == item) || (x == 1 && P == item)) ->
		            MSC("remove_by_moving_aside fstatat record: changed") }
			goto judged
		fi;
		atomic {
			MSC("remove_by_moving_aside renameat record aside");
			if
			:: x == 0 -> aside[me] = R; R = NONE
			:: else -> aside[me] = P; P = NONE
			fi
		}
		if
		:: aside[me] == NONE -> goto judged
		:: else
		fi;
		if
		:: atomic { aside[me] == item -> MSC("remove_by_moving_aside fstatat aside: judged") }
			atomic { MSC("remove_by_moving_aside unlinkat aside"); aside[me] = NONE;
			         deleted = true }
			goto judged
		:: atomic { aside[me] != item -> MSC("remove_by_moving_aside fstatat aside: another") }
		fi;
		/* put_back(); the planted name is never taken by a writer. */
		if
		:: atomic { x == 1 || R == NONE -> MSC("put_back renameat2 RENAME_NOREPLACE");
		            if :: x == 0 -> R = aside[me] :: else -> P = aside[me] fi;
		            aside[me] = NONE }
			goto judged
		:: atomic { x == 0 && R != NONE -> MSC("put_back renameat2 RENAME_NOREPLACE: EEXIST") }
		fi;
		exchanges = 0;
		do
		:: exchanges == 3 -> break
		:: else ->
			atomic { there = R; MSC("put_back fstatat record") }
			if
			:: there == NONE || wrote[aside[me]] <= wrote[there] -> break
			:: else
			fi;
			atomic { MSC("put_back renameat2 RENAME_EXCHANGE");
			         made = R; R = aside[me]; aside[me] = made; made = 0 }
			atomic { MSC("put_back fstatat aside") }
			if
			:: aside[me] == NONE || wrote[aside[me]] <= wrote[there] -> break
			:: else -> exchanges++
			fi
		od;
		atomic {
			MSC("put_back unlinkat aside");
			/* invariant 1: what is removed unjudged is expired, or a record
			 * written later holds the name */
			assert(aside[me] == NONE || expired(aside[me], began) ||
			       (R != NONE && wrote[R] > wrote[aside[me]]));
			aside[me] = NONE
		}
judged:
		if
		:: aside_locked -> atomic { MSC("end_delete unlock directory_byte"); drop_exclusive;
		                            aside_locked = false }
		:: else
		fi;
		/* What was not deleted is kept, due at the VALIDTO judged. */
		if
		:: deleted -> deleted = false
		:: else -> goto kept
		fi
	:: item != NONE && !expired(item, began) ->
kept:
		atomic { if :: validto[item] < pdue -> pdue = validto[item] :: else fi }
	:: else
	fi;
next_entry:
	if
	:: x == 0
#ifdef PLANTED
		-> x = 1; goto judge
#else
		-> skip
#endif
	:: else
	fi;

	/* remove_stale_temporary(), for the hidden names: no lock, the uptime
	 * read again. */
	x = 0;
	do
	:: x == 2 -> break
	:: else ->
		if
		:: atomic { tmp[x] && now > tmp_made[x] + STALE ->
		            MSC("remove_stale_temporary unlinkat temporary"); tmp[x] = false }
		:: atomic { tmp[x] && now <= tmp_made[x] + STALE -> MSC("remove_stale_temporary kept");
		            if :: tmp_made[x] + STALE < pdue -> pdue = tmp_made[x] + STALE :: else fi }
		:: atomic { !tmp[x] -> skip }
		fi;
		x++
	od;
	x = 0;

	/* 3. end_pass(): the store, under the exclusive directory lock. */
	if
	:: running && judged_all && bound_kept && !old_seen && !passed_over ->
		WAIT(dir_free_exclusive, take_exclusive, "end_pass lock F_WRLCK directory_byte",
		     "end_pass lock F_WRLCK directory_byte: not_had");
		if
		:: gave_up -> goto pass_ended
		:: else
		fi;
		/* SEAM: fstat, pread and pwrite under the exclusive lock are one
		 * step: no writer lowers while it is held, and the content the
		 * maker writes comes before the name (but with MAKE_IN_PLACE,
		 * where the pwrite is a step of its own). */
		atomic {
			MSC("end_pass pread+pwrite content");
			if
			:: lf == 2 ->
#ifdef STORE_IGNORES_PENDING
				due = pdue;
#else
				due = (pdue < pending -> pdue : pending);
#endif
				pending = INF; passed = began
			:: else
			fi
		}
		atomic { MSC("end_pass unlock directory_byte"); drop_exclusive }
	:: else
	fi;
pass_ended:
	/* Invariant 2, at the end of the pass that serves this request and
	 * those that left their sweep to it.  A pass whose deletes were passed
	 * over leaves them to a later sweep. */
	atomic { passes = passes & ~BIT(me); if :: !passed_over -> served(me) :: else fi }

finish:
	/* Its exit: the kernel lets go of its locks.  Its locals are cleared,
	 * so that the states after differ only in what the directory holds. */
	atomic { MSC("exit"); let_go(me); done[me] = true; need[me] = 0;
	         usable = false; bound_kept = false; gave_up = false; running = false;
	         next = false; judged_all = true; passed_over = false; began = 0; pdue = INF;
	         item = NONE; x = NONE; there = NONE; made = 0; exchanges = 0; wdue = 0;
	         deleted = false }
	} unless { killed == me }
}

/* The clock, the kill, and the planted file. */
proctype environment()
{
	bool kill_left = true;
	bool plant_left = false;
#ifdef NOKILL
	kill_left = false;
#endif
#ifdef PLANTED
	plant_left = true;
#endif
end:
	do
	:: atomic { now < MAXT -> now++; printf("MSC: clock %d\n", now) }
	:: atomic { kill_left && !(done[0] && done[1] && done[2]) -> kill_left = false;
	            if
	            :: !done[0] -> killed = 0
	            :: !done[1] -> killed = 1
	            :: !done[2] -> killed = 2
	            fi;
	            printf("MSC: r%d SIGKILL\n", killed);
	            let_go(killed); need[killed] = 0; done[killed] = true }
	:: atomic { plant_left -> plant_left = false; P = PLANTED_FILE;
	            validto[PLANTED_FILE] = 0; planted_at = now;
	            printf("MSC: planted\n") }
	od
}

init
{
	atomic {
		validto[1] = INF; validto[2] = INF; validto[PLANTED_FILE] = INF;
		run request(0); run request(1); run request(2);
		run environment()
	}
}
