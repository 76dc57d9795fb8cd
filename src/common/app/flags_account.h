// The account options: who logs in to the storage server (user id,
// password, account path), the catalog's login, when a backup expires, its
// retention types, which plug-ins' backups a browse or restore considers,
// and the backup's type, application consistency and seal state. The
// database plug-in's option set derives from this one, so its one global
// option object carries them.
//
// The passwords are secrets: every echo, listing and help line shows them
// masked.
//
// Threads: as every option set, filled by one thread before others read it.
#pragma once

#include <cstdint>

#include "common/app/client_config_flags.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"

// ---- enumerated option classes ---------------------------------------------
// Each holds the value of a storage-server value type in an int.

// A backup type, by its exact (case-sensitive) name.
class bkuptypeflag : public intflag {
public:
    bkuptypeflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
        : intflag(var, name, desc, helplevel, dflt, 0, 0) {}
    bool set(const char* value, uflags& owner) override;
    ustring image() const override;

    PN_POOLED_ALLOC(bkuptypeflag)
};

// An app-consistency type, letter case ignored.
class appconsistenttypeflag : public intflag {
public:
    appconsistenttypeflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
        : intflag(var, name, desc, helplevel, dflt, 0, 0) {}
    bool set(const char* value, uflags& owner) override;
    ustring image() const override;

    PN_POOLED_ALLOC(appconsistenttypeflag)
};

// A seal state, letter case ignored.
class sealstatetypeflag : public intflag {
public:
    sealstatetypeflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
        : intflag(var, name, desc, helplevel, dflt, 0, 0) {}
    bool set(const char* value, uflags& owner) override;
    ustring image() const override;

    PN_POOLED_ALLOC(sealstatetypeflag)
};

// ---- the option set ------------------------------------------------------------
class flags_account : public client_config_flags {
public:
    // ---- construction ----
    // The client options first, then the account options.
    flags_account();
    ~flags_account() override;

    // ---- checks ----
    // Needs an id and a password. Without an account path, completes it
    // from the id's domain and home account (and marks "acnt" as given);
    // false when the id names neither.
    bool verify_required_acnt_flags();
    // The plug-in filter the two plug-in id lists describe (empty: none);
    // false, with a user message, when both are given or a code is not
    // decimal.
    bool parse_pluginid_flags(pluginidlist& list);

    ustring id;
    ustring ap;
    ustring path;
    ustring catalog_user;
    ustring catalog_password;
    ustring catalog_path;
    uint64_t expires = 0;
    int acntver = 0;
    // No option of this set binds these three.
    ustring ad;
    ustring au;
    ustring domain;
    stringlist retentiontype;
    stringlist pluginid_list;
    stringlist exclude_pluginid_list;
    int backuptype = 0;
    int app_consistent = 0;
    int seal_state = 0;

private:
    PN_POOLED_ALLOC(flags_account)
};
