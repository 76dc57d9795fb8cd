// Argument lists: the option form with its literal quotes, masked images
// that never show a secret or its length, the executable name, and lists
// put in front of or behind others with their masks.
#include "pnclient/arglist.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/tracecapture.h"

namespace {

// Converts through tostr so that EXPECT_EQ compares, and prints on failure, plain std::string
// values.
std::string str(const ustring& s) { return std::string(s.tostr()); }

// Collects the stored, unmasked entries in order; operator[] takes an int, hence the cast of the
// unsigned index.
std::vector<std::string> plain(const arglist& a) {
    std::vector<std::string> out;
    for (unsigned int i = 0; i < a.size(); ++i) out.push_back(str(a[static_cast<int>(i)]));
    return out;
}

// In every case below the mask is these sixteen stars whatever the hidden length, so "pw" and
// "topsecret" mask alike and the image gives away no length.
const std::string stars = "****************";

// ---- one argument: stored form and masked form ------------------------------------

struct argcase {
    // Also names the instance through the generator lambda and PrintTo, so it may hold only
    // letters, digits and underscores.
    const char* name;
    // Makes one call on a fresh list; its return value must equal result.
    std::function<bool(arglist&)> add;
    bool result;
    const char* stored;  // null: nothing added
    // Expected from get(0, true) and from the masked image; unused when stored is null.
    std::string masked;
};

// Found by argument-dependent lookup, so a failing case is reported by its name rather than as raw
// bytes.
void PrintTo(const argcase& c, std::ostream* os) { *os << c.name; }

class ArglistOne : public testing::TestWithParam<argcase> {};

TEST_P(ArglistOne, StoredAndMasked) {
    const argcase& c = GetParam();
    arglist a;
    // A refused call must both return false and leave the list empty with masking still off.
    EXPECT_EQ(c.add(a), c.result);
    if (c.stored == nullptr) {
        EXPECT_EQ(a.size(), 0u);
        EXPECT_FALSE(a.is_masking());
        return;
    }
    // ASSERT rather than EXPECT, as the reads below index entry 0.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(str(a[0]), c.stored);
    EXPECT_EQ(str(a.get(0, false)), c.stored);
    EXPECT_EQ(str(a.get(0, true)), c.masked);
    // With one entry the image has no separator, so it equals that entry in either form.
    EXPECT_EQ(str(a.image(' ', true)), c.masked);
    EXPECT_EQ(str(a.image(' ', false)), c.stored);
}

// The last argument makes each case name the suffix of its instance, e.g.
// Cases/ArglistOne.StoredAndMasked/hidden_value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArglistOne,
    testing::Values(
        argcase{"bare_flag", [](arglist& a) { return a.flag(ustring("verbose")); }, true, "--verbose", "--verbose"},
        argcase{"int_flag", [](arglist& a) { return a.flag(ustring("name"), 7); }, true, "--name=\"7\"",
                "--name=\"7\""},
        argcase{"shown_value", [](arglist& a) { return a.flag(ustring("id"), ustring("u1"), false, false); }, true,
                "--id=\"u1\"", "--id=\"u1\""},
        argcase{"hidden_value", [](arglist& a) { return a.flag(ustring("name"), ustring("s3cr3t"), false, true); },
                true, "--name=\"s3cr3t\"", "--name=\"" + stars + "\""},
        // Nothing is escaped: the receiving parser strips one enclosing pair.
        argcase{"value_kept_literal", [](arglist& a) { return a.flag(ustring("x"), ustring("a \"b\""), false, false); },
                true, "--x=\"a \"b\"\"", "--x=\"a \"b\"\""},
        argcase{"empty_value_refused", [](arglist& a) { return a.flag(ustring("x"), ustring(), false, true); }, false,
                nullptr, ""},
        argcase{"empty_value_allowed", [](arglist& a) { return a.flag(ustring("x"), ustring(), true, true); }, true,
                "--x", "--x"},
        argcase{"quoted_param_masked", [](arglist& a) { return a.param(ustring("pw"), true, 0); }, true, "\"pw\"",
                "\"" + stars + "\""},
        argcase{"bare_param_masked", [](arglist& a) { return a.param(ustring("pw"), false, 0); }, true, "pw", stars},
        argcase{"param_masked_inside", [](arglist& a) { return a.param(ustring("user/pw"), false, 5); }, true,
                "user/pw", "user/" + stars},
        argcase{"quoted_param_masked_inside", [](arglist& a) { return a.param(ustring("user/pw"), true, 5); },
                true, "\"user/pw\"", "\"user/" + stars + "\""},
        argcase{"single_quote_closed", [](arglist& a) { return a.param(ustring("'pw'"), false, 1); }, true, "'pw'",
                "'" + stars + "'"},
        argcase{"param_mask_negative", [](arglist& a) { return a.param(ustring("pw"), false, -1); }, true, "pw",
                "pw"},
        argcase{"empty_param", [](arglist& a) { return a.param(ustring(), true, 0); }, false, nullptr, ""},
        argcase{"preformated", [](arglist& a) { return a.preformated(ustring("-x=\"1\"")); }, true, "-x=\"1\"",
                "-x=\"1\""},
        argcase{"empty_preformated", [](arglist& a) { return a.preformated(ustring()); }, false, nullptr, ""}),
    [](const testing::TestParamInfo<argcase>& i) { return std::string(i.param.name); });

