/*
 * Captures a file's extended attributes, or failing that its POSIX ACLs, into one blob, writes
 * such a blob back onto a file, and answers look-ups in a stored blob. init lists the names with
 * llistxattr, reads each value with lgetxattr and appends an entry per attribute to _security
 * through a seclist cursor. init_with_acls and init_one_acl store the access ACL and a directory's
 * default ACL instead. reset and reset_fd wrap their object in a target and hand it to apply,
 * which walks the blob with next_entry and sets each entry in turn. getxattr and listxattr walk
 * the blob the same way without touching any file.
 */
#include "common/records/linuxsecurity.h"

#include <acl/libacl.h>
#include <errno.h>
#include <sys/acl.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstring>
#include <vector>

#include "common/containers/univtypes.h"
#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

bool traced() { return (debug::xflag[1] & 0x40) != 0; }
bool suppressed() { return (debug::xflag[13] & 0x1) != 0; }

// An ACL whose external form is this small holds no entry at all (libacl
// writes an 8-byte header and 40 bytes per entry).
constexpr int degenerate_acl = 64;
// The first size tried for the name list and for each value; only on ERANGE is the exact size
// asked for and the buffer grown, so a file with short attributes costs one call per list or
// value.
constexpr size_t first_buffer = 4096;

void putu32(fileref& blob, uint32_t v) {
    const univuns le(v);
    blob.append(&le, static_cast<int>(sizeof le));
}

// Reads without a bounds check of its own: next_entry checks at + 4 against the end and get_magic
// checks for at least 4 bytes before calling. Offsets pass through int, so they must stay below
// 2^31.
uint32_t getu32(const fileref& blob, int64_t off) {
    univuns le;
    blob.getslice(static_cast<int>(off), static_cast<int>(sizeof le), &le);
    return static_cast<uint32_t>(le);
}

void dump(const fileref& blob, const char* title) { blob.hexdump(false, ustring(title)); }

// libacl reads as many bytes as the external form's own leading size word
// claims: that word must be the value's exact length before it is handed
// over.
bool acl_extform_ok(const fileref& value) {
    uint64_t claimed = 0;
    if (value.size() < static_cast<int>(sizeof claimed)) return false;
    value.getslice(0, static_cast<int>(sizeof claimed), &claimed);
    return claimed == static_cast<uint64_t>(value.size());
}

}  // namespace

// ---- seclist ----------------------------------------------------------------------

void seclist::add_entry(uint32_t magic, const ustring& name, const fileref& value) {
    // Each entry costs 12 bytes of length and magic fields plus its name and value: "user.x" with
    // a 3-byte value adds 4+4+6+4+3 = 21 bytes. err is recomputed from the whole blob, which only
    // grows, so once set it stays set.
    if (traced())
        debug::msg("linuxsecurity entry \"%s\" setting to %d bytes, magic=0x%x", name.tostr(), value.size(), magic);
    putu32(obj, magic);
    putu32(obj, static_cast<uint32_t>(name.bytelength()));
    obj.append(name);
    putu32(obj, static_cast<uint32_t>(value.size()));
    // An empty value is stored as its length word 0 with no bytes after it.
    if (value.size() > 0) obj.append(value);
    err = obj.size() > linuxsecurity::max_security;
}

// Works on a local position and writes it back to off only after the magic and after a whole
// entry, so a damaged entry never moves the cursor past its length fields.
bool seclist::next_entry(ustring& name, fileref& value, uint32_t& magic) {
    const int64_t end = obj.size();
    int64_t at = off;
    if (at >= end) return false;
    // Set before any check so every early return below reports damage; only the full read clears
    // it, and the clean end above leaves it as it was.
    err = true;
    // Every bound in 64 bits: a length field near 4 GiB must not wrap.
    if (at + 4 > end) return false;
    magic = getu32(obj, at);
    at += 4;
    off = static_cast<int32_t>(at);
    if (magic != linuxsecurity::LINUX_SEC_MAGIC_XATTR && magic != linuxsecurity::LINUX_SEC_MAGIC_ACL) return false;
    if (at + 4 > end) return false;
    // Read into 64 bits so at + n cannot wrap: at 8 in a 20-byte blob with n = 0xfffffff0, 8 +
    // 4294967280 > 20 and the entry is refused.
    const int64_t n = getu32(obj, at);
    at += 4;
    if (at + n > end) return false;
    ustring rawname;
    obj.getslice(static_cast<int>(at), static_cast<int>(n), rawname);
    at += n;
    if (at + 4 > end) return false;
    const int64_t v = getu32(obj, at);
    at += 4;
    if (at + v > end) return false;
    value = obj.makeslice(static_cast<int>(at), static_cast<int>(v));
    at += v;
    off = static_cast<int32_t>(at);
    // name changes only after every bound has held, so a damaged entry leaves the caller's name as
    // it was; magic, though, is already overwritten.
    name = rawname;
    if (traced()) debug::msg("linuxsecurity entry \"%s\" %d bytes, magic=0x%x", name.tostr(), value.size(), magic);
    err = false;
    return true;
}

