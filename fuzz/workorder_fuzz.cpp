// Fuzz target: a work-order message read into its sections and queried
// (lists, flags, ticket, ids, storage plug-in); its sections written into a
// fresh message must read back the same. The input's bytes also as an
// older-format path list, and as one path name through the at-hex form and
// through a list written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_text.h"
#include "pnclient/workorder.h"

namespace {

using wo = workorder;

// The same element: name, text, attributes with their values, and children
// in order. Attributes sharing a hash bucket may change places on a copy, so
// their order does not count.
bool same(const xml_messagep& a, const xml_messagep& b) {
    if (a.isnull() || b.isnull()) return a.isnull() && b.isnull();
    if (!a->getcommand().equal(b->getcommand()) || !(a->getvalue() == b->getvalue())) return false;
    const ortle::vector<ustring> keys = a->keys();
    if (keys.size() != b->keys().size()) return false;
    for (const ustring& k : keys)
        if (!b->defined(k) || !a->getrawstring(k).equal(b->getrawstring(k))) return false;
    if (a->children.size() != b->children.size()) return false;
    for (size_t i = 0; i < a->children.size(); ++i)
        if (!same(a->children[i], b->children[i])) return false;
    return true;
}

void query(const wo& w) {
    ortle::vector<ustring> items;
    assoc map;
    w.get_list<ustring>(wo::targetlist, items, &map);
    w.get_list<ustring>(wo::excludelist, items, nullptr);
    w.get_snapview();
    for (const char* name : {"a", "hostname", "x"}) {
        w.getflag(ustring(name), 0, wo::none, uapp::tool_pntar);
        w.getflag(ustring(name), 1002, wo::directives, uapp::tool_none);
    }
    w.get_session_ticket_version();
    w.get_sessionticket_attr(ctl_message::attr::id);
    w.get_sessionticket_attr(ctl_message::attr::cid);
    ustring desc;
    w.check(desc);
    ustring exe;
    int ordinal = 0;
    w.get_storageplugin_info(exe, ordinal);
    // Never a path: the engine is started by name.
    fuzz::require(!exe.has_dirseps() && !exe.is_dot_or_dot_dot());
}

void message_sections(const ustring& text) {
    ctl_messagep m(new ctl_message(text));
    if (!m->valid()) return;
    wo w(m);
    query(w);
    const ctl_messagep out = w.create_workorder(ctl_messagep(), false, wo::mergetype::USE_MINE);
    fuzz::require(!out.isnull());
    wo again(out);
    for (int t = wo::section_type::directives; t < wo::section_type::end_of_enum; ++t)
        fuzz::require(same(w.sections[t], again.sections[t]));
    ortle::vector<xml_messagep> passwords;
    w.remove_passwords(passwords, nullptr);
    for (const xml_messagep& p : passwords) fuzz::require(!p.isnull());
}

void path_texts(const ustring& raw) {
    if (raw.isempty()) return;
    fuzz::require(fuzz::bytes(wo::decode_path(xml_message::toathexat(raw, '@'))) == fuzz::bytes(raw));
    ctl_messagep m(new ctl_message(ustring("<snapup/>")));
    xml_messagep old(new xml_message(ustring("targets")));
    old->entervalue(raw);
    m->mess->children.push_back(old);
    wo w(m);
    ortle::vector<ustring> items;
    w.get_list<ustring>(wo::targetlist, items, nullptr);
    // A list written from names reads back the same names.
    ortle::vector<ustring> one;
    one.push_back(raw);
    w.set_list<ustring>(wo::includelist, one);
    ortle::vector<ustring> back;
    fuzz::require(w.get_list<ustring>(wo::includelist, back, nullptr));
    fuzz::require(back.size() == 1 && fuzz::bytes(back[0]) == fuzz::bytes(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    message_sections(fuzz::text(data, size));
    path_texts(fuzz::text(data, size));
    return 0;
}
