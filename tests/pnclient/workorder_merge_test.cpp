// Writing work orders into messages: replacing and merging sections under
// the three modes, attributes, masking, and moving password flags out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pnclient/workorder.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using wo = workorder;

// Builds a control message from XML text; invalid text fails the test without stopping it, and the
// text is printed with the failure.
ctl_messagep message(const std::string& text) {
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// name=value per child ("?" for an absent value).
std::vector<std::string> flags_of(const xml_messagep& section) {
    std::vector<std::string> out;
    for (const xml_messagep& c : section->children)
        out.push_back(str(c->getstring(ustring("name"))) + "=" +
                      (c->defined(ustring("value")) ? str(c->getstring(ustring("value"))) : "?"));
    return out;
}

// Element names of the direct children, in order; used to see whether a section was rewritten
// where it stood or moved behind cmd.
std::vector<std::string> child_names(const xml_messagep& x) {
    std::vector<std::string> out;
    for (const xml_messagep& c : x->children) out.push_back(str(c->getcommand()));
    return out;
}

// The work order's own message: wid Wmine, ticket t and directives a=1, b=2, the values the merge
// tests look for in the result.
const char* const mine =
    "<snapup wid=\"Wmine\" ticket=\"t\"><directives><flag name=\"a\" value=\"1\"/><flag name=\"b\" value=\"2\"/>"
    "</directives></snapup>";

// Base messages put cmd after directives, so where directives ends up shows how each mode wrote
// the section.
ctl_messagep base_with(const std::string& directives) {
    return message("<snapup wid=\"Wbase\"><directives>" + directives + "</directives><cmd>--x</cmd></snapup>");
}

}  // namespace

// USE_MINE drops the base's directives, with its c=3, and appends the work order's copy, so the
// children go from directives, cmd to cmd, directives.
TEST(WorkorderMerge, UseMineReplacesAndMovesToTheEnd) {
    wo w(message(mine));
    ctl_messagep base = base_with("<flag name=\"c\" value=\"3\"/>");
    ctl_messagep out = w.create_workorder(base, false, wo::mergetype::USE_MINE);
    // Same pointer: the base message is edited in place and returned rather than copied.
    EXPECT_EQ(out, base);
    EXPECT_EQ(child_names(out->mess), (std::vector<std::string>{"cmd", "directives"}));
    EXPECT_EQ(flags_of(out->mess->children[1]), (std::vector<std::string>{"a=1", "b=2"}));
    // Deep copies: the work order's own elements are untouched.
    EXPECT_NE(out->mess->children[1], w.get_section(wo::directives));
    // The base's wid Wbase survives over Wmine, while the ticket, which the base lacks, is filled
    // in from the work order.
    EXPECT_EQ(str(out->mess->getstring(ustring("wid"))), "Wbase");
    EXPECT_EQ(str(out->mess->getstring(ustring("ticket"))), "t");
}

TEST(WorkorderMerge, ItemByItem) {
    struct row {
        const char* name;
        wo::mergetype::merge_t mode;
        const char* base;
        std::vector<std::string> result;
    };
    // Mine's items always follow what stays of the base. With MERGE_PREFER_MINE a base item goes
    // only when it equals one of mine, as a=1 in row three does; A=9 in row two is not equal to
    // a=1, so both stay. With MERGE_PREFER_BASE the base's a=9 wins over mine's a=1, which is
    // dropped, and b=2 is still appended.
    const std::vector<row> rows = {
        {"prefer mine, new names appended", wo::mergetype::MERGE_PREFER_MINE, "<flag name=\"c\" value=\"3\"/>",
         {"c=3", "a=1", "b=2"}},
        {"prefer mine, other value stays in front", wo::mergetype::MERGE_PREFER_MINE,
         "<flag name=\"A\" value=\"9\"/><flag name=\"c\" value=\"3\"/>", {"A=9", "c=3", "a=1", "b=2"}},
        {"prefer mine, identical one replaced", wo::mergetype::MERGE_PREFER_MINE,
         "<flag name=\"a\" value=\"1\"/><flag name=\"c\" value=\"3\"/>", {"c=3", "a=1", "b=2"}},
        {"prefer base, same name dropped", wo::mergetype::MERGE_PREFER_BASE,
         "<flag name=\"a\" value=\"9\"/><flag name=\"c\" value=\"3\"/>", {"a=9", "c=3", "b=2"}},
    };
    for (const row& r : rows) {
        wo w(message(mine));
        ctl_messagep out = w.create_workorder(base_with(r.base), false, r.mode);
        // Both merge modes edit directives where it stands, so unlike USE_MINE the order stays
        // directives, cmd.
        EXPECT_EQ(child_names(out->mess), (std::vector<std::string>{"directives", "cmd"})) << r.name;
        EXPECT_EQ(flags_of(out->mess->children[0]), r.result) << r.name;
    }
}

