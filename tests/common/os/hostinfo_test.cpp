// Host facts: the program's path, measured figures and their text and XML
// forms, and process facts from the process table.
#include "common/os/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "common/os/unixid.h"

namespace {

TEST(HostInfo, BinPathIsTheProgramFile) {
    char self[4096];
    // readlink does not add a terminating zero, so its length n builds the string.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string expect(self, static_cast<size_t>(n));
    // The argument is expected to make no difference: both calls return the link target of
    // /proc/self/exe.
    EXPECT_EQ(std::string(hostinfo::QueryBinPath(ustring("anything")).tostr()), expect);
    EXPECT_EQ(std::string(hostinfo::QueryBinPath(ustring()).tostr()), expect);
    EXPECT_EQ(expect[0], '/');
    EXPECT_FALSE(hostinfo::QuerySystemIsClient());
}

TEST(HostInfo, PhysicalRamTooSmallGivesTheDefault) {
    // The value is set only while h is built and reset to 0 right after, so other tests see 0; 8
    // is expected to fall back to 2048.
    hostinfo::physicalRAM = 8;
    const hostinfo h;
    hostinfo::physicalRAM = 0;
    EXPECT_EQ(h.totalmemory(), 2048);
    EXPECT_EQ(h.maxdatasize(), 2048);
    EXPECT_GE(h.numprocessors(), 1);
    EXPECT_GT(h.processorspeed(), 0);
    const ustring user = unixid::getuser(static_cast<unsigned>(geteuid()));
    // With no user name for the effective uid, osuser is expected to be "unknown".
    EXPECT_EQ(std::string(h.osuser().tostr()), user.isempty() ? "unknown" : user.tostr());
}

TEST(HostInfo, StreamFormRoundTrips) {
    const hostinfo h;
    std::stringstream s;
    h.streamto(s);
    const hostinfo back(s);
    EXPECT_EQ(back.processorspeed(), h.processorspeed());
    EXPECT_EQ(back.totalmemory(), h.totalmemory());
    EXPECT_EQ(back.numprocessors(), h.numprocessors());
    EXPECT_EQ(std::string(back.name().tostr()), h.name().tostr());
    EXPECT_EQ(std::string(back.osuser().tostr()), h.osuser().tostr());
    // The stream form is not expected to carry the data-size limit: the read-back object reports
    // 0.
    EXPECT_EQ(back.maxdatasize(), 0);
}

TEST(HostInfo, XmlFormsCarryTheFiveFacts) {
    const hostinfo h;
    xml_messagep m = h.xmlmess();
    // The message's command is "host", with memory, osuser, speed, numprocs and name as keys.
    EXPECT_EQ(std::string(m->getcommand().tostr()), "host");
    EXPECT_EQ(std::string(m->lookup(ustring("memory")).tostr()), std::to_string(h.totalmemory()));
    EXPECT_EQ(std::string(m->lookup(ustring("osuser")).tostr()), h.osuser().tostr());
    EXPECT_TRUE(m->defined(ustring("speed")));
    EXPECT_TRUE(m->defined(ustring("numprocs")));
    EXPECT_TRUE(m->defined(ustring("name")));
}

TEST(ProcInfo, ProcessTableFacts) {
    const kelto_procinfo init(1);
    EXPECT_EQ(init.pid, 1);
    const std::string name = init.name.tostr();
    ASSERT_GE(name.size(), 2u);
    // The name field keeps its parentheses, as in field 2 of the /proc stat line.
    EXPECT_EQ(name.front(), '(');
    EXPECT_EQ(name.back(), ')');

    const kelto_procinfo me;
    EXPECT_EQ(me.pid, getpid());
    EXPECT_GT(me.vmsize_mb, 0);

    // An unused pid yields pid 0, an empty name and starttime 0.
    const kelto_procinfo missing(999999999);
    EXPECT_EQ(missing.pid, 0);
    EXPECT_TRUE(missing.name.isempty());
    EXPECT_EQ(missing.starttime, 0u);
}

TEST(ProcInfo, ABlankInTheNameSpoilsTheLine) {
    // Fields 3 onward of a stat line: the 20th after the name is starttime 12345 and the next is
    // the size 10485760 bytes, which gives vmsize_mb 10 (10485760 / 1048576).
    const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12345 10485760 100";
    kelto_procinfo p(999999999);
    EXPECT_TRUE(p.readstat(42, ("42 (ok)" + tail).c_str()));
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(std::string(p.name.tostr()), "(ok)");
    EXPECT_EQ(p.starttime, 12345u);
    EXPECT_EQ(p.vmsize_mb, 10);
    kelto_procinfo q(999999999);
    // The blank inside the name splits it, so the fields shift and the line is refused, with pid
    // set to 0; an empty line is refused too.
    EXPECT_FALSE(q.readstat(43, ("43 (a b)" + tail).c_str()));
    EXPECT_EQ(q.pid, 0);
    EXPECT_FALSE(q.readstat(43, ""));
}

}  // namespace