// ---- whole lines ----------------------------------------------------------------

TEST(Arglist, MaskedImageHidesOnlyHiddenParts) {
    // Only the hidden flag switches masking on; once it is on, the mask placed beyond the end of
    // "file" keeps the whole word and appends stars.
    arglist a;
    a.exename(ustring("pntar"));
    a.flag(ustring("id"), ustring("user"), false, false);
    a.flag(ustring("ap"), ustring("topsecret"), false, true);
    a.param(ustring("file"), false, 99);  // beyond its end: whole word, then stars
    EXPECT_EQ(str(a.image(' ', false)), "pntar --id=\"user\" --ap=\"topsecret\" file");
    EXPECT_EQ(str(a.image(' ', true)), "pntar --id=\"user\" --ap=\"" + stars + "\" file" + stars);
    // With another separator the secret still never shows.
    EXPECT_EQ(str(a.image(',', true)).find("topsecret"), std::string::npos);
}

// No hidden flag and no mask that falls inside its word, so masked and plain images are equal; an
// empty list images to the empty string.
TEST(Arglist, UnhiddenListImagesAlike) {
    arglist a;
    a.flag(ustring("a"));
    a.flag(ustring("b"), 3);
    a.param(ustring("c d"), true, -1);
    a.param(ustring("pw"), false, 9);  // a mask beyond the end switches nothing on
    EXPECT_FALSE(a.is_masking());
    EXPECT_EQ(str(a.image(' ', true)), str(a.image(' ', false)));
    EXPECT_EQ(str(a.image(' ', true)), "--a --b=\"3\" \"c d\" pw");
    EXPECT_EQ(str(arglist().image(' ', true)), "");
}

// Indices before the start or past the end give an empty string and leave the list as it was.
TEST(Arglist, GetOutOfRangeIsEmpty) {
    arglist a;
    a.flag(ustring("a"), ustring("v"), false, true);
    EXPECT_EQ(str(a.get(-1, true)), "");
    EXPECT_EQ(str(a.get(1, false)), "");
    EXPECT_EQ(a.size(), 1u);
}

