// Directory elements: the data and metadata location handles with the
// records that carry them, and the printed forms (listing line, web
// record, XML element, search record).
#include <cstdint>

#include "common/log/debug.h"
#include "common/os/unixid.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/file_system_info.h"
#include "common/time/datetime.h"
#include "common/xml/xml_message.h"

namespace {

// The name an id cache holds, else the id as a number.
ustring idname(const associd* cache, unsigned id) {
    // A null cache, or a lookup returning an empty name, falls back to the number. For example,
    // uid 1001 with no cache prints "1001".
    if (cache != nullptr) {
        const ustring name = cache->lookup(static_cast<int>(id));
        if (!name.isempty()) return name;
    }
    return ustring::sprintf("%d", static_cast<int>(id));
}

// Tab, line feed and carriage return are legal XML, but a name holding one
// does not survive the readers of listings, which take them as separators:
// such a name travels in at-hex form too.
bool has_control_bytes(const ustring& text) {
    // The check scans bytes, not characters. Bytes of multi-byte UTF-8 are all 0x80 or above, so
    // only C0 controls and DEL count.
    const int n = text.bytelength();
    const char* p = text.tostr();
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The web and search records are read line by line, one "label:value" a
// line: a control byte in a value (a line feed in a file name) would end
// the field early or forge another. Such bytes go in at-hex form, as the
// XML form writes names; every other byte stays.
ustring fieldtext(const ustring& value) {
    // A value with no control byte is returned as it is. Otherwise each such byte becomes "@xx@"
    // in lowercase hex, so "a\nb" becomes "a@0a@b".
    if (!has_control_bytes(value)) return value;
    const int n = value.bytelength();
    const char* p = value.tostr();
    std::string out;
    // Each escaped byte grows from one byte to four. The 16 spare bytes absorb a few of them
    // before the string must grow.
    out.reserve(static_cast<size_t>(n) + 16);
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) {
            char hexat[8];
            // An eight-byte buffer holds the four characters of "@xx@" plus the terminator.
            snprintf(hexat, sizeof hexat, "@%02x@", c);
            out += hexat;
        } else {
            out += static_cast<char>(c);
        }
    }
    return ustring(out);
}

// The listing, the records and the XML all format dates through this one call, so all printed
// forms show dates the same way.
ustring timetext(epoch_t t) { return datetime(static_cast<unsigned int>(t)).image(false, false); }

}  // namespace

// ---- locations -------------------------------------------------------------------

static location located(const location_sp& stored, const hashcode& hash) {
    // A stored location is copied as it is. Without one, a nonzero hash gives dorn media and
    // format, and a zero hash gives a default location.
    location res;
    if (stored) {
        res = *stored;
    } else if (hash != hashcode::zero) {
        res.setMedia(baselocation::media::dorn);
        res.set_format(location_types::tformat::dorn);
    }
    // In every case the metadata id is overwritten from the hash, so any id held in the stored
    // location is replaced.
    res.setMetadataId(location_types::MetadataId(hash));
    return res;
}

location DIRELEM::get_location() const { return located(datalocinfo, base_hash); }

// Both the data and the source location take their metadata id from the same base_hash.
location DIRELEM::get_location_source() const { return located(datalocinfo_source, base_hash); }

void DIRELEM::set_location(const location& newloc, bool validate_location) {
    // Location records packed earlier, including the deprecated alternate-data kinds, are removed
    // first. Without that they would sit beside the new in-memory location.
    clear_location_dirrecs();
    datalocinfo = location_sp(new location(newloc));
    // Validation only logs. An inconsistent location is still kept.
    if (validate_location && !newloc.is_consistent())
        debug::msg("DIRELEM::set_location not consistent '%s' loc:%s", pathtext().tostr(), newloc.image(false).tostr());
}

void DIRELEM::clear_location() {
    datalocinfo.reset();
    clear_location_dirrecs();
}