TEST(WorkorderMerge, NamelessItemAppendedWithTrace) {
    // An item without a name cannot be matched, so mine's copy is appended beside the identical
    // base item instead of replacing it; =1 shows the absent name read back as empty.
    wo w(message("<snapup><directives><flag value=\"1\"/></directives></snapup>"));
    // Collects trace output while it lives, so the message below can be searched.
    tracecapture trace;
    ctl_messagep out = w.create_workorder(base_with("<flag value=\"1\"/>"), false, wo::mergetype::MERGE_PREFER_MINE);
    EXPECT_EQ(flags_of(out->mess->children[0]), (std::vector<std::string>{"=1", "=1"}));
    EXPECT_TRUE(trace.has("asked to merge item with no name, adding it without checking for dup:\n<flag"))
        << trace.text();
}

// With masking on, the password-typed flags p and bp both show ****, whether the type is written
// PASSWORD or password; plain q=v is copied as is.
TEST(WorkorderMerge, MaskingWhileWriting) {
    const char* pw = "<snapup><directives><flag name=\"p\" value=\"s\" type=\"PASSWORD\"/>"
                     "<flag name=\"q\" value=\"v\"/></directives></snapup>";
    {
        wo w(message(pw));
        ctl_messagep out =
            w.create_workorder(base_with("<flag name=\"bp\" value=\"bs\" type=\"password\"/>"), true,
                               wo::mergetype::MERGE_PREFER_MINE);
        EXPECT_EQ(flags_of(out->mess->children[0]), (std::vector<std::string>{"bp=****", "p=****", "q=v"}));
        // The work order keeps its values.
        EXPECT_EQ(flags_of(w.get_section(wo::directives)), (std::vector<std::string>{"p=s", "q=v"}));
    }
    // Under USE_MINE the base's bp goes with the replaced section, and mine's p is still masked in
    // the copy.
    wo w(message(pw));
    ctl_messagep out = w.create_workorder(base_with("<flag name=\"bp\" value=\"bs\" type=\"password\"/>"), true,
                                          wo::mergetype::USE_MINE);
    EXPECT_EQ(flags_of(out->mess->children[1]), (std::vector<std::string>{"p=****", "q=v"}));
}

// With no base a fresh message of the work order's kind is made, holding directives before the
// free-form section added here, with its wid taken from the work order.
TEST(WorkorderMerge, NullBaseMakesAMessageOfTheKind) {
    wo w(message(mine));
    w.addflag(wo::freeform, ustring("f"), ustring("1"), 0, ustring(""));
    ctl_messagep out = w.create_workorder(ctl_messagep(), false, wo::mergetype::USE_MINE);
    ASSERT_FALSE(out.isnull());
    EXPECT_EQ(out->gettype().ty, ctl_message::type::snapup);
    EXPECT_EQ(child_names(out->mess), (std::vector<std::string>{"directives", "free-form"}));
    EXPECT_EQ(str(out->mess->getstring(ustring("wid"))), "Wmine");

    // A work order built without a message has nothing to write, so the result is null.
    wo nothing{ctl_messagep()};
    EXPECT_TRUE(nothing.create_workorder(ctl_messagep(), false, wo::mergetype::USE_MINE).isnull());
}

