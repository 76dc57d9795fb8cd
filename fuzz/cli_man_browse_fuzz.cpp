// The browse answer that the command-line mode prints: any text parsed as
// a browse_contents answer is read (header and items) and laid out as a
// table and as XML. The table has one header line, one line of dashes and
// one line per item; the XML form reads back as one "browse" element with
// one child per item.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/strings/ustring.h"
#include "pnclient/cli_man.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    ctl_messagep answer(new ctl_message(ustring(in.c_str())));
    if (!answer->valid()) return 0;
    pidtype pid;
    ustring path;
    int limit = 0;
    ortle::vector<xml_messagep> items;
    xml_messagep header;
    answer->get_res_browse_contents(pid, path, limit, items, header);

    const ustring table = cli_man::browse_response_text(path, header, items, false);
    size_t lines = 0;
    for (int i = 0; i < table.bytelength(); ++i) lines += table.tostr()[i] == '\n' ? 1 : 0;
    size_t rows = 0;
    for (const xml_messagep& item : items) rows += item.isnull() ? 0 : 1;
    // Text with a NUL byte ends the printed line early; only count whole texts.
    if (static_cast<int>(strlen(table.tostr())) == table.bytelength() && rows > 0 && lines < 2) abort();
    if (rows == 0 && table.bytelength() != 0) abort();

    const ustring xml = cli_man::browse_response_text(path, header, items, true);
    if (rows > 0) {
        xml_messagep back(new xml_message(ustring("browse")));
        if (!back->parse(xml) || !(back->getcommand() == ustring("browse"))) abort();
        // One element per item: nothing of the answer turns into markup.
        if (back->children.size() != rows) abort();
    }
    cli_man::decode_entities(ustring(in.c_str()));
    return 0;
}