uint32_t seclist::get_magic() const {
    // 0xffffffff is neither magic, so is_linuxsecurity answers false for a null or short blob.
    if (obj.isnull() || obj.size() < 4) return 0xffffffff;
    return getu32(obj, 0);
}

// ---- capture ----------------------------------------------------------------------

bool linuxsecurity::init(const ustring& path, bool is_directory) {
    const char* p = path.tostr();
    if (suppressed()) {
        if (traced()) debug::msg("linuxsecurity::init(%s, isdir=%d) SUPPRESSED", p, is_directory);
        return false;
    }
    if ((debug::xflag[13] & 0x2) != 0) return init_with_acls(path, is_directory);

    std::vector<char> names(first_buffer);
    ssize_t len = llistxattr(p, names.data(), names.size());
    // No attributes at all: success with _security not set up.
    if (len == 0) return true;
    // A file system without extended attributes falls back to ACL capture.
    if (len < 0 && errno == EOPNOTSUPP) return init_with_acls(path, is_directory);
    // The list grew past the buffer: ask for its exact size and read again; the list can change
    // between the calls, so the second read is checked again below.
    if (len < 0 && errno == ERANGE) {
        const ssize_t need = llistxattr(p, nullptr, 0);
        if (need < 0) {
            debug::error(
                "linuxsecurity::init(%s) llistxattr failed with errno=%d, could not get size of extended attr list", p,
                errno);
            return false;
        }
        names.resize(static_cast<size_t>(need));
        len = llistxattr(p, names.data(), names.size());
    }
    if (len < 0) {
        debug::error("linuxsecurity::init(\"%s\") llistxattr() failed with errno=%d, len=%d, bufsize=%d", p, errno,
                     static_cast<int>(len), static_cast<int>(names.size()));
        return false;
    }
    if (len == 0) return true;
    if (traced()) debug::msg("linuxsecurity::init(\"%s\") ATTR namelistlen=%d", p, static_cast<int>(len));

    // A fresh list blob is set up before the cursor is made, so every entry is appended to it.
    _security.initlist(4096, true);
    seclist sec(_security);
    std::vector<char> value(first_buffer);
    for (ssize_t at = 0; at < len;) {
        const char* name = names.data() + at;
        // Bounded by the bytes left, so a last name without its 0 byte ends at the list's end; at
        // steps past the terminator, and an empty name (two 0 bytes in a row) is passed over.
        const size_t namelen = strnlen(name, static_cast<size_t>(len - at));
        at += static_cast<ssize_t>(namelen) + 1;
        if (namelen == 0) continue;
        const std::string n(name, namelen);
        // Put back to the first size, so the call below offers 4096 bytes again even after a
        // larger earlier value.
        value.resize(first_buffer);
        ssize_t vlen = lgetxattr(p, n.c_str(), value.data(), value.size());
        // The attribute vanished or is not supported between listing and reading: passed over
        // without a report.
        if (vlen < 0 && (errno == EOPNOTSUPP || errno == ENOENT)) continue;
        if (vlen < 0 && errno == ERANGE) {
            const ssize_t need = lgetxattr(p, n.c_str(), nullptr, 0);
            if (need < 0) {
                debug::error(
                    "linuxsecurity::init(%s) lgetxattr(%s) failed with errno=%d, could not get size of extended attr",
                    p, n.c_str(), errno);
                // One attribute whose size cannot be read is reported and passed over; the others
                // are still captured.
                continue;
            }
            value.resize(static_cast<size_t>(need));
            vlen = lgetxattr(p, n.c_str(), value.data(), value.size());
        }
        if (vlen < 0) {
            debug::error("linuxsecurity::init(%s) lgetxattr(%s) failed with errno=%d, vallen=%d, bufsize=%d", p,
                         n.c_str(), errno, static_cast<int>(vlen), static_cast<int>(value.size()));
            continue;
        }
        // Blob so far, plus this value and name, plus 13 bytes covering the three 4-byte fields.
        // With a 59000-byte blob, a 10-byte name and a 1000-byte value the total is 60023, over
        // the limit.
        const int64_t total = static_cast<int64_t>(_security.size()) + vlen + static_cast<int64_t>(namelen) + 13;
        if (total > max_security) {
            debug::warn("linuxsecurity::init(%s) xattrs too large, %d > %d bytes.  Will truncate.", p,
                        static_cast<int>(total), max_security);
            // The attributes left out are lost on restore: the user must
            // hear of it, not only the trace log.
            if (Out != nullptr)
                Out->msg(SEV_WARN, "Extended attributes of '%s' exceed %d bytes; those past the limit are not saved.",
                         p, max_security);
            // Stops the whole loop, so attributes later in the llistxattr order are dropped too,
            // even small ones that would fit.
            break;
        }
        fileref v;
        v.initmem(value.data(), static_cast<size_t>(vlen));
        sec.add_entry(LINUX_SEC_MAGIC_XATTR, ustring(n), v);
    }
    if (traced()) {
        debug::msg("linuxsecurity::init: final ATTR security object length=%d", _security.size());
        dump(_security, "linuxsecurity");
    }
    return true;
}