// del_dirrec skips absent kinds, so this can be called whether or not any of the three records
// exist.
void DIRELEM::clear_location_dirrecs() {
    del_dirrec(dirrec_pack::deprecated_vsr_altdata::reckind);
    del_dirrec(dirrec_pack::deprecated_vsr_altdata2::reckind);
    del_dirrec(dirrec_pack::location_info::reckind);
}

void DIRELEM::set_metadataLocation(const baselocation& metaLoc) {
    clear_metalocation();
    // Only the media and metadata id are taken from metaLoc; anything else it carries is dropped.
    metalocinfo = baselocation_sp(new baselocation(metaLoc.getMedia(), metaLoc.getMetadataId()));
}

void DIRELEM::clear_metalocation() {
    del_dirrec(dirrec_pack::metalocation_info::reckind);
    metalocinfo.reset();
}

bool DIRELEM::is_dirrec_present(int kind) const { return impl->finddirrec(kind).isdefined(); }

bool DIRELEM::del_dirrec(int kind) {
    // Returns false when no record of that kind exists, and true after calling deldirrec.
    if (!is_dirrec_present(kind)) return false;
    impl->deldirrec(kind);
    return true;
}

ustring DIRELEM::loc_image() const { return ustring::sprintf("dataloc:(%s)", get_location().image(false).tostr()); }

// ---- printed forms ---------------------------------------------------------------

ustring DIRELEM::print(const upath& fullpath, bool verbose, const userid* u, const groupid* g, bool web_format,
                       bool inode, int32_t listingsize) const {
    const ustring slash("/");
    // Non-verbose output is just the path with "/" separators, with no MAPI trimming or escaping.
    if (!verbose) return fullpath.image(slash);

    const ustring user = idname(u, impl->unixreg.st_uid);
    const ustring group = idname(g, impl->unixreg.st_gid);
    ustring path = fullpath.image(slash);
    if (elem_is_mapi && path.contains(ustring("<")) >= 0 && path.contains(ustring(">")) >= 0)
        path = path.substr(0, static_cast<size_t>(path.contains(ustring("<"))));
    ustring permission = protection();
    const ustring date = timetext(base_mtime);
    const ustring size = nominalsize.image();

    if (web_format) {
        // A zero hash never yields dorn media through located() unless a stored location already
        // says dorn. Only then do the web and search records show "Insufficient Privilege" in
        // place of the protection.
        if (base_hash == hashcode::zero && get_location().getMedia() == baselocation::media::dorn)
            permission = "Insufficient Privilege";
        // The "internal:" line is added only when attr_internal is set. Without it, the record
        // ends with the path line.
        const char* internal = (base_attr & attr_internal) != 0 ? "internal:\n" : "";
        return ustring::sprintf("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\n%s",
                                fieldtext(permission).tostr(), fieldtext(user).tostr(), fieldtext(group).tostr(),
                                fieldtext(size).tostr(), fieldtext(date).tostr(), fieldtext(path).tostr(), internal);
    }

    // The percent column is always five characters wide. A value of 7 gives "   7%", -1 gives "
    // -- ", and anything below -1 stays blank.
    ustring pct("     ");
    if (percentsent >= 0)
        pct = ustring::sprintf(" %3d%%", static_cast<int>(percentsent));
    else if (percentsent == -1)
        pct = "  -- ";
    // A symbolic link is marked with a trailing " ->". No target is printed after it.
    if ((base_attr & attr_symlink) != 0) path = path + ustring(" ->");

    ustring extras;
    // Each debug flag bit adds its own block to extras, in this order: extended times and short
    // name, record sizes, then directory sizes. The blocks appear between the percent column and
    // the date.
    if ((debug::xflag[15] & 0x400) != 0) {
        epoch_t ctime = 0, atime = 0;
        unsigned tflag = 0;
        get_ext_times(ctime, atime, tflag);
        ustring shortname;
        get_8dot3_name(shortname);
        extras = ustring::sprintf("%s %s %12s ", timetext(ctime).tostr(), timetext(atime).tostr(), shortname.tostr());
    }
    if ((debug::xflag[21] & 0x2000) != 0) {
        ustring recs;
        // Null entries in the record list are skipped. Each other record adds " Dkk:n", so kind 3
        // with a 40-byte layout gives " D03:40".
        for (int i = 0; i < impl->reclist.size(); ++i) {
            const dirrecref r = impl->reclist[i];
            if (r.isnull()) continue;
            recs = recs + ustring::sprintf(" D%02d:%d", r->getkind(), r->layout().size());
        }
        extras = extras + ustring::sprintf("%5d [%4d %5d%s] ", static_cast<int>(listingsize),
                                           fullpath.stripdir().bytelength(), impl->security.size(), recs.tostr());
    }
    if ((debug::xflag[19] & 0x800000) != 0) {
        fileoffset layedout, dircount, nondircount;
        // When no extra directory sizes can be read, a fixed-width placeholder keeps the later
        // columns aligned.
        if (dirrec_pack::extra_dir_sizes(this).get(layedout, dircount, nondircount))
            extras = extras + ustring::sprintf("[l:%5s d:%5s nd:%7s] ", layedout.image().tostr(),
                                               dircount.image().tostr(), nondircount.image().tostr());
        else
            extras = extras + ustring("[       --                 ] ");
    }
    // The inode column appears only on request, right-aligned in 10 places with a trailing space.
    const ustring inodetext =
        inode ? ustring::sprintf("%10d ", static_cast<int>(impl->unixsp.st_ino)) : ustring();
    // The listing line puts user and group around a slash, each padded to 8. The path here is not
    // passed through fieldtext, so control bytes in a name print raw.
    return ustring::sprintf("%s%s %8s/%-8s %10s%s %s%s %s", inodetext.tostr(), permission.tostr(), user.tostr(),
                            group.tostr(), size.tostr(), pct.tostr(), extras.tostr(), date.tostr(), path.tostr());
}

