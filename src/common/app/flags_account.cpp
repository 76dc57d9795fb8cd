/*
 * Registers the account options (credentials, server and catalog account paths, expiry, retention,
 * plug-in ID lists, backup type, app-consistent and seal state) into a flags_account set, and
 * converts three enumerated option kinds between their words and stored integers. After parsing,
 * verify_required_acnt_flags requires an ID and password and, when no account path was given,
 * builds one from the ID and marks it as set by the user. parse_pluginid_flags turns whichever
 * plug-in list was given, include or exclude, into a pluginidlist. Option errors go through the
 * owner's error(); the plug-in list checks report through usererror instead.
 */
#include "common/app/flags_account.h"

#include <cstring>

#include "common/app/clientflagclasses.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/records/acntid.h"
#include "common/storage/tappconsistenttype.h"
#include "common/storage/tbackuptype.h"
#include "common/storage/tsealstate.h"

namespace {

// Group bits, combined with | as in backup | replicate.
constexpr int common = flaginfo::common;
constexpr int account = flaginfo::account;
constexpr int backup = flaginfo::backup;
constexpr int replicate = flaginfo::replicate;

// The backup-type names in value order; only these exact texts are taken.
const char* const backuptypenames[] = {
    "unknown",       "incremental",         "differential",           "generic",
    "level0_full",   "incremental_full",    "differential_full",      "synthetic_full",
    "metadata",      "co_incremental",      "co_full",                "co_incremental_full",
    "co_incremental_co_full", "incremental_co_full",
};
// Ties the table length to the enumeration, so a name's index is its stored value.
static_assert(sizeof backuptypenames / sizeof backuptypenames[0] == tbackuptype::LAST_BTYPE + 1,
              "one name per backup type");

// What the error text offers: the types a user chooses from.
const char* const backuptypechoices =
    "incremental, differential, level0_full, incremental_full, differential_full, synthetic_full, co_incremental, "
    "co_full, co_incremental_full, co_incremental_co_full, incremental_co_full";

// Falls back to stderr when no message output exists.
void usererror(const ustring& text) {
    if (Out != nullptr)
        Out->msg(SEV_ERR, "%s", text.tostr());
    else
        fprintf(stderr, "%s\n", text.tostr());
}

}  // namespace

// ---- enumerated option classes -------------------------------------------------

bool bkuptypeflag::set(const char* value, uflags& owner) {
    // Exact, case-sensitive match; "level0_full" stores 4. "unknown", "generic" and "metadata" are
    // accepted too, although the choices text omits them.
    for (size_t i = 0; i < sizeof backuptypenames / sizeof backuptypenames[0]; ++i) {
        if (strcmp(value, backuptypenames[i]) == 0) {
            flag = static_cast<int>(i);
            return true;
        }
    }
    owner.error(
        ustring::sprintf("\"%s\" is not a valid backuptype flag.  Choices are \"%s\".", value, backuptypechoices));
    return false;
}

ustring bkuptypeflag::image() const {
    // Values outside 0..255 are shown as 255, so -1 prints the same as 255.
    const unsigned char raw = flag >= 0 && flag <= 255 ? static_cast<unsigned char>(flag) : 255;
    return tbackuptype(raw).image();
}

bool appconsistenttypeflag::set(const char* value, uflags& owner) {
    tappconsistenttype::atypes v;
    if (!tappconsistenttype::str2type(ustring(value), v)) {
        owner.error(ustring::sprintf("\"%s\" is not a valid app-consistent flag.  Choices are \"%s\".", value,
                                     tappconsistenttype::alltype().tostr()));
        return false;
    }
    flag = v;
    return true;
}

ustring appconsistenttypeflag::image() const {
    // Same clamping to 255 as for the backup type.
    return tappconsistenttype::image(static_cast<tappconsistenttype::atypes>(flag >= 0 && flag <= 255 ? flag : 255));
}

bool sealstatetypeflag::set(const char* value, uflags& owner) {
    tsealstate::sealstate v;
    if (!tsealstate::str2type(ustring(value), v)) {
        owner.error(ustring::sprintf("\"%s\" is not a valid sealstate flag.  Choices are \"%s\".", value,
                                     tsealstate::alltype().tostr()));
        return false;
    }
    flag = v;
    return true;
}

ustring sealstatetypeflag::image() const {
    return tsealstate::image(static_cast<tsealstate::sealstate>(flag >= 0 && flag <= 255 ? flag : 255));
}

// ---- the option set ----------------------------------------------------------------

namespace {

// Registers one option for every tool with its unit word, operation groups
// (0: without facts) and aliases.
void enteraccount(flags_account& f, baseflag* flag, const char* units, int groups, std::initializer_list<const char*> aliases) {
    // Units are set before entering. Groups 0 registers the option without group or tool facts,
    // and the aliases are added last.
    flag->units = ustring(units);
    if (groups != 0)
        f.uflags_ext::enter(flag, ustring(), groups, uapp::tool_all);
    else
        f.uflags_ext::enter(flag, ustring());
    for (const char* a : aliases) f.enter_alias(flag, ustring(a));
}

}  // namespace

