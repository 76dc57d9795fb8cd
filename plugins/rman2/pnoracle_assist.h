// The thread that performs one job of the Oracle plug-in, and the small
// helpers of its unit.
//
// The listing of an earlier backup is kept apart from the thread: it takes
// the option set, the job's work order and the label list of the job as
// arguments, so that the thread's own members of that name hand them their
// fields.
#pragma once

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"
#include "pnclient/ctl_message.h"

class pnoracle_config_flags;

// A copy of `str` with every blank replaced by "_": run-file stems, engine
// keys and the other names the job builds from ids that may hold blanks.
ustring sanify_string(const ustring& str);

// Lists one backup (by label number with use_labelnum, else by label) with
// one run of the archiving engine in list mode, with the account options
// and the work order's session ticket in an owner-only flag file that is
// removed after the run. True when the engine ended with 0: its XML
// listing is then parsed into `snap_list` (a new element when null; a
// listing that does not parse is left as far as it went). False, with a
// warning and `snap_list` as it was, when the engine failed, was killed
// after five times subprocesstimeoutsecs or could not be started.
bool get_snapup_list(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& label,
                     xml_messagep& snap_list, bool use_labelnum);

// Collects the pieces that the backup `full_labelnum` holds for the
// database `target`: true when at least one was found, each path appended
// to `snapup_list` and the label number to `snapup_label_list` at the same
// index. False with `errdesc` = "Unable to browse snapup" when the listing
// run failed; false without a word when the backup holds no piece of the
// target. A false result appends nothing.
bool snapup_check_content(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& target,
                          const ustring& full_labelnum, stringlist& snapup_list, stringlist& snapup_label_list,
                          ustring& errdesc);

// Reads a listing (no side effects but trace lines): below the root, the
// first path component, then the database directories, then the pieces.
// Every piece under a directory named like `target` (case ignored) is
// appended as "component/directory/piece", with `labelnum` beside it. True
// when a matching directory held at least one piece.
bool collect_snapup_pieces(const xml_messagep& listing, const ustring& target, const ustring& labelnum,
                           stringlist& snapup_list, stringlist& snapup_label_list);