// Entries from a stringlist are kept as given; none counts as the executable name.
TEST(Arglist, FromStringListAndClear) {
    stringlist l;
    l.push_back(ustring("one"));
    l.push_back(ustring("two"));
    arglist a(l);
    EXPECT_EQ(plain(a), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(a.has_exe_name());
    a.flag(ustring("p"), ustring("x"), false, true);
    // clear empties the list and turns masking off, yet a later param with mask 0 switches it on
    // again and is starred whole.
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_FALSE(a.is_masking());
    a.param(ustring("z"), false, 0);
    EXPECT_EQ(str(a.get(0, true)), stars);
}

TEST(Arglist, ExecutableName) {
    arglist a;
    a.flag(ustring("x"));
    // exename puts the name in front of what is already there.
    EXPECT_TRUE(a.exename(ustring("/bin/Prog")));
    EXPECT_EQ(plain(a), (std::vector<std::string>{"/bin/Prog", "--x"}));
    // A name equal but for case is accepted without adding an entry.
    EXPECT_TRUE(a.exename(ustring("/BIN/prog")));  // same name, other case
    EXPECT_EQ(a.size(), 2u);
    // Created before the call so that the trace line it writes is captured.
    tracecapture t;
    // A different name is refused, still goes in front of the old one, and traces both names.
    EXPECT_FALSE(a.exename(ustring("/bin/other")));
    EXPECT_EQ(plain(a), (std::vector<std::string>{"/bin/other", "/bin/Prog", "--x"}));
    EXPECT_TRUE(t.has("arglist::exename multiple non-matching exenames /bin/Prog vs /bin/other"));
}

TEST(Arglist, PrependKeepsTheExecutableFirst) {
    arglist other;
    other.flag(ustring("p1"));
    other.flag(ustring("pw"), ustring("s"), false, true);

    arglist withexe;
    withexe.exename(ustring("exe"));
    withexe.flag(ustring("last"));
    // With an executable name the other list goes right after it, whatever the second argument
    // says; masks come along, so entry 2 masks.
    withexe.prepend_list(other, false);
    EXPECT_EQ(plain(withexe), (std::vector<std::string>{"exe", "--p1", "--pw=\"s\"", "--last"}));
    EXPECT_TRUE(withexe.is_masking());
    EXPECT_EQ(str(withexe.get(2, true)), "--pw=\"" + stars + "\"");

    arglist bare;
    bare.preformated(ustring("first"));
    bare.preformated(ustring("second"));
    arglist front = bare;
    // Without one, false puts the other list in front and true puts it after the first entry.
    front.prepend_list(other, false);
    EXPECT_EQ(plain(front), (std::vector<std::string>{"--p1", "--pw=\"s\"", "first", "second"}));
    arglist behind = bare;
    behind.prepend_list(other, true);
    EXPECT_EQ(plain(behind), (std::vector<std::string>{"first", "--p1", "--pw=\"s\"", "second"}));
    EXPECT_EQ(str(behind.get(2, true)), "--pw=\"" + stars + "\"");

    // Nothing to skip: the other list still lands, in its order.
    arglist empty;
    empty.prepend_list(other, true);
    EXPECT_EQ(plain(empty), (std::vector<std::string>{"--p1", "--pw=\"s\""}));
}

TEST(Arglist, AppendCarriesMasksNotTheExecutable) {
    arglist other;
    other.exename(ustring("inner"));
    other.param(ustring("pw"), true, 0);
    arglist a;
    a.flag(ustring("a"));
    // The other list's executable name arrives as a plain argument, so the target gains none,
    // while its mask carries over.
    a.append_list(other);
    EXPECT_FALSE(a.has_exe_name());
    EXPECT_EQ(plain(a), (std::vector<std::string>{"--a", "inner", "\"pw\""}));
    EXPECT_EQ(str(a.image(' ', true)), "--a inner \"" + stars + "\"");
}

TEST(Arglist, WorkOrderFlagElement) {
    xml_messagep d(new xml_message(ustring("flags")));
    // An empty value is refused and adds no child.
    EXPECT_FALSE(arglist::add_xmlarg(d, ustring("x"), ustring()));
    // The value goes into a flag child's value attribute and reads back unchanged, markup
    // character included.
    EXPECT_TRUE(arglist::add_xmlarg(d, ustring("level"), ustring("a<b")));
    ASSERT_EQ(d->children.size(), 1u);
    xml_messagep f = d->getchild(ustring("flag"));
    ASSERT_TRUE(f.isdefined());
    EXPECT_EQ(str(f->getstring(ustring("name"))), "level");
    EXPECT_EQ(str(f->getstring(ustring("value"))), "a<b");
}

}  // namespace