flags_account::flags_account() {
    // The numbers after each description are help levels: 2 for common options, higher for the
    // catalog and internal ones.
    enteraccount(*this, new stringflag(id, "id", "Specify the authentication user ID.", 2, ""), "USER@DOMAIN/HOMEACNT",
        account, {});
    enteraccount(*this,
        new hiddenstringflag(ap, "password", "Specify the authentication password for the Plenor users.", 2, ""),
        "PSWD", account, {"ap", "pswd"});
    enteraccount(*this, new stringflag(path, "account", "Specify the Plenor server account path.", 2, ""), "PATH", account,
        {"path", "acnt"});
    enteraccount(*this, new stringflag(catalog_user, "catalog-user", "Specify the catalog authentication user ID.", 30, ""),
        "NAME", account, {});
    enteraccount(*this,
        new hiddenstringflag(catalog_password, "catalog-password", "Specify the catalog authentication password.",
                             30, ""),
        "PSWD", account, {});
    enteraccount(*this, new stringflag(catalog_path, "catalog-path", "Specify the catalog server account path.", 30, ""),
        "PATH", account, {});
    // The name "expires" selects the day-count branch of periodflag::set.
    enteraccount(*this,
        new periodflag(expires, "expires",
                       "Backup expiration date as a number of days (N or DAYS=N), weeks (WEEKS=N), months "
                       "(MONTHS=N), years (YEARS=N), or an absolute timestamp from the date the backup finishes.",
                       2, 0),
        "DAYS or TIMESTAMP or STRING", backup | replicate, {});
    enteraccount(*this,
        new listflag(retentiontype, "retention-type",
                     "Specify a retention type: none, daily, weekly, monthly, or yearly.", true, 2, ""),
        "TYPE", backup | replicate, {"retentiontype"});
    enteraccount(*this, new listflag(pluginid_list, "pluginid-list", "Specify the Plenor plug-in ID list.", true, 2, ""),
        "STRING", common, {"pluginids"});
    enteraccount(*this,
        new listflag(exclude_pluginid_list, "exclude-pluginid-list",
                     "Excludes backups originally taken with one or more plug-ins listed in STRING.", true, 2, ""),
        "STRING", common, {"excludepluginids"});
    // Registered without groups, like any option passed groups 0.
    enteraccount(*this, new intflag(acntver, "acntver", "Accounting system version.", 24, 0, 0, 0), "N", 0, {});
    enteraccount(*this,
        new bkuptypeflag(backuptype, "backup-type",
                         "Specify the backup type. Values for TYPE are incremental, differential, level0_full, "
                         "incremental_full, differential_full, synthetic_full, metadata, co_incremental, co_full, "
                         "co_incremental_full, co_incremental_co_full or incremental_co_full.",
                         2, tbackuptype::t_unknown),
        "TYPE", common, {});
    enteraccount(*this,
        new appconsistenttypeflag(app_consistent, "app-consistent",
                                  "app-consistent status for backup. Values for TYPE are not_available, unknown, "
                                  "app, file, crash",
                                  20, tappconsistenttype::not_available),
        "TYPE", backup, {});
    enteraccount(*this,
        new sealstatetypeflag(seal_state, "seal-state",
                              "seal state for backup. Values for TYPE are complete, inprogress.", 20,
                              tsealstate::COMPLETE),
        "TYPE", backup, {});
}

flags_account::~flags_account() = default;

bool flags_account::verify_required_acnt_flags() {
    if (id.isempty() || ap.isempty()) {
        debug::msg("flags_account::verify_required_acnt_flags - missing id or ap flag");
        return false;
    }
    // An explicit account path makes extraction unnecessary.
    if (!path.isempty()) return true;
    ustring user, dom, home;
    acntid(id).extract(user, dom, home);
    debug::msg("flags_account::verify_required_acnt_flags - extracted id=\"%s\", domain=\"%s\", account=\"%s\"",
               user.tostr(), dom.tostr(), home.tostr());
    // "default" domain and "/" home carry no account, so they are treated as empty.
    if (strcmp(dom.tostr(), "default") == 0) dom = ustring();
    if (strcmp(home.tostr(), "/") == 0) home = ustring();
    if (dom.isempty() && home.isempty()) {
        debug::msg("flags_account::verify_required_acnt_flags - missing account flag");
        return false;
    }
    // Plain concatenation: domain "corp" and home "/sales" give "corp/sales". "acnt" is then
    // marked as if the user had set it.
    path = dom + home;
    make_flag_explicit(ustring("acnt"));
    debug::msg("flags_account::verify_required_acnt_flags - new ID and Account flag values: --id=%s, --acnt=%s",
               id.tostr(), path.tostr());
    return true;
}

bool flags_account::parse_pluginid_flags(pluginidlist& list) {
    // Cleared first, so on any return the list holds only this call's result. Both lists empty is
    // success with an empty list.
    list = pluginidlist();
    if (pluginid_list.isempty() && exclude_pluginid_list.isempty()) return true;
    if (!pluginid_list.isempty() && !exclude_pluginid_list.isempty()) {
        usererror(ustring("<8471>You may specify either exclude-pluginid-list or pluginid-list, but not both."));
        return false;
    }
    const bool excluded = !exclude_pluginid_list.isempty();
    // The flag tells the list whether the codes exclude or select plug-ins.
    list.enter_plugin_code(excluded ? exclude_pluginid_list : pluginid_list, excluded);
    if (!list.get_errors().isempty()) {
        usererror(ustring::sprintf("<7834>Plugin-id code list must be decimal values. (Error in: %s)",
                                   list.get_errors().tostr()));
        return false;
    }
    return true;
}
