// Fuzz target: a browse engine's answer to a restore's listing request,
// flattened into paths as the restore lookup does, and the control-file
// pieces chosen from it for one database. Every chosen piece is a piece of
// that database, and no database directory is chosen twice.
#include <cstddef>
#include <cstdint>

#include "common/files/fileref.h"
#include "common/xml/xml_message.h"
#include "rman2/pnoracle_assist_restore_lookup.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref answer;
    if (size > 0) answer.initmem(data, size);
    xml_messagep listing(new xml_message());
    listing->parse(answer, true);

    stringlist paths;
    ustring prefix;
    parse_xml_message(listing, paths, prefix);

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
