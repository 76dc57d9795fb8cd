/*
 * Keeps the argument strings and a parallel vector of mask positions the same length by sending
 * every insertion made here through add or insert_at. get and image then use the positions to
 * print hidden parts as asterisks, while the arguments themselves stay whole.
 */
#include "pnclient/arglist.h"

#include <limits>

#include "common/log/debug.h"

namespace {

const char stars[] = "****************";

}  // namespace

arglist::arglist() : has_exename(false), masking(false) {}

arglist::arglist(const stringlist& list) : has_exename(false), masking(false) {
    for (int i = 0; i < list.size(); ++i) add(list[static_cast<size_t>(i)], -1);
}

void arglist::clear() {
    stringlist::clear();
    maskxs.clear();
    has_exename = false;
    masking = false;
}

void arglist::add(const ustring& arg, int32_t mask) {
    push_back(arg);
    maskxs.push_back(mask);
}

void arglist::insert_at(unsigned int index, const ustring& arg, int32_t mask) {
    stringlist::insert(index, arg);
    maskxs.insert(maskxs.begin() + index, mask);
}

bool arglist::exename(const ustring& name) {
    if (!has_exename) {
        insert_at(0, name, -1);
        has_exename = true;
        return true;
    }
    const ustring& present = (*this)[0];
    if (present == name) return true;
    debug::msg("arglist::exename multiple non-matching exenames %s vs %s", present.tostr(), name.tostr());
    insert_at(0, name, -1);
    return false;
}

bool arglist::flag(const ustring& name) {
    add(ustring::sprintf("--%s", name.tostr()), -1);
    return true;
}

bool arglist::flag(const ustring& name, int value) {
    add(ustring::sprintf("--%s=\"%d\"", name.tostr(), value), -1);
    return true;
}

bool arglist::flag(const ustring& name, const ustring& value, bool emptyok, bool hidden) {
    if (value.isempty()) {
        if (!emptyok) return false;
        add(ustring::sprintf("--%s", name.tostr()), -1);
        return true;
    }
    int32_t mask = -1;
    if (hidden) {
        // The opening quote: behind "--", the name and "=".
        mask = name.bytelength() + 3;
        masking = true;
    }
    add(ustring::sprintf("--%s=\"%s\"", name.tostr(), value.tostr()), mask);
    return true;
}

bool arglist::param(const ustring& arg, bool usequotes, int mask_index) {
    if (arg.isempty()) return false;
    const ustring stored = usequotes ? ustring::sprintf("\"%s\"", arg.tostr()) : arg;
    int32_t mask = mask_index;
    // The index is checked against the stored text, quotes included. Example: "abc" quoted with
    // index 1 is stored as "abc" in quotes with mask 2 and shows as a quote, a, the stars and a
    // closing quote.
    if (mask_index >= 0 && mask_index < stored.bytelength()) {
        masking = true;
        // Still counted from the same byte of the value, now behind the quote.
        if (usequotes) mask += (stored.bytelength() - arg.bytelength()) / 2;
    }
    add(stored, mask);
    return true;
}

bool arglist::preformated(const ustring& arg) {
    if (arg.isempty()) return false;
    add(arg, -1);
    return true;
}

void arglist::prepend_list(const arglist& other_args, bool skip_exename) {
    if (other_args.masking) masking = true;
    // With an executable name, or with skip_exename, insertion starts at 1. Example: [exe, a]
    // prepended with [x, y] becomes [exe, x, y, a]. The other list's executable name flag is
    // ignored.
    const unsigned int k = (has_exename || skip_exename) ? 1 : 0;
    const unsigned int n = other_args.size();
    for (unsigned int j = 0; j < n; ++j) {
        // Behind a list too short to have the skipped argument: append.
        const unsigned int at = j + k <= size() ? j + k : size();
        insert_at(at, other_args[static_cast<int>(j)], other_args.maskxs[j]);
    }
}

void arglist::append_list(const arglist& other_args) {
    if (other_args.masking) masking = true;
    const unsigned int n = other_args.size();
    for (unsigned int j = 0; j < n; ++j) add(other_args[static_cast<int>(j)], other_args.maskxs[j]);
}

bool arglist::add_xmlarg(xml_messagep& directives, const ustring& flag, const ustring& value) {
    if (value.isempty()) return false;
    xml_messagep f(new xml_message(ustring("flag")));
    f->enter(ustring("name"), flag);
    f->enter(ustring("value"), value);
    directives->children.push_back(f);
    return true;
}

const ustring& arglist::operator[](int index) const {
    // A negative index becomes a huge unsigned one and falls under stringlist's out-of-range rule.
    return stringlist::operator[](static_cast<size_t>(static_cast<unsigned int>(index)));
}

const ustring arglist::get(int index, bool masked) const {
    if (index < 0 || static_cast<unsigned int>(index) >= size()) return ustring();
    const ustring& arg = (*this)[index];
    const int32_t p = maskxs[static_cast<size_t>(index)];
    if (!masked || p < 0) return arg;
    // A mask at or past the end keeps the whole argument as the shown prefix and still appends
    // asterisks.
    const ustring prefix = p >= arg.bytelength() ? arg : ustring(arg.tostr(), p);
    // The first byte picks the wrapping: an option gets quoted stars, a quoted argument gets its
    // closing quote back, and anything else gets bare stars.
    const char lead = prefix.first();
    if (lead == '-') return ustring::sprintf("%s\"%s\"", prefix.tostr(), stars);
    if (lead == '"' || lead == '\'') return ustring::sprintf("%s%s%c", prefix.tostr(), stars, lead);
    return ustring::sprintf("%s%s", prefix.tostr(), stars);
}

ustring arglist::image(char sep, bool mask_hidden) const {
    // With no hidden part in any argument, the masked image equals the plain one, so the
    // stringlist join is used directly.
    if (!mask_hidden || !masking) return stringlist::image(sep, std::numeric_limits<size_t>::max());
    ustring out;
    const unsigned int n = size();
    for (unsigned int i = 0; i < n; ++i) {
        if (i > 0) out += sep;
        out += get(static_cast<int>(i), true);
    }
    return out;
}
