// Extended request structures: fixed little-endian layouts at the start of
// the data of storage-server requests that name a block by its path and act
// on it. MSGX_HDR_T names the requester and the block; its derivations add
// a name range and a list (list requests), a name record (modifications)
// and a destination path with a statistics list (moves).
//
// A structure lies at the start of a request buffer and its variable part
// (path text, list images) follows it in the same buffer. Writers REQUIRE a
// buffer of the structure's size plus its variable part. Readers take the
// buffer's length: offsets and sizes from the wire that point outside it,
// and texts without their NUL, give an empty result and a trace error.
//
// Credentials are never written to the trace: dumps print "*****".
//
// Threads: plain records; an object REQUIRES external synchronization.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/files/hashcode.h"
#include "common/records/authuser.h"
#include "common/records/blkhdr.h"
#include "common/records/blkname.h"
#include "common/records/blkpath.h"
#include "common/records/listbase.h"
#include "common/records/statlist.h"
#include "common/strings/ustring.h"

constexpr uint32_t AUTH_MSG_VERSION = 10;

// A credential: its kind and 32 bytes.
class credentials {
public:
    credentials() : type(0) { std::memset(cred, 0, sizeof cred); }

    univuns type;
    char cred[32];
};

// A user with the credentials given and the name of the domain.
class authuserTx : public authuser {
public:
    credentials cred;
    BN_SEC_T<32> domainname;
};

// The requester of a request: the user, and the path level it was
// authorised at.
class authid : public authuserTx {
public:
    authid() : pathlevel(0) {}
    // "%s,  credentials: *****,  domainname: %s,  pathlevel: %d".
    ustring image() const;

    univuns pathlevel;
};

// A record of a name list: the block's name, its location and the hash of
// its password.
class namelistrec : public listrec {
public:
    namelistrec() : location(hashcode::zero), pswd(hashcode::zero) {}
    // "(flags: %#x)  name: %s,  location: %s".
    ustring image() const;

    blkname name;
    hashcode location;
    hashcode pswd;
};

// The block trajectory a request names.
class blktraj {
public:
    blktraj() : startpt(hashcode::zero), curlevel(0) {}

    hashcode startpt;
    blkpath path;
    uint32_t curlevel;
};

class MSGX_HDR_T {
public:
    static constexpr unsigned structsize = 140;

    // All zero but the version.
    MSGX_HDR_T() : version(AUTH_MSG_VERSION) {}

    // ---- the block path at the end of the buffer ----
    // Puts the trajectory's path text (with room for 4 more bytes, zeroed)
    // at the end of the request buffer of bufsize bytes that starts with
    // this structure; a buffer too small for the structure and the text is
    // refused with a trace error and nothing changes.
    bool setBlkname(const blktraj& traj, unsigned bufsize);
    // The path text at blknmoffst within the first buflen bytes of the
    // request; empty when none is set, and (with a trace error) when it
    // lies outside them or has no NUL within trajsz bytes.
    ustring getBlkname(unsigned buflen) const;

    // ---- fields ----
    uint32_t getVersion() const { return version; }
    void setVersion(uint32_t v) { version = v; }
    uint32_t getMode() const { return mode; }
    void setMode(uint32_t v) { mode = v; }
    const authid& getAuth() const { return auth; }
    void setAuth(const authid& a) { auth = a; }
    uint32_t getBlknmoffst() const { return blknmoffst; }
    uint32_t getSubcmd() const { return subcmd; }
    void setSubcmd(uint32_t v) { subcmd = v; }
    uint32_t getTrajsz() const { return trajsz; }
    uint32_t getTrajlevel() const { return trajlevel; }
    uint32_t getOperation() const { return operation; }
    void setOperation(uint32_t v) { operation = v; }

    // Trace lines of the fields and the block path of a request of buflen
    // bytes.
    void dump(unsigned buflen) const;

