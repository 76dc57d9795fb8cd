// How a restore finds its control-file pieces in a browse engine's answer:
// the answer's tree of "dir" and "file" elements flattened into paths, and
// the choice of one piece per database directory. No state; trace and user
// lines only. The engine run that gives the answer is the assist's
// (pnoracle_assist::expand_restore_targets).
#pragma once

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

// Appends the path of every visible file under messp, each made of the
// names from messp down joined by "/" behind `tmpstr`: a "dir" is entered,
// a "file" whose "internal" is not 0 is skipped, any other element is
// ignored with everything under it (names of kinds ignore letter case).
void parse_xml_message(xml_messagep messp, stringlist& outlist, ustring& tmpstr);

// Flattens every element of a browse answer (the children of the answer's
// message, as listed for the `target`-th target) but ".system_info" and
// appends each path found that `files` does not yet hold byte for byte.
void collect_browse_files(const xml_messagev& answer, int target, stringlist& files);

// The database directory of a control-file piece path: the text before
// its first "CONTROLFILE." (letter case kept), trailing "/" taken off.
// False for a path without that marker: it names no control-file piece.
bool restore_piece_dir(const ustring& path, ustring& dir);

// Whether the piece path belongs to one of `targets`: its database
// directory, or the path itself, is the target or ends in "/" and the
// target (whole path elements, letter case ignored). Every piece belongs
// when there are no targets. False for a path that is no piece.
bool restore_piece_matches(const ustring& path, const stringlist& targets);

// Steps through `paths` in order and appends to `pieces` each piece that
// belongs to `targets` unless `pieces` already holds one of its database
// directory (letter case ignored).
void choose_restore_pieces(const stringlist& paths, const stringlist& targets, stringlist& pieces);