xml_messagep DIRELEM::xml(ustring pathto, bool verbose, const userid* u, const groupid* g,
                          file_system_info* fsinfo) const {
    // The element is named "dir" or "file" from attr_directory alone.
    xml_messagep x(new xml_message(ustring((base_attr & attr_directory) != 0 ? "dir" : "file")));
    const ustring lt("<"), gt(">");
    const int ltpos = file_name.contains(lt);
    const int gtpos = file_name.contains(gt);
    // A MAPI name splits at its first "<" and first ">". For example, "Inbox<42>" gives name
    // pathto/Inbox and recordid pathto/42. When ">" does not come after "<", the record id is
    // empty.
    if (elem_is_mapi && ltpos >= 0 && gtpos >= 0) {
        x->enter(ustring("name"), pathto / file_name.substr(0, static_cast<size_t>(ltpos)));
        const int from = ltpos + 1;
        // substr's length 0 means "to the end": an empty id stays empty.
        const ustring id = gtpos > from ? file_name.substr(static_cast<size_t>(from), static_cast<size_t>(gtpos - from))
                                        : ustring();
        x->enter(ustring("recordid"), pathto / id);
    } else {
        const ustring name = pathto / file_name;
        x->enter(ustring("name"), name);
        // A non-MAPI name that is hard to carry gets extra entries after the plain "name": its hex
        // form as "bname" and a second "name" in at-hex form. Each of these can be turned off by
        // its own xflag bit.
        if (!elem_is_mapi && (has_control_bytes(name) || xml_message::has_invalid_xml_chars(name, true))) {
            if ((debug::xflag[15] & 0x40) == 0) x->enter(ustring("bname"), name.tohex());
            if ((debug::xflag[15] & 0x800) == 0) x->enter(ustring("name"), xml_message::toathexat(name, '@'));
        }
    }
    // "internal" is always entered, as "1" or "0", even in non-verbose output.
    x->enter(ustring("internal"), ustring((base_attr & attr_internal) != 0 ? "1" : "0"));
    if (!verbose) return x;

    // A MAPI element carries fstype "mapi" and no protection, user or group. A non-MAPI element
    // may get an fstype entry further down from fsinfo.
    if (elem_is_mapi) {
        x->enter(ustring("fstype"), ustring("mapi"));
    } else {
        x->enter(ustring("protection"), protection());
        x->enter(ustring("user"), idname(u, impl->unixreg.st_uid));
        x->enter(ustring("group"), idname(g, impl->unixreg.st_gid));
    }
    x->enter(ustring("size"), nominalsize.image());
    x->enter(ustring("date"), timetext(base_mtime));
    // The inode is left out when it is zero, but "links" is always entered.
    if (impl->unixsp.st_ino != 0u)
        x->enter(ustring("inode"), ustring::sprintf("%d", static_cast<int>(impl->unixsp.st_ino)));
    x->enter(ustring("links"), ustring::sprintf("%u", static_cast<unsigned>(impl->unixsp.st_nlink)));
    // The file system type is looked up from the device number only for kinds 1, 2, 11 and 21, and
    // only when fsinfo is given.
    if (fsinfo != nullptr && (kind == 1 || kind == 2 || kind == 11 || kind == 21))
        x->enter(ustring("fstype"), fsinfo->devnum_to_fs_type(static_cast<int>(impl->unixsp.st_dev)));
    const bool dirsizes = (debug::xflag[19] & 0x800000) != 0;
    fileoffset layedout, dircount, nondircount;
    if (dirsizes && dirrec_pack::extra_dir_sizes(this).get(layedout, dircount, nondircount)) {
        x->enter(ustring("layedoutsize"), layedout.image());
        x->enter(ustring("dircount"), dircount.image());
        x->enter(ustring("nondircount"), nondircount.image());
    }
    // The location's XML is attached as a child when the directory-size flag is set or DB messages
    // are on.
    if (dirsizes || (DB != nullptr && DB->messages_on)) x->children.push_back(get_location().gen_xml());
    return x;
}