    univuns version;
    univuns mode;
    authid auth;
    univuns blknmoffst;
    univuns subcmd;
    univuns trajsz;
    univuns trajlevel;
    univuns operation;

protected:
    const char* base() const { return reinterpret_cast<const char*>(this); }
    char* base() { return reinterpret_cast<char*>(this); }
};

class MSGX_MODHDR_T : public MSGX_HDR_T {
public:
    static constexpr unsigned structsize = 144;

    uint32_t getAction() const { return action; }
    void setAction(uint32_t v) { action = v; }
    void dump(unsigned buflen) const;

    univuns action;
};

class MSGX_NR_T : public MSGX_MODHDR_T {
public:
    static constexpr unsigned structsize = 252;

    const namelistrec& getNamerec() const { return elem; }
    void setNamerec(const namelistrec& r) { elem = r; }
    void dump(unsigned buflen) const;

    namelistrec elem;
};

class MSGX_MOVE_T : public MSGX_NR_T {
public:
    static constexpr unsigned structsize = 672;

    // ---- the variable part: destination text, then a statistics list ----
    // destsz becomes the path's length + 4; those bytes hold the text and
    // zeros.
    void setDestination(const blkpath& dest);
    // The destination within a request of buflen bytes; an empty path when
    // none is set, and (with a trace error) when it lies outside the buffer
    // or has no NUL within destsz bytes.
    blkpath getDestination(unsigned buflen) const;
    // The list's image after the destination (set the destination first);
    // statsz is its size.
    void setStatistics(const statlist& stats);
    // The list after the destination within a request of buflen bytes; an
    // empty list with a trace error when there is none, when it lies
    // outside the buffer or when it is not a legal statistics list.
    statlist getStatistics(unsigned buflen) const;

    // ---- fields ----
    const namelistrec& getOldchild() const { return oldchild; }
    void setOldchild(const namelistrec& r) { oldchild = r; }
    const namelistrec& getNewchild() const { return newchild; }
    void setNewchild(const namelistrec& r) { newchild = r; }
    const authid& getOrigAuth() const { return origAuth; }
    void setOrigAuth(const authid& a) { origAuth = a; }
    uint32_t getMvmode() const { return mvmode; }
    void setMvmode(uint32_t v) { mvmode = v; }
    const blklink& getRevLink() const { return revLink; }
    void setRevLink(const blklink& l) { revLink = l; }
    uint32_t getDestsz() const { return destsz; }
    uint32_t getStatsz() const { return statsz; }

    void dump(unsigned buflen) const;

    namelistrec oldchild;
    namelistrec newchild;
    authid origAuth;
    univuns mvmode;
    blklink revLink;
    univuns destsz;
    univuns statsz;
};

class MSGX_LIST_REQ_T : public MSGX_HDR_T {
public:
    static constexpr unsigned structsize = 276;

    // Copies the list's image after the structure.
    void setList(const listbase& list);
    // The list after the structure within a request of buflen bytes;
    // undefined when it is not a legal list inside the buffer.
    listbase getList(unsigned buflen) const;

    const MSGX_RANGE_T& getRange() const { return range; }
    void setRange(const MSGX_RANGE_T& r) { range = r; }

    void dump(unsigned buflen) const;

    MSGX_RANGE_T range;
};

static_assert(sizeof(credentials) == 36, "credentials are 36 bytes");
static_assert(sizeof(authuserTx) == 108 && sizeof(authid) == 112, "a requester is 112 bytes");
static_assert(sizeof(namelistrec) == 108, "a name record is 108 bytes");
static_assert(sizeof(MSGX_HDR_T) == MSGX_HDR_T::structsize, "layout");
static_assert(sizeof(MSGX_MODHDR_T) == MSGX_MODHDR_T::structsize, "layout");
static_assert(sizeof(MSGX_NR_T) == MSGX_NR_T::structsize, "layout");
static_assert(sizeof(MSGX_MOVE_T) == MSGX_MOVE_T::structsize, "layout");
static_assert(sizeof(MSGX_LIST_REQ_T) == MSGX_LIST_REQ_T::structsize, "layout");
