// The Linux security blob of one file: its POSIX ACLs and extended
// attributes as one byte sequence that travels with the file's directory
// element and is put back on restore.
//
// Blob format: entries one after another, no header, count or terminator;
// the blob ends where the buffer ends. Integers are unsigned 32-bit
// little-endian:
//   offset 0     4  magic: 0xffeeddf2 an extended attribute,
//                   0xffeeddf3 an ACL
//   offset 4     4  N, the name's byte length
//   offset 8     N  the name (an attribute's full name, or "acl_access" /
//                   "acl_default"), no terminator
//   offset 8+N   4  V, the value's byte length
//   offset 12+N  V  the value (an attribute's bytes, or the ACL in libacl's
//                   external form)
// A blob is a Linux security blob when its first four bytes hold one of the
// two magics. One capture writes at most about 60000 bytes.
//
// Switches: debug word 13 bit 0x1 turns every capture and application off,
// bit 0x2 captures ACLs only; word 1 bit 0x40 traces.
//
// Threads: no shared state; an object belongs to one thread.
#pragma once

#include <cstdint>

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

// ---- seclist: a cursor over one blob ----------------------------------------------
class seclist {
public:
    // ---- construction ----
    // Writes to and reads from `blob`, which must outlive the cursor.
    explicit seclist(fileref& blob) : obj(blob) {}
    seclist(const seclist&) = delete;
    seclist& operator=(const seclist&) = delete;

    // ---- operations ----
    // Appends one entry (in full, even past the limit); has_error() then
    // tells whether the blob is longer than 60000 bytes.
    void add_entry(uint32_t magic, const ustring& name, const fileref& value);
    // Reads the entry at the cursor and moves past it; `value` is a view of
    // the blob. False at the clean end (has_error() unchanged), and false
    // with has_error() set when the entry runs past the end or its magic is
    // neither of the two.
    bool next_entry(ustring& name, fileref& value, uint32_t& magic);
    // The blob's first four bytes; 0xffffffff for a blob shorter than that.
    uint32_t get_magic() const;
    bool has_error() const { return err; }

private:
    fileref& obj;
    int32_t off = 0;
    bool err = false;
};

// ---- linuxsecurity --------------------------------------------------------------
class linuxsecurity {
public:
    enum : uint32_t {
        LINUX_SEC_MAGIC_XATTR = 0xffeeddf2,
        LINUX_SEC_MAGIC_ACL = 0xffeeddf3,
    };
    // The most bytes one capture writes.
    static constexpr int max_security = 60000;

    linuxsecurity() = default;

    // ---- capture ----
    // Captures the extended attributes of the object at `path` (the link
    // itself when it is one), or its ACLs where the file system has no
    // extended attributes. True with no blob when it has none; false when
    // capture is switched off or the names cannot be listed. Attributes past
    // the size limit are left out, with a warning to the user.
    bool init(const ustring& path, bool is_directory);
    // Captures the access ACL, and a directory's default ACL: false when
    // neither was stored or the blob grew past the limit.
    bool init_with_acls(const ustring& path, bool is_directory);
    // Appends one ACL entry; false when there is none worth keeping (an
    // access ACL that only repeats the mode bits, a default ACL without
    // entries) or it cannot be read.
    bool init_one_acl(seclist& sec, const ustring& path, bool default_acl);
    // The effective mode after ACLs: the mode as it is.
    int apply_acls(int mode) const { return mode; }
    fileref getsecurity() const { return _security; }

    // ---- application and look-ups ----
    // Applies every entry of the blob to `path`, in blob order: attributes
    // with lsetxattr (the link itself), ACLs with acl_set_file. A refused
    // entry is traced with its errno and the rest still applied; false only
    // when the blob is damaged (after applying every entry before the
    // damage). True at once for an empty blob or with capture switched off.
    static bool reset(const ustring& path, bool is_directory, const fileref& security);
    // The same on an object opened by the caller (a descriptor, also one
    // opened with O_PATH, that must not be a symbolic link): the restore
    // road, which never resolves a path again.
    static bool reset_fd(int fd, const ustring& pathfortrace, const fileref& security);
    // The blob starts with one of the two magics (false while capture is
    // switched off).
    static bool is_linuxsecurity(const fileref& security);
    // `result` becomes the value (a view of the blob) of the first attribute
    // named exactly `target`: true. False when there is none; true with
    // `result` untouched for an empty blob or with capture switched off.
    static bool getxattr(const fileref& security, const char* target, fileref& result);
    // `result` becomes the attribute names, each ended by a 0 byte (the
    // system's own list layout); ACL entries are passed over. False for a
    // blob that is no Linux security blob.
    static bool listxattr(const fileref& security, fileref& result);

private:
    // How reset() reaches the object.
    struct target;
    static bool apply(const target& t, const fileref& security);

    fileref _security;

    PN_POOLED_ALLOC(linuxsecurity)
};