ustring DIRELEM::search_print(const upath& fullpath, const userid* u, const groupid* g, ustring mhash1,
                              ustring mhash2) const {
    const ustring user = idname(u, impl->unixreg.st_uid);
    const ustring group = idname(g, impl->unixreg.st_gid);
    ustring permission = protection();
    if (base_hash == hashcode::zero && get_location().getMedia() == baselocation::media::dorn)
        permission = "Insufficient Privilege";
    const char* internal = (base_attr & attr_internal) != 0 ? "internal:\n" : "";
    ustring name = fullpath.stripdir();
    // Only the last path component is printed, unlike print(). A directory gets a trailing "/".
    if ((base_attr & attr_directory) != 0) name = name + ustring("/");

    ustring mark;
    switch (marker) {
        case mark_none: mark = "mark:none\n"; break;
        case mark_deleted: mark = "mark:deleted\n"; break;
        case mark_new: mark = "mark:new\n"; break;
        case mark_modified:
            // For a modified element whose two hashes differ, an "omhash:" line carrying mhash2
            // comes before "mark:modified".
            if (mhash1 != mhash2) mark = ustring::sprintf("omhash:%s\n", fieldtext(mhash2).tostr());
            mark = mark + ustring("mark:modified\n");
            break;
    }
    const ustring hex = base_hash.image();
    // The printed hash is a hashcode built from the bytes of base_hash's text image, not
    // base_hash's own image.
    const ustring hash = hashcode(hex.tostr(), static_cast<unsigned long>(hex.bytelength())).image();
    // The hash line is the only field written without fieldtext.
    return ustring::sprintf("record:\nprotection:%s\nuser:%s\ngroup:%s\nsize:%s\ndate:%s\npath:%s\nhash:%s\nmhash:%s\n%s%s",
                            fieldtext(permission).tostr(), fieldtext(user).tostr(), fieldtext(group).tostr(),
                            fieldtext(nominalsize.image()).tostr(), fieldtext(timetext(base_mtime)).tostr(),
                            fieldtext(name).tostr(), hash.tostr(), fieldtext(mhash1).tostr(), mark.tostr(), internal);
}
