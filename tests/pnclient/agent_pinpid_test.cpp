// The agent's registry of plug-in descriptions: its empty start and the
// references it gives back.
#include "pnclient/agent_pinpid.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(AgentPinpid, BuiltEmpty) {
    agent_pinpid reg;
    EXPECT_TRUE(reg.pininfo.empty());
    EXPECT_GE(reg.pininfo.capacity(), 1u);
    EXPECT_EQ(reg.pidnameinfo.size(), 0u);
    EXPECT_EQ(reg.pidinfo.size(), 0u);
    EXPECT_TRUE(reg.registered_pluginlist.isnull());
}

TEST(AgentPinpid, DestructionDropsOneReferenceOfEachDescriptionHeld) {
    pinpid_xmlp a(new pinpid_xml(pinpid_xml::elem(pinpid_xml::elem::plugin)));
    pinpid_xmlp b(new pinpid_xml(pinpid_xml::elem(pinpid_xml::elem::plugin_description)));
    {
        auto reg = std::make_unique<agent_pinpid>();
        reg->pininfo.push_back(a);
        reg->pininfo.push_back(b);
        reg->pidnameinfo.enter(ustring("a"), a);
        reg->pidinfo.enter(pidtype(ustring("Engine"), 1003), a);
        reg->registered_pluginlist = b->to_xmlp();
        EXPECT_EQ(a->getrefcount(), 4);
        EXPECT_EQ(b->getrefcount(), 2);
        // Plug-in ids match as their operator== says: the name in any case.
        EXPECT_EQ(reg->pidinfo.lookup(pidtype(ustring("ENGINE"), 1003)), a);
        EXPECT_TRUE(reg->pidinfo.lookup(pidtype(ustring("Engine"), 1004)).isnull());
    }
    EXPECT_EQ(a->getrefcount(), 1);
    EXPECT_EQ(b->getrefcount(), 1);
}

}  // namespace