bool linuxsecurity::init_with_acls(const ustring& path, bool is_directory) {
    if (traced()) debug::msg("linuxsecurity::init_with_acls(\"%s\")", path.tostr());
    _security.initlist(4096, true);
    seclist sec(_security);
    // The access ACL alone sets the result; the default ACL below can only raise it to true.
    bool ok = init_one_acl(sec, path, false);
    // A directory's default ACL is worth keeping even where its access ACL
    // only repeats the mode bits.
    if (is_directory && init_one_acl(sec, path, true)) ok = true;
    if (sec.has_error()) {
        debug::error("linuxsecurity::init_with_acls(\"%s\") FAILED", path.tostr());
        dump(_security, "linuxsecurity");
    }
    if (traced()) {
        debug::msg("linuxsecurity::init_with_acls final ACL security object length=%d", _security.size());
        dump(_security, "linuxsecurity");
    }
    // True only with at least one ACL stored and the blob within the limit.
    return ok && !sec.has_error();
}

bool linuxsecurity::init_one_acl(seclist& sec, const ustring& path, bool default_acl) {
    const char* name = default_acl ? "acl_default" : "acl_access";
    const acl_type_t type = default_acl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS;
    acl_t acl = acl_get_file(path.tostr(), type);
    if (acl == nullptr) {
        if (traced()) {
            if (errno == EOPNOTSUPP)
                debug::msg("ACLS not supported");
            else
                debug::msg("linuxsecurity failed acl_get_file, errno=%d", errno);
        }
        return false;
    }
    bool ok = false;
    const ssize_t size = acl_size(acl);
    if (size < 0) {
        debug::msg("linuxsecurity failed get_size, errno=%d", errno);
    } else if (default_acl ? acl_entries(acl) <= 0
                                  : size <= degenerate_acl || acl_equiv_mode(acl, nullptr) == 0) {
        // An access ACL that only repeats the mode bits adds nothing; a
        // default ACL is empty only when it has no entries at all.
        if (traced()) debug::msg("linuxsecurity degenerate ACL ignored (%d <= %d)", static_cast<int>(size), degenerate_acl);
    } else {
        fileref ext;
        // A buffer of exactly the external form's size, which acl_copy_ext fills in place.
        ext.initmem(static_cast<size_t>(size));
        if (acl_copy_ext(ext.start(), acl, size) >= 0) {
            sec.add_entry(LINUX_SEC_MAGIC_ACL, ustring(name), ext);
            ok = true;
        } else {
            debug::msg("linuxsecurity failed acl_copy_ext, errno=%d", errno);
        }
    }
    // Freed on every road past a successful acl_get_file, stored or not.
    acl_free(acl);
    return ok;
}

// ---- application ------------------------------------------------------------------

// The object reset() works on: a path whose last link is not followed, or a
// descriptor reached through its /proc entry (which leads to the object
// itself, never through a link).
struct linuxsecurity::target {
    ustring path;       // what the system calls get
    ustring tracepath;  // what the trace lines show
    bool follow;        // setxattr (descriptor entry) or lsetxattr (path)
};

bool linuxsecurity::reset(const ustring& path, bool /*is_directory*/, const fileref& security) {
    // follow false: lsetxattr sets attributes on the link itself when path is one.
    return apply(target{path, path, false}, security);
}

bool linuxsecurity::reset_fd(int fd, const ustring& pathfortrace, const fileref& security) {
    // The /proc entry leads to the open object, so setxattr may follow it; the ACLs, too, reach
    // the object through this path.
    return apply(target{ustring::sprintf("/proc/self/fd/%d", fd), pathfortrace, true}, security);
}

