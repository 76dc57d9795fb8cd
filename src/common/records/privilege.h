// Privileges of the storage server: a bit set with one name per bit, read
// from and written as comma-separated names. The session tickets carry one.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

enum privilege_bits : uint32_t {
    PRIV_NONE = 0,
    PRIV_ENABLED = 0x1,
    PRIV_PARENT = 0x2,
    PRIV_SUPER_USER = 0x4,
    PRIV_CREATE = 0x8,
    PRIV_READ = 0x10,
    PRIV_BACKUP = 0x20,
    PRIV_CHG_ACCESS = 0x40,
    PRIV_MOVE = 0x80,
    PRIV_DELETE = 0x100,
    PRIV_MAINT_READ = 0x200,
    PRIV_MAINT_MANAGE = 0x400,
    PRIV_MAINT_SUPER_USER = 0x800,
    PRIV_NO_TICKET_REQUIRED = 0x1000,
    PRIV_IGNORE_ACLS = 0x2000,
    PRIV_READ_DIR = 0x4000,
    PRIV_TQLOGIN = 0x8000,
    PRIV_OPT1 = 0x10000,
    PRIV_OPT2 = 0x20000,
};

// Composite levels.
enum privilege_levels : uint32_t {
    PRIV_LEVEL_SUPER_USER = 0xFFFFFFFFu,
    PRIV_LEVEL_ADMIN = 0x11F9,
    PRIV_LEVEL_MACHINE = 0x1021,
    PRIV_LEVEL_READONLY = 0x1011,
    PRIV_LEVEL_LINK_FW = 0xFFFFFFFFu,
    PRIV_LEVEL_LINK_REV = 0x1021,
    PRIV_LEVEL_STATS = 0x1021,
    PRIV_LEVEL_TREEBRANCH = 0xFFFFFFFFu,
    PRIV_LEVEL_TREETOP = 0,
    PRIV_REQUEST_LEVEL = 0xFFFFFFFFu,
};

// Four bytes, little-endian and unaligned, as a field of stored user records.
class privilege {
public:
    // ---- construction ----
    privilege() : Level(0) {}
    explicit privilege(unsigned int level) : Level(level) {}
    // Comma-separated names, each optionally signed: "+" adds, "-" removes,
    // in order. Any unknown name gives no privileges at all (fails closed).
    explicit privilege(const ustring& names);

    // ---- text ----
    // The names of the set bits joined by ","; empty for no privileges. A
    // set holding the superuser bit but not every bit is written
    // "superuser" followed by "-name" for each named bit it lacks. Every set
    // that a text gives reads back as itself; bit 0x2 and the bits above the
    // named ones have no name, so other sets cannot be written exactly.
    ustring image() const;

    // ---- access ----
    uint32_t level() const { return Level; }
    bool isempty() const { return Level == 0; }
    void clr() { Level = 0; }
    void set(unsigned int level) { Level = level; }
    void add(unsigned int bits) { Level = Level | bits; }
    void add(const privilege& other) { Level = Level | other.Level; }
    privilege operator+(const privilege& other) const { return privilege(Level | other.Level); }
    bool operator==(const privilege& other) const { return Level == other.Level; }
    bool operator!=(const privilege& other) const { return Level != other.Level; }

    // ---- single rights (each true when its bit is set) ----
    bool isEnabled() const { return has(PRIV_ENABLED); }
    bool isParent() const { return has(PRIV_PARENT); }
    bool isSuperUser() const { return has(PRIV_SUPER_USER); }
    bool canCreate() const { return has(PRIV_CREATE); }
    bool canRead() const { return has(PRIV_READ); }
    bool canBackup() const { return has(PRIV_BACKUP); }
    bool canChgAccess() const { return has(PRIV_CHG_ACCESS); }
    bool canMove() const { return has(PRIV_MOVE); }
    bool canDelete() const { return has(PRIV_DELETE); }
    bool isMaintRead() const { return has(PRIV_MAINT_READ); }
    bool isMaintManage() const { return has(PRIV_MAINT_MANAGE); }
    bool isMaintSuperUser() const { return has(PRIV_MAINT_SUPER_USER); }
    bool noTicketRequired() const { return has(PRIV_NO_TICKET_REQUIRED); }
    bool ignoreACLS() const { return has(PRIV_IGNORE_ACLS); }
    bool canReadDir() const { return has(PRIV_READ_DIR); }

    static const privilege none;

    univuns Level;

    PN_POOLED_ALLOC(privilege)

private:
    bool has(uint32_t bit) const { return (Level & bit) != 0; }
};

static_assert(sizeof(privilege) == 4, "a privilege is one 32-bit field");
