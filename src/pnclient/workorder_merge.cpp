// Writing a work order back into a control message (replacing or merging
// sections item by item), masking password flags on the way, and moving
// password flags out of a work order.
#include <algorithm>

#include "common/log/debug.h"
#include "pnclient/workorder.h"

namespace {

const ustring name_attr("name");
const ustring type_attr("type");
const ustring value_attr("value");
const ustring password_mask("****");

// The password-flag test of both directions: "type" = "password" in any case.
matchesAttrs password_flag() {
    // Not exact, so a flag carrying other attributes besides "type" still matches.
    assoc a;
    a.enter(type_attr, ustring("password"));
    return matchesAttrs(a, false);
}

}  // namespace

// ---- predicates ----------------------------------------------------------------

matchesAttrs::matchesAttrs(const assoc& attrs, bool exact_) : exact(exact_) {
    // Fills two parallel vectors, so names[i] is always checked against values[i].
    for (const ustring& k : attrs.keys()) {
        names.push_back(k);
        values.push_back(attrs.lookup(k));
    }
}

matchesAttrs::matchesAttrs(const xml_messagep& ref, bool exact_) : exact(exact_) {
    // A null reference records nothing: the matcher then accepts any non-null element, or with
    // exact only one without attributes.
    if (ref.isnull()) return;
    for (const ustring& k : ref->keys()) {
        names.push_back(k);
        values.push_back(ref->getstring(k));
    }
}

// Each recorded attribute must be present with an equal value; with exact the counts must also
// agree, and since every recorded name was present, equal counts mean no extra attributes.
// Example: with names {type}, an element with type and name passes when not exact and fails when
// exact.
bool matchesAttrs::operator()(const xml_messagep& x) const {
    if (x.isnull()) return false;
    for (size_t i = 0; i < names.size(); ++i)
        if (!x->defined(names[i]) || x->getstring(names[i]) != values[i]) return false;
    return !exact || x->keys().size() == names.size();
}

// ---- masking and moving passwords -----------------------------------------------

void workorder::rm_passwords(ortle::vector<xml_messagep>& section) {
    const matchesAttrs is_password = password_flag();
    for (const xml_messagep& e : section)
        if (is_password(e)) e->enter(value_attr, password_mask);
}

// A null sections list means all flag sections, in the order get_flags_sections gives.
void workorder::remove_passwords(ortle::vector<xml_messagep>& passwords,
                                 const std::vector<const flags_section*>* sections_) {
    std::vector<const flags_section*> all;
    if (sections_ == nullptr) {
        get_flags_sections(all);
        sections_ = &all;
    }
    const matchesAttrs is_password = password_flag();
    for (const flags_section* s : *sections_) {
        const xml_messagep section = get_section(*s);
        if (section.isnull()) continue;
        xml_messagev& items = section->children;
        // The stable partition keeps the other flags first in their order and the password flags
        // after them, so the flags moved out keep their original order.
        const auto split = std::stable_partition(items.begin(), items.end(), inverseFunc<matchesAttrs>(is_password));
        passwords.insert(passwords.end(), split, items.end());
        items.erase(split, items.end());
    }
    // The ticket is emptied even when no password flag was found.
    if (!mess.isnull()) mess->clear_ticket(ustring(""));
}

// ---- writing into a message -----------------------------------------------------

ctl_messagep workorder::create_workorder(ctl_messagep base, bool erase_passwords,
                                         mergetype::merge_t merge_strategy) const {
    // With no usable base and no element of its own, the base is returned unchanged, which may be
    // null.
    const xml_messagep mine = element();
    if (base.isnull() || base->mess.isnull()) {
        if (mine.isnull()) return base;
        base = new ctl_message(mess->gettype());
    }
    const xml_messagep root = base->mess;
    // Only attributes that root lacks are copied, so the base's own values win. When base is this
    // work order's message, this step is skipped.
    if (!mine.isnull() && mine != root)
        for (const ustring& k : mine->keys())
            if (!root->defined(k)) root->enterraw(k, mine->getrawstring(k));

    // Runs from directives (1) to storage_plugin (13), so slot 0 is never written.
    for (section_type t = directives; t <= storage_plugin; ++t) {
        const xml_messagep section = sections[t];
        if (section.isnull()) continue;
        const ustring& name = section->getcommand();
        const xml_messagep target = root->getchild(name);
        // Every base child with this name is removed and the clone is appended, so the replaced
        // section moves to the end of the children.
        if (target.isnull() || target == section || merge_strategy == mergetype::USE_MINE) {
            xml_messagev& kids = root->children;
            kids.erase(std::remove_if(kids.begin(), kids.end(), isElement(name)), kids.end());
            xml_messagep copy = section->clone(true);
            // Only the clone is masked, so the work order's own flags keep their values.
            if (erase_passwords) rm_passwords(copy->children);
            kids.push_back(copy);
            continue;
        }
        const xml_messagev items = section->children;
        for (const xml_messagep& item : items) {
            if (item.isnull()) continue;
            const ustring itemname = item->getstring(name_attr);
            xml_messagev& have = target->children;
            // Items without a name cannot be matched, so they are appended even when an equal item
            // exists.
            if (itemname.isempty()) {
                debug::msg(
                    "workorder::create_workorder asked to merge item with no name, adding it without checking for "
                    "dup:\n%s",
                    item->simage(ustring("\n"), true).tostr());
                have.push_back(item->clone(true));
                continue;
            }
            // The match uses only the element name and the "name" attribute.
            assoc byname;
            byname.enter(name_attr, itemname);
            const auto match =
                std::find_if(have.begin(), have.end(), isElementWithAttrs(item->getcommand(), matchesAttrs(byname, false)));
            if (match == have.end()) {
                have.push_back(item->clone(true));
            } else if (merge_strategy == mergetype::MERGE_PREFER_MINE) {
                have.erase(std::remove_if(match, have.end(),
                                          isElementWithAttrs(item->getcommand(), matchesAttrs(item, true))),
                           have.end());
                have.push_back(item->clone(true));
            } else {
                // The base item is kept and the work order's item is dropped.
                PN_VERIFY(merge_strategy == mergetype::MERGE_PREFER_BASE);
            }
        }
        // All password flags in the target are masked, the base's own as well as the merged ones.
        if (erase_passwords) rm_passwords(target->children);
    }
    return base;
}
