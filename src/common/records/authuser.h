// Users of the storage server as its records hold them: a 32-byte user
// name, the number of the authorisation domain and the user's privilege,
// 40 bytes in all, little-endian and without gaps. A block link carries one
// with the credentials hash the link was made with (authuserStored).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/containers/univtypes.h"
#include "common/files/hashcode.h"
#include "common/memory/safepool.h"
#include "common/records/privilege.h"
#include "common/strings/ustring.h"

// A fixed field of N bytes holding a NUL-terminated text. A field read off
// the wire need not hold its NUL: readers stop at N bytes.
template <int N>
class BN_SEC_T {
public:
    BN_SEC_T() { clr(); }
    void clr() { std::memset(txt, 0, N); }
    // At most N - 1 bytes of s, the rest zero; false when s was cut.
    bool set(const char* s) {
        clr();
        if (s == nullptr)
            return true;
        const size_t n = strnlen(s, size);
        std::memcpy(txt, s, n < size ? n : size - 1);
        return n < size;
    }
    // The text up to its NUL or the end of the field.
    ustring get() const { return ustring(txt, static_cast<int>(length())); }
    size_t length() const { return strnlen(txt, size); }
    bool isempty() const { return txt[0] == 0; }

    char txt[N];

private:
    static constexpr size_t size = N;
};

// A user name.
class usertxt : public BN_SEC_T<32> {
public:
    // Only '-', '.', digits, letters, '_' and bytes of 0x80 and above, and
    // valid UTF-8.
    bool isLegal() const;
};

class userstruct {
public:
    // ---- access ----
    ustring getUser() const { return username.get(); }
    bool setUser(const ustring& name) { return username.set(name.tostr()); }
    uint32_t getDomain() const { return domainid; }
    void setDomain(uint32_t d) { domainid = d; }

    usertxt username;
    univuns domainid;
};

class authuser : public userstruct {
public:
    // ---- construction ----
    // Empty name, domain 0, no privileges.
    authuser() { clr(); }
    authuser(const ustring& name, uint32_t domain, const privilege& p);
    // All 40 bytes zero.
    void clr() { std::memset(static_cast<void*>(this), 0, sizeof(authuser)); }

    // ---- access ----
    const privilege& getPrivilege() const { return priv; }
    void setPrivilege(const privilege& p) { priv = p; }
    // A name that is not empty and legal.
    bool isValid() const { return !username.isempty() && username.isLegal(); }

    // ---- text ----
    // "username: %s,  domainid: %d,  privilege: %s".
    ustring image() const;
    // "username: %s,  domainid: %d,  privlevel: %#x" and a newline.
    void print(FILE* f) const;
    // The print() line to the trace log.
    void dump() const;

    privilege priv;
};

// A user as a block link stores it: the user, then the hash of the
// credentials the link was made with (all zero for none).
class authuserStored : public authuser {
public:
    authuserStored() : cred(hashcode::zero) {}
    hashcode cred;
};

static_assert(sizeof(usertxt) == 32 && sizeof(userstruct) == 36, "user records are packed");
static_assert(sizeof(authuser) == 40, "an authuser is 40 bytes");
static_assert(sizeof(authuserStored) == 60, "a stored user is 60 bytes");