// Writing a work order back into its own message with USE_MINE leaves the serialized text
// unchanged, and reading the result gives the same flags.
TEST(WorkorderMerge, OwnMessageAsBaseRoundTrips) {
    ctl_messagep m = message(mine);
    wo w(m);
    const std::string before = str(m->mess->simage(ustring(""), false));
    ctl_messagep out = w.create_workorder(m, false, wo::mergetype::USE_MINE);
    EXPECT_EQ(str(out->mess->simage(ustring(""), false)), before);
    wo again(out);
    EXPECT_EQ(flags_of(again.get_section(wo::directives)), (std::vector<std::string>{"a=1", "b=2"}));
}

// Password-typed flags come out in the order directives then agent_directives, though
// agent_directives comes first in the message; the type matches in any case and the ticket is
// cleared.
TEST(WorkorderPasswords, MovedOutDirectivesFirstAndTicketCleared) {
    ctl_messagep m = message(
        "<snapup ticket=\"secret\"><agent_directives><flag name=\"x\" value=\"1\"/>"
        "<flag name=\"ap\" value=\"s2\" type=\"password\"/></agent_directives>"
        "<directives><flag name=\"p1\" value=\"s1\" type=\"PASSWORD\"/><flag name=\"y\" value=\"2\"/>"
        "<flag name=\"p3\" value=\"s3\" type=\"password\"/></directives></snapup>");
    wo w(m);
    ortle::vector<xml_messagep> passwords;
    // With no list, both sections holding passwords here are searched.
    w.remove_passwords(passwords, nullptr);
    std::vector<std::string> moved;
    for (const xml_messagep& p : passwords) moved.push_back(str(p->getstring(ustring("name"))));
    EXPECT_EQ(moved, (std::vector<std::string>{"p1", "p3", "ap"}));
    EXPECT_EQ(flags_of(w.get_section(wo::directives)), std::vector<std::string>{"y=2"});
    EXPECT_EQ(flags_of(w.get_section(wo::agent_directives)), std::vector<std::string>{"x=1"});
    // The sections are the message's own: it has lost them too.
    EXPECT_EQ(str(m->mess->simage(ustring(""), false)).find("s1"), std::string::npos);
    EXPECT_EQ(str(m->get_ticket()), "");

    // Only the listed sections.
    ctl_messagep m2 = message(
        "<snapup><free-form><flag name=\"p\" value=\"s\" type=\"password\"/></free-form>"
        "<directives><flag name=\"q\" value=\"t\" type=\"password\"/></directives></snapup>");
    wo w2(m2);
    // Only free-form and cmd are searched, so q in directives keeps its password and just p is
    // moved.
    std::vector<const wo::flags_section*> only = {&wo::freeform, &wo::cmd};
    ortle::vector<xml_messagep> got;
    w2.remove_passwords(got, &only);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(flags_of(w2.get_section(wo::directives)), std::vector<std::string>{"q=t"});
}

// matchesAttrs with false compares attribute values ignoring case and with true exactly; the
// element name Flag matches flag either way.
TEST(WorkorderPasswords, PredicatesIgnoreCase) {
    xml_messagep e(new xml_message(ustring("Flag")));
    e->enter(ustring("name"), ustring("A"));
    e->enter(ustring("type"), ustring("x"));
    assoc byname;
    byname.enter(ustring("name"), ustring("a"));
    EXPECT_TRUE(isElementWithAttrs(ustring("flag"), matchesAttrs(byname, false))(e));
    EXPECT_FALSE(isElementWithAttrs(ustring("flag"), matchesAttrs(byname, true))(e));
    EXPECT_TRUE(matchesAttrs(e, true)(e));
    // A null element matches nothing, even against the same attributes.
    EXPECT_FALSE(matchesAttrs(e, true)(xml_messagep()));
    // inverseFunc negates the predicate: e is not a path element, so the result is true.
    EXPECT_TRUE(inverseFunc<isElement>(isElement(ustring("path")))(e));
}
