// Fuzz target: a browse engine's answer to a restore's listing request (the
// input is the answer's message: its children are the listed elements),
// flattened into paths as the restore lookup does, and the control-file
// pieces chosen from it for one database. No path is listed twice, every
// chosen piece is a piece of that database, and no database directory is
// chosen twice.
#include <cstddef>
#include <cstdint>

#include "common/files/fileref.h"
#include "common/log/output.h"
#include "common/xml/xml_message.h"
#include "rman2/pnoracle_assist_restore_lookup.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The application has its user messages before any answer comes.
    if (Out == nullptr) {
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(0);
    }
    fileref answer;
    if (size > 0) answer.initmem(data, size);
    xml_messagep listing(new xml_message());
    listing->parse(answer, true);

    stringlist paths;
    collect_browse_files(listing->children, 0, paths);
    for (int i = 0; i < paths.size(); ++i)
        for (int j = 0; j < i; ++j)
            fuzz::require(!paths[static_cast<size_t>(i)].equal(paths[static_cast<size_t>(j)]));

    stringlist targets;
    targets.push_back(ustring("ORCL"));
    stringlist pieces;
    choose_restore_pieces(paths, targets, pieces);
    fuzz::require(pieces.size() <= paths.size());
    for (int i = 0; i < pieces.size(); ++i) {
        const ustring& piece = pieces[static_cast<size_t>(i)];
        fuzz::require(restore_piece_matches(piece, targets));
        ustring dir, other;
        fuzz::require(restore_piece_dir(piece, dir));
        for (int j = 0; j < i; ++j) {
            fuzz::require(restore_piece_dir(pieces[static_cast<size_t>(j)], other));
            fuzz::require(!(dir == other));  // == ignores letter case
        }
    }
    return 0;
}
