// The client option set: defaults, aliases, ranges, environment values and
// the debug words.
#include "common/app/client_config_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/net/sock.h"
#include "common/os/hostinfo.h"

namespace {

// Exposes single-word parsing and records errors in place of ending the process.
class testset : public client_config_flags {
public:
    testset() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(text.tostr()); }
    bool word(const char* w) { return parse(ustring(w), ustring(), false); }
    std::vector<std::string> errors;
};

}  // namespace

TEST(ClientConfigFlags, Defaults) {
    // The environment would override the default port, so it is cleared first.
    unsetenv("HFSPORT");
    testset f;
    EXPECT_EQ(f.hfsport, 27000);
    EXPECT_EQ(f.agentlistenport, 28002);
    EXPECT_EQ(f.agentlocalport, 0);
    EXPECT_EQ(f.tezport, 28001);
    EXPECT_STREQ(f.encrypt.tostr(), "proprietary");
    EXPECT_STREQ(f.encrypt_strength.tostr(), "medium");
    EXPECT_EQ(f.restoreoption, client_config_flags::restore_none);
    EXPECT_EQ(f.dataview, client_config_flags::view_invalid);
    EXPECT_EQ(f.destination_data, client_config_flags::same_destination);
    EXPECT_EQ(f.rotatelogcount, 10);
    EXPECT_EQ(f.adhoc_timeoutsecs, 180);
    EXPECT_EQ(f.ctlcallport, 28002);
    EXPECT_EQ(f.max_ctl_connect_attempts, 1);
    EXPECT_EQ(f.ctl_reconnect_interval, 20);
    EXPECT_EQ(f.conntimeout, 5);
    EXPECT_EQ(f.maxstreams, 1);
    EXPECT_EQ(f.vsrmaxfiles, 1000);
    EXPECT_EQ(f.browse_filter_threshold_value, 10000);
    EXPECT_EQ(f.parallel_type, 1);
    EXPECT_STREQ(f.clientid.tostr(), "0");
    EXPECT_EQ(f.sessionid, 0u);
    EXPECT_TRUE(f.syslog);
    EXPECT_TRUE(f.tryagain);
    EXPECT_TRUE(f.fipsenable);
    EXPECT_TRUE(f.balance_connections);
    EXPECT_TRUE(f.send_adhoc_req);
    EXPECT_FALSE(f.plenoronly);
    EXPECT_EQ(f.show_helplevel, 9);
    EXPECT_EQ(f.tool, uapp::tool_none);
    EXPECT_TRUE(f.errors.empty());
}

TEST(ClientConfigFlags, AliasesAndRanges) {
    testset f;
    EXPECT_TRUE(f.word("--hfsaddr=srv1"));
    EXPECT_STREQ(f.hfsaddr.tostr(), "srv1");
    EXPECT_TRUE(f.word("--listenport=1234"));
    EXPECT_EQ(f.agentlistenport, 1234);
    f.word("-v");
    EXPECT_EQ(f.verbose, 1);
    EXPECT_TRUE(f.word("--logzone=utc"));
    EXPECT_EQ(f.logtimezone, utar_flags_enums::lz_utc);
    EXPECT_TRUE(f.word("--rotatelogcount=-1"));
    EXPECT_EQ(f.rotatelogcount, -1);
    ASSERT_TRUE(f.errors.empty());

    // Both values are out of range and are refused, leaving the defaults 0 and 1.
    f.word("--vsr-index=255");
    f.word("--max-streams=0");
    ASSERT_EQ(f.errors.size(), 2u);
    EXPECT_EQ(f.vsrindex, 0);
    EXPECT_EQ(f.maxstreams, 1);

    // Tool-specific options are in their own tool's list only.
    const auto has = [&f](int tool, const char* name) {
        f.tool_supported_flags.clear();
        for (baseflag* o : f.get_supported_flags(tool))
            if (o->name == ustring(name)) return true;
        return false;
    };
    EXPECT_TRUE(has(uapp::tool_exchglr, "browse_filter_threshold_value"));
    EXPECT_FALSE(has(uapp::tool_pnoracle, "browse_filter_threshold_value"));
    EXPECT_TRUE(has(uapp::tool_pntar, "localeoverride"));
    EXPECT_TRUE(has(uapp::tool_pnoracle, "flagfile"));
    EXPECT_FALSE(has(uapp::tool_pnoracle, "nagle"));
}

TEST(ClientConfigFlags, GlobalsAndEnvironment) {
    // Building the flags sets sock::nagle back to true and leaves debug word 3 alone until --x03.
    // --physicalram writes to hostinfo. All three globals are reset afterwards.
    sock::nagle = false;
    debug::xflag[3] = 7;
    setenv("HFSPORT", "29000", 1);
    {
        testset f;
        EXPECT_EQ(f.hfsport, 29000);
        EXPECT_TRUE(sock::nagle);
        EXPECT_EQ(debug::xflag[3], 7);
        EXPECT_TRUE(f.word("--x03=9"));
        EXPECT_EQ(debug::xflag[3], 9);
        EXPECT_TRUE(f.word("--physicalram=64"));
        EXPECT_EQ(hostinfo::physicalRAM, 64);
    }
    unsetenv("HFSPORT");
    debug::xflag[3] = 0;
    hostinfo::physicalRAM = 0;
}

TEST(ClientConfigFlagsDeathTest, BadEnvironmentValueEnds) {
    setenv("HFSPORT", "abc", 1);
    // A plain client_config_flags keeps exiting on error, so a bad environment value ends the
    // process with 152 during construction.
    EXPECT_EXIT({ client_config_flags f; }, ::testing::ExitedWithCode(152),
                "Value .abc. is not a valid number for .hfsport. flag\\.");
    unsetenv("HFSPORT");
}

TEST(ClientConfigFlags, FractionValues) {
    // Traced: a negative value divides the second argument (10/3 gives 3, 100/4 gives 25). The
    // quotient is capped by a nonzero fourth argument (25 becomes 10) and raised to the third
    // (100/200 = 0 becomes 1). Zero gives the third argument, and a positive value passes through
    // unchanged.
    EXPECT_EQ(client_config_flags::fracflag(-3, 10, 0, 0), 3);
    EXPECT_EQ(client_config_flags::fracflag(0, 10, 2, 0), 2);
    EXPECT_EQ(client_config_flags::fracflag(8, 5, 1, 3), 8);
    EXPECT_EQ(client_config_flags::fracflag(-4, 100, 1, 0), 25);
    EXPECT_EQ(client_config_flags::fracflag(-4, 100, 1, 10), 10);
    EXPECT_EQ(client_config_flags::fracflag(-200, 100, 1, 10), 1);
}
