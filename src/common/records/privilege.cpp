// Privilege names both ways.
#include "common/records/privilege.h"

#include "common/strings/stringlist.h"

const privilege privilege::none;

namespace {

struct privname {
    const char* name;
    uint32_t mask;
};

// Names the constructor reads, in the order they are tried.
const privname readnames[] = {
    {"admin", PRIV_LEVEL_ADMIN},
    {"backuponly", PRIV_LEVEL_MACHINE},
    {"readonly", PRIV_LEVEL_READONLY},
    {"enabled", PRIV_ENABLED},
    {"create", PRIV_CREATE},
    {"read", PRIV_READ},
    {"backup", PRIV_BACKUP},
    {"access", PRIV_CHG_ACCESS},
    {"move", PRIV_MOVE},
    {"delete", PRIV_DELETE},
    {"maint", PRIV_MAINT_READ},
    {"manage", PRIV_MAINT_MANAGE},
    {"fullmanage", PRIV_MAINT_SUPER_USER},
    {"noticketrequired", PRIV_NO_TICKET_REQUIRED},
    {"superuser", PRIV_LEVEL_SUPER_USER},
    {"ignoreacls", PRIV_IGNORE_ACLS},
    {"readdir", PRIV_READ_DIR},
    {"tqlogin", PRIV_TQLOGIN},
    {"opt1", PRIV_OPT1},
    {"opt2", PRIV_OPT2},
};

// Single bits in the order image() writes them.
const privname imagenames[] = {
    {"enabled", PRIV_ENABLED},
    {"create", PRIV_CREATE},
    {"read", PRIV_READ},
    {"backup", PRIV_BACKUP},
    {"access", PRIV_CHG_ACCESS},
    {"move", PRIV_MOVE},
    {"delete", PRIV_DELETE},
    {"maint", PRIV_MAINT_READ},
    {"manage", PRIV_MAINT_MANAGE},
    {"fullmanage", PRIV_MAINT_SUPER_USER},
    {"noticketrequired", PRIV_NO_TICKET_REQUIRED},
    {"superuser", PRIV_SUPER_USER},
    {"ignoreacls", PRIV_IGNORE_ACLS},
    {"readdir", PRIV_READ_DIR},
    {"tqlogin", PRIV_TQLOGIN},
    {"opt1", PRIV_OPT1},
    {"opt2", PRIV_OPT2},
};

}  // namespace

privilege::privilege(const ustring& names) : Level(0) {
    stringlist items = names.split(',');
    uint32_t running = 0;
    for (int i = 0; i < items.size(); ++i) {
        ustring name = items[i];
        bool remove = false;
        if (name.first() == '-') {
            remove = true;
            name = name.substr(1);
        } else if (name.first() == '+') {
            name = name.substr(1);
        }
        const privname* hit = nullptr;
        for (const privname& p : readnames)
            if (name == ustring(p.name)) {
                hit = &p;
                break;
            }
        if (hit == nullptr)
            return;
        if (remove)
            running &= ~hit->mask;
        else
            running |= hit->mask;
    }
    Level = running;
}

ustring privilege::image() const {
    ustring out;
    // "superuser" reads back as every bit: a set that holds its bit but not
    // all bits says which named bits it lacks, so that it reads back as
    // itself instead of widening.
    if ((Level & PRIV_SUPER_USER) != 0 && Level != PRIV_LEVEL_SUPER_USER) {
        out = "superuser";
        for (const privname& p : imagenames)
            if ((Level & p.mask) == 0)
                out = out + ",-" + p.name;
        return out;
    }
    for (const privname& p : imagenames)
        if (Level & p.mask)
            out = out.isempty() ? ustring(p.name) : out + "," + p.name;
    return out;
}