bool linuxsecurity::apply(const target& t, const fileref& security) {
    // Nothing to apply counts as success.
    if (security.isnull() || security.size() == 0 || suppressed()) return true;
    const char* p = t.path.tostr();
    const char* shown = t.tracepath.tostr();
    if (traced()) {
        debug::msg("linuxsecurity::reset(\"%s\") security object length=%d", shown, security.size());
        dump(security, "linuxsecurity");
    }
    // A copy of the handle, because seclist takes a non-const reference; apply only reads through
    // it.
    fileref blob = security;
    seclist sec(blob);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (sec.next_entry(name, value, magic)) {
        // A view of a blob made of parts may not be one run of bytes.
        fileref flat;
        flat.initmem(value);
        // An empty value is handed over as a non-null pointer with length 0.
        const void* bytes = flat.size() > 0 ? flat.start() : "";
        if (magic == LINUX_SEC_MAGIC_XATTR) {
            const int rc = t.follow ? setxattr(p, name.tostr(), bytes, static_cast<size_t>(flat.size()), 0)
                                    : lsetxattr(p, name.tostr(), bytes, static_cast<size_t>(flat.size()), 0);
            if (rc != 0) {
                // The kernel decides what this process may set; every
                // refusal names the attribute and the reason.
                const int e = errno;
                if (e == EOPNOTSUPP) debug::msg("XATTRS not supported");
                debug::error("linuxsecurity::reset(\"%s\") lsetxattr(%s) failed with %d, errno=%d", shown, name.tostr(),
                             rc, e);
            }
            // A refusal does not stop the walk and does not change the result; later entries are
            // still applied.
            continue;
        }
        acl_type_t type;
        // ACL names are matched ignoring case here, unlike getxattr; any other name under the ACL
        // magic is passed over without a report.
        if (strcasecmp(name.tostr(), "acl_access") == 0)
            type = ACL_TYPE_ACCESS;
        else if (strcasecmp(name.tostr(), "acl_default") == 0)
            type = ACL_TYPE_DEFAULT;
        else
            continue;
        acl_t acl = nullptr;
        // The size word is checked before libacl reads the value; errno is set to EINVAL so the
        // error line below names a reason.
        if (acl_extform_ok(flat))
            acl = acl_copy_int(flat.start());
        else
            errno = EINVAL;
        const int rc = acl != nullptr ? acl_set_file(p, type, acl) : -1;
        if (rc != 0) {
            const int e = errno;
            if (e == EOPNOTSUPP) debug::msg("ACLS not supported");
            debug::error("linuxsecurity::reset(\"%s\") acl_set_file(%s) failed with %d, acl=%p, errno=%d", shown,
                         name.tostr(), rc, static_cast<void*>(acl), e);
        }
        if (acl != nullptr) acl_free(acl);
    }
    // Damage ends the walk; every entry before it has already been applied.
    if (sec.has_error()) {
        debug::error("linuxsecurity::reset(%s) FAILED", shown);
        dump(security, "linuxsecurity");
        return false;
    }
    return true;
}

// ---- look-ups ---------------------------------------------------------------------

bool linuxsecurity::is_linuxsecurity(const fileref& security) {
    if (suppressed()) return false;
    fileref blob = security;
    const uint32_t magic = seclist(blob).get_magic();
    return magic == LINUX_SEC_MAGIC_XATTR || magic == LINUX_SEC_MAGIC_ACL;
}

bool linuxsecurity::getxattr(const fileref& security, const char* target, fileref& result) {
    if (security.isnull() || security.size() == 0 || suppressed()) return true;
    fileref blob = security;
    seclist sec(blob);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    const size_t tlen = target != nullptr ? strlen(target) : 0;
    while (sec.next_entry(name, value, magic)) {
        if (magic != LINUX_SEC_MAGIC_XATTR) continue;
        // Attribute names are case-sensitive: "user.A" and "user.a" differ.
        if (static_cast<size_t>(name.bytelength()) == tlen && memcmp(name.tostr(), target, tlen) == 0) {
            result = value;
            return true;
        }
    }
    // Also reached when damage ends the walk, so attributes after the damage are never found.
    return false;
}

bool linuxsecurity::listxattr(const fileref& security, fileref& result) {
    if (traced()) debug::msg("linuxsecurity::listxattr++ security size %d", security.size());
    if (security.isnull() || security.size() == 0 || suppressed()) return true;
    if (traced()) debug::msg("linuxsecurity::listxattr not skipping");
    if (!is_linuxsecurity(security)) {
        if (traced()) debug::msg("linuxsecurity::listxattr not a linux security in the passed in fileref");
        return false;
    }
    // result is replaced by a new list blob, so names from an earlier call are not kept.
    result.initlist(4096, true);
    fileref blob = security;
    seclist sec(blob);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (sec.next_entry(name, value, magic)) {
        if (traced()) debug::msg("linuxsecurity::listxattr found attr with name '%s'", name.tostr());
        if (magic != LINUX_SEC_MAGIC_XATTR) {
            if (traced()) debug::msg("linuxsecurity::listxattr can't process LINUX_SEC_MAGIC_ACL entries");
            continue;
        }
        // Entries "user.a" and "user.bc" give "user.a\0user.bc\0", 15 bytes.
        result.append(name);
        result.appendbyte('\0');
    }
    // True even when damage ends the walk; the names read before it stay in result.
    return true;
}
